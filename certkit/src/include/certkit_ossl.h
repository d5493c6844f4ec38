/* Key, request, certificate, verification, Base64 and cipher operations of the certificate library,
 * and the index and serial store of the local CA. Results are 0 for success and the negative codes
 * listed per operation. Callers run them from one thread at a time (they use OpenSSL's process-wide
 * tables). Pass phrases are never logged. */
#ifndef CERTKIT_OSSL_H
#define CERTKIT_OSSL_H

#include <stddef.h>
#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/evp.h>
#include <openssl/txt_db.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef CERTKIT_API
#define CERTKIT_API __attribute__((visibility("default")))
#endif

/* Writes OpenSSL's queued error lines to the log (INFO), one line each, and empties the queue.
 * The channel is not used. */
CERTKIT_API void certkit_print_errors(BIO *channel);

/* Keys, requests, certificates */
CERTKIT_API int openssl_generate_private_key(const char *keyfile, int bits);
CERTKIT_API int openssl_create_ca_private_key(const char *keyfile, const char *pass);
/* format 0 PEM, 1 DER; with text set, a text dump precedes the request. */
CERTKIT_API int openssl_generate_cert_signing_request(const char *keyfile, const char *reqfile, const char *conffile,
                                                      int text, int format);
/* Signs the PEM request with the CA that the configuration names (key from cakey, or the
 * configuration's private_key when NULL). 0 or -1; a request whose own signature does not verify, or
 * whose serial number is already in the database, fails and leaves no certificate file. */
CERTKIT_API int openssl_sign_cert_request(const char *reqfile, const char *conffile, const char *cakey,
                                          const char *pass, const char *certfile);
CERTKIT_API int openssl_create_ca_cert(const char *certfile, const char *keyfile, const char *pass, int days);
CERTKIT_API int openssl_generate_ca_serial(const char *cacert, const char *serialfile);
CERTKIT_API int openssl_convert_der_to_pem(const char *der, const char *pem);
CERTKIT_API int openssl_convert_pem_to_der(const char *pem, const char *der);
CERTKIT_API int openssl_convert_received_der_to_pem_with_ca_conf(const char *der, const char *pem, const char *conf);

/* Verification */
CERTKIT_API int openssl_verify_cert_pem_format(const char *cert, const char *cafile);
CERTKIT_API int openssl_verify_cert_der_format(const char *cert, const char *cacert);
CERTKIT_API int openssl_validate_date(const char *cert, const char *unused);
CERTKIT_API int openssl_verify_private_key_with_cert(const char *cert, const char *key);
CERTKIT_API int openssl_verify_signature_with_hash_file(const char *hashfile, const char *pubkey, const char *sigfile);
CERTKIT_API int openssl_verify_signature_with_original_file(const char *datafile, const char *pubkey,
                                                            const char *sigfile);
CERTKIT_API int openssl_generate_rand(unsigned char *buf, int len);
CERTKIT_API int openssl_generate_rand_string(char *buf, int len);

/* Base64 without line breaks. Buffers returned are malloc'ed, NUL-terminated, freed by the caller. */
CERTKIT_API int openssl_base64_encode_file(const char *in, const char *out);
CERTKIT_API int openssl_base64_decode_file(const char *in, const char *out);
CERTKIT_API int openssl_base64_encode_buffer(const char *in, char **out);
CERTKIT_API int openssl_base64_decode_buffer(const char *in, char **out);
CERTKIT_API int openssl_base64_encode_from_file_to_buffer(const char *in, char **out);
CERTKIT_API int openssl_base64_decode_from_buffer_to_file(const char *in, const char *out);

/* Ciphers named as OpenSSL names them. The out-parameters receive malloc'ed buffers. */
CERTKIT_API int openssl_aes_encrypt(const unsigned char *in, int len, const unsigned char *key,
                                    const unsigned char *iv, const char *cipher, unsigned char **out, int base64);
