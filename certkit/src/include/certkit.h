/* The unit's local certificate authority: the PKI directory, the CA, node certificates from the
 * certificate configuration directory, the per-node CA configuration file, agent request signing and
 * signed-package metadata. Functions return 0 on success and a negative code on failure; they are
 * called from one thread at a time. */
#ifndef CERTKIT_H
#define CERTKIT_H

#include <stddef.h>
#include <stdint.h>

#include "certkit_files.h"
#include "certkit_ossl.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef CERTKIT_API
#define CERTKIT_API __attribute__((visibility("default")))
#endif

/* Certificate kinds of a certificate configuration file. */
typedef enum CertType {
    CERT_TYPE_NONE = 0,
    CERT_TYPE_NODEAGENT = 1,
    CERT_TYPE_BROKER = 2,
    CERT_TYPE_UA = 3,
    CERT_TYPE_DUAL_UA = 4,
    CERT_TYPE_THREE_UA_CERT = 5,
    CERT_TYPE_DUAL_GROUP = 6,
    CERT_TYPE_GROUP = 7,
    CERT_TYPE_UAG_CERT = 8,
} CertType;

#define CERTKIT_MAX_UA_ADDR 10
#define CERTKIT_MAX_GROUPS 32
#define CERTKIT_DEFAULT_VALIDITY 10958UL

/* One certificate configuration file. */
typedef struct CertConfig {
    CertType type;
    char *label;                           /* malloc'ed, or NULL */
    char *ua_addr[CERTKIT_MAX_UA_ADDR];    /* malloc'ed entries */
    int ua_count;
    char *groups[CERTKIT_MAX_GROUPS];      /* malloc'ed entries */
    int group_count;
    unsigned long validity;
} CertConfig;

/* Reads one certificate configuration file into cfg (which it resets first). 0, or -1 when the file
 * cannot be opened or is refused (a key line without a value, too many UA_ADDR or GROUP lines, a value
 * unfit for a configuration file). cfg is freed with certkit_free_cert_config in every case. */
CERTKIT_API int certkit_read_cert_config(const char *path, CertConfig *cfg);
CERTKIT_API void certkit_free_cert_config(CertConfig *cfg);

/* Provisioning run: PKI directory under out, CA adopted from src/pki/ca or created, one certificate per
 * file of conf. */
CERTKIT_API int generate_certs_from_config(const char *src, const char *out, const char *conf);
/* One node certificate under certs with the local CA; node_type "UA" or "GROUP". */
CERTKIT_API int generate_node_certifiate(const char *certs, int days, char **names, int count, const char *node_type,
                                         const char *label);
CERTKIT_API int create_certificate(const char *certs, int days, const char *label, int nodeagent, int broker,
                                   char **ua_addrs, int ua_count, char **groups, int group_count, const char *pass);
CERTKIT_API int create_nodeagent_cert(const char *label, const char *certs, int days, const char *pass);
CERTKIT_API int create_broker_cert(const char *label, const char *certs, int days, const char *pass);
CERTKIT_API int create_agent_cert(const char *label, const char *certs, int days, const char *pass, char **addrs,
                                  int count);
CERTKIT_API int create_group_cert(const char *label, const char *certs, int days, const char *pass, char **groups,
                                  int count);
CERTKIT_API int create_ua_group_cert(const char *label, const char *certs, int days, const char *pass, char **addrs,
                                     int count, char **groups, int group_count);
CERTKIT_API int create_ca_cert(const char *certs, int days, const char *pass);
/* Key and request without signing; *keyout and *reqout are malloc'ed paths the caller frees. */
CERTKIT_API int create_csr_request(const char *dir, char **keyout, char **reqout, const char *label);
CERTKIT_API int check_and_create_output_folder_on_config_file(const char *conffile);
/* The CA pass phrase of this unit (malloc'ed, the caller frees and clears it), or NULL. */
CERTKIT_API char *get_ca_password(void);

/* The per-node CA configuration file */
#define CERTKIT_CONF_LINES 64
CERTKIT_API int create_ca_conf_file(const char *path, const char *certs, const char *days, const char *label,
                                    int nodeagent, int broker, char **ua_paths, int ua_count, char **groups,
                                    int group_count);
/* Line builders: lines holds CERTKIT_CONF_LINES entries, *count of them used; *counter numbers the
 * fields. Each returns 0 or -1 (no room, or the line cannot be made). */
CERTKIT_API int create_bus_addresses(char **lines, int *count, int *counter);
CERTKIT_API int create_bus_address_details(char **lines, int *count, const char *oid_fmt, int *counter);
CERTKIT_API int append_bus_address_detail_null(char **lines, int *count, int *counter);
CERTKIT_API int create_bus_address_detail_ua(char **lines, int *count, const char *path, int *counter);
CERTKIT_API int create_bus_group_addresses(char **lines, int *count, const char *group, int *counter);

/* Agent request signing. The allow-list file "agent_allowlist" in the PKI directory grants bus
 * addresses and groups to labels, one "<label> <address or group>" per line ('#' starts a comment). */
CERTKIT_API int sign_csr_request_for_orvixagent(const char *pki_dir, const char *request_zip, const char *pass,
                                                int days, const char *answer_zip, int der, const char *label);

/* Signed-package metadata */
typedef struct meta_data {
    uint8_t magic[8];
    uint32_t value;
    uint32_t sig_len;
    uint8_t *sig;
    uint32_t hash_len;
    uint8_t *hash;
    uint32_t hmac_len;
    uint8_t *hmac;
    uint8_t iv[16];
    uint32_t raw_data_len;
    char *raw_data_path;
} meta_data;

CERTKIT_API int parse_meta_data_from_file(const char *path, meta_data *meta, const char *pkg_out, char **err);
CERTKIT_API int verify_signature(meta_data *meta, const char *workdir, const char *pubkey, int use_pubkey, char **err);
CERTKIT_API int verify_signature_from_file(const char *path, const char *workdir, const char *pubkey, int use_pubkey,
                                           const char *pkg_out, char **err);
CERTKIT_API void release_memory_from(meta_data *meta);
CERTKIT_API int retreive_public_key_from_tzone(char **key, size_t *len);
CERTKIT_API int sha256_checksum(const char *path, size_t expected, unsigned char *digest, size_t *digest_len);
CERTKIT_API int sha256_checksum_buf(const void *data, size_t len, unsigned char *digest, size_t *digest_len);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
namespace Kor::CryptoApi {
class CryptoMgrApi {
  public:
    /* Places the package-signing PEM public key in second; first is left unchanged. 0 or -1. */
    __attribute__((visibility("default"))) static int GetFotaKeys(std::string &first, std::string &second);
};
}  // namespace Kor::CryptoApi
#endif

#endif