CERTKIT_API int openssl_aes_decrypt(const unsigned char *in, int len, const unsigned char *key,
                                    const unsigned char *iv, const char *cipher, unsigned char **out, int base64);
CERTKIT_API int openssl_aes_decrypt_file(const char *in, const char *out, const unsigned char *key,
                                         const unsigned char *iv, const char *cipher);

/* Helpers in the manner of OpenSSL's command-line tools */
CERTKIT_API EVP_PKEY *load_key(const char *file, const char *pass, const char *desc);
/* Pass-phrase callback: cb_data is the pass phrase (const char *). Without one it fails: there is no
 * terminal prompt. */
CERTKIT_API int password_callback(char *buf, int bufsiz, int verify, void *cb_data);
CERTKIT_API int do_X509_sign(X509 *x, EVP_PKEY *pkey, const EVP_MD *md);
CERTKIT_API int do_X509_REQ_sign(X509_REQ *x, EVP_PKEY *pkey, const EVP_MD *md);
CERTKIT_API int load_config(CONF *conf);
CERTKIT_API int add_oid_section(CONF *conf);
CERTKIT_API int app_RAND_load_conf(CONF *conf, const char *section);
CERTKIT_API void app_RAND_write(void);
CERTKIT_API int set_name_ex(unsigned long *flags, const char *arg);
CERTKIT_API int set_cert_ex(unsigned long *flags, const char *arg);
CERTKIT_API X509_NAME *parse_name(const char *text, int chtype, int multirdn);
/* mode: 0 none, 1 copy, 2 copyall */
CERTKIT_API int copy_extensions(X509 *x, X509_REQ *req, int mode);
CERTKIT_API int set_cert_times(X509 *x, const char *startdate, const char *enddate, int days);
CERTKIT_API void print_name(BIO *out, const char *title, const X509_NAME *nm, unsigned long flags);
CERTKIT_API int pkey_ctrl_string(EVP_PKEY_CTX *ctx, const char *value);
CERTKIT_API EVP_PKEY_CTX *init_gen_str(const char *algname, int do_param);

/* Index and serial store (the CA database) */
typedef struct db_attr_st {
    int unique_subject;
} DB_ATTR;
typedef struct ca_db_st {
    DB_ATTR attributes;
    TXT_DB *db;
} CA_DB;

#define DB_type 0
#define DB_exp_date 1
#define DB_rev_date 2
#define DB_serial 3
#define DB_file 4
#define DB_name 5
#define DB_NUMBER 6

CERTKIT_API CA_DB *load_index(const char *dbfile, DB_ATTR *dbattr);
/* Checks every row as the signing does (status, revocation field, expiry date, serial); 0 or -1. */
CERTKIT_API int certkit_check_index(CA_DB *db);
CERTKIT_API int index_index(CA_DB *db);
CERTKIT_API int save_index(const char *dbfile, const char *suffix, CA_DB *db);
CERTKIT_API int rotate_index(const char *dbfile, const char *new_suffix, const char *old_suffix);
CERTKIT_API void free_index(CA_DB *db);
CERTKIT_API BIGNUM *load_serial(const char *serialfile, int create, ASN1_INTEGER **retai);
CERTKIT_API int save_serial(const char *serialfile, const char *suffix, const BIGNUM *serial, ASN1_INTEGER **retai);
CERTKIT_API int rotate_serial(const char *serialfile, const char *new_suffix, const char *old_suffix);
CERTKIT_API int rand_serial(BIGNUM *b, ASN1_INTEGER *ai);
CERTKIT_API int unpack_revinfo(ASN1_TIME **prevtm, int *preason, ASN1_OBJECT **phold, ASN1_GENERALIZEDTIME **pinvtm,
                               const char *str);
CERTKIT_API int make_revoked(X509_REVOKED *rev, const char *str);
CERTKIT_API int parse_yesno(const char *str, int def);
CERTKIT_API int index_name_cmp(const OPENSSL_CSTRING *a, const OPENSSL_CSTRING *b);

#ifdef __cplusplus
}
#endif

#endif
