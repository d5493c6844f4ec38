/* nodeagent_host: an example host of libnodeagent, written in C against nodeagent.h alone.
 *
 *   nodeagent_host version
 *   nodeagent_host decrypt FILE LENGTH METHOD|- KEY-HEX
 *   nodeagent_host verify ARCHIVE|- CA-BUNDLE|-
 *   nodeagent_host pkcs12 FILE PASSWORD [--no-outputs]
 *   nodeagent_host download URL [--ca FILE] [--etag TAG --offset N] [--out FILE [--resume]]
 *                  [--stop-after BYTES] [--cancel CODE] [--check-server accept|refuse]
 *                  [--first-byte-timeout MS]
 *
 * Each command prints its outcome as "name=value" lines on standard output; the exit status is 0
 * when the library call returned 0 (for a download: when its result is 0), 1 otherwise, 2 for a
 * usage error. With --out the body is written to FILE and the response's entity tag to FILE.etag;
 * --resume continues FILE from its size with the tag kept in FILE.etag. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nodeagent.h"

/* Exit status 2 marks a usage error, distinct from 1 for a failed call. */
static int usage(void) {
    fprintf(stderr, "usage: nodeagent_host version | decrypt FILE LENGTH METHOD|- KEY-HEX | verify ARCHIVE|- CA|- |"
                    " pkcs12 FILE PASSWORD [--no-outputs] | download URL [options]\n");
    return 2;
}

static void print_hex(const char *name, const unsigned char *bytes, size_t n) {
    printf("%s=", name);
    for (size_t i = 0; i < n; ++i)
        printf("%02x", bytes[i]);
    printf("\n");
}

/* Takes FILE LENGTH METHOD KEY-HEX. "-" for METHOD passes NULL, which only hashes the file. The
   key has strlen/2 bytes, so an odd final digit is ignored; "00112233445566778899" gives 10 bytes.
   malloc gets at least 1 byte so an empty key still has a valid pointer. */
static int cmd_decrypt(int argc, char **argv) {
    if (argc != 4)
        return usage();
    const char *method = strcmp(argv[2], "-") == 0 ? NULL : argv[2];
    const char *hex = argv[3];
    size_t n = strlen(hex) / 2;
    unsigned char *key = malloc(n ? n : 1);
    if (!key)
        return 1;
    for (size_t i = 0; i < n; ++i) {
        unsigned v = 0;
        /* Each byte is read from two hex digits. A pair that sscanf cannot read as hex is a usage
           error. */
        if (sscanf(hex + 2 * i, "%2x", &v) != 1) {
            free(key);
            return usage();
        }
        key[i] = (unsigned char)v;
    }
    unsigned char sha256[32];
    int rc = nodeagent_decrypt_binary(argv[0], atoi(argv[1]), method, key, (unsigned)n, sha256);
    free(key);
    printf("result=%d\n", rc);
    /* The digest is printed only on success, when the library has filled it. */
    if (rc == 0)
        print_hex("sha256", sha256, sizeof sha256);
    return rc == 0 ? 0 : 1;
}

/* Either argument given as "-" becomes NULL, which checks the library's handling of missing
   inputs. No signer callback is passed. */
static int cmd_verify(int argc, char **argv) {
    if (argc != 2)
        return usage();
    char *manifest = NULL, *error = NULL;
    int rc = nodeagent_verify_binary(strcmp(argv[0], "-") == 0 ? NULL : argv[0],
                                     strcmp(argv[1], "-") == 0 ? NULL : argv[1], NULL, NULL, &manifest, &error);
    printf("result=%d\n", rc);
    if (manifest) {
        size_t n = strlen(manifest);
        /* Trailing newlines are dropped so the manifest stays on its single name=value line. */
        while (n > 0 && manifest[n - 1] == '\n')
            --n;
        printf("manifest=%.*s\n", (int)n, manifest);
    }
    if (error)
        printf("error=%s\n", error);
    free(manifest);
    free(error);
    return rc == 0 ? 0 : 1;
}

static int count_links(const certificate_chain_t *chain) {
    int n = 0;
    for (; chain; chain = chain->next)
        ++n;
    return n;
}

/* Takes FILE PASSWORD. --no-outputs passes null out-pointers, so the library must free everything
   it parsed. */
static int cmd_pkcs12(int argc, char **argv) {
    if (argc != 2 && !(argc == 3 && strcmp(argv[2], "--no-outputs") == 0))
        return usage();
    FILE *f = fopen(argv[0], "rb");
    if (!f) {
        fprintf(stderr, "nodeagent_host: %s: %s\n", argv[0], strerror(errno));
        return 1;
    }
    /* Only the first 65536 bytes of a larger file are read. */
    static char data[1 << 16];
    size_t n = fread(data, 1, sizeof data, f);
    fclose(f);
    nodeagent_buf_t p12;
    memset(&p12, 0, sizeof p12);
    p12.data = data;
    p12.len = p12.cap = (uint32_t)n;
    /* Sentinels: a failed parse must leave every out-pointer as it was. */
    certificate_chain_t sentinel_chain;
    crypto_key_t sentinel_key;
    certificate_chain_t *cert = &sentinel_chain, *cas = &sentinel_chain;
    crypto_key_t *key = &sentinel_key;
    int rc = argc == 3 ? nodeagent_parse_pkcs12(&p12, argv[1], NULL, NULL, NULL)
                       : nodeagent_parse_pkcs12(&p12, argv[1], &cert, &cas, &key);
    printf("result=%d\n", rc);
    if (argc == 3)
        return rc == 0 ? 0 : 1;
    if (rc != 0) {
        /* Prints 1 when all three pointers still hold their sentinels. */
        printf("untouched=%d\n", cert == &sentinel_chain && cas == &sentinel_chain && key == &sentinel_key);
        return 1;
    }
    printf("certificates=%d\nca_certificates=%d\nkey_kind=%d\n", count_links(cert), count_links(cas),
           key ? key->kind : 0);
    free_certificate_chain(cert);
    free_certificate_chain(cas);
    free_crypto_key(key);
    return 0;
}

/* State shared between cmd_download and the three callbacks, which get no other way to reach it.
   offered is the total of bytes accepted by on_data; pieces counts accepted calls. checked and
   data_before_check record the order in which the server check and the data arrived. */
struct download_options {
    FILE *out;
    unsigned long long stop_after; /* 0: never */
    int pieces;
    unsigned long long offered;
    int cancel;
    int refuse;
    int checked;
    int data_before_check;
};

/* Static, so it starts zeroed; a process runs one download. */
static struct download_options opt;

/* Rejects data once the library has asked for a server check and it has not yet run. Stops the
   transfer with 1 once received reaches stop_after. On the first piece, seeks the file to
   range_first so that a 206 body lands at its offset and a 200 body overwrites from the start. */
static int on_data(nodeagent_download_handle *handle, const void *data, unsigned length, int http_status) {
    (void)http_status;
    if (handle->request->verify_server && !opt.checked)
        opt.data_before_check = 1;
    if (opt.stop_after && handle->received >= opt.stop_after)
        return 1;
    if (opt.out && opt.pieces == 0 && fseeko(opt.out, (off_t)handle->range_first, SEEK_SET) != 0)
        return -3;
    ++opt.pieces;
    opt.offered += length;
    if (opt.out && fwrite(data, 1, length, opt.out) != length)
        return -3;
    return 0;
}

/* Installed only when --cancel is nonzero; its return value becomes the download's result. */
static int before_transfer(nodeagent_download_handle *handle) {
    (void)handle;
    return opt.cancel;
}

/* Accepting prints the chain's length. Refusing returns 1 and hands the library a strdup'd text,
   which the library logs. */
static int verify_server(void *argument, certificate_chain_t *chain, char **error_text) {
    nodeagent_download_handle *handle = argument;
    (void)handle;
    opt.checked = 1;
    if (!opt.refuse) {
        printf("server_chain=%d\n", count_links(chain));
        return 0;
    }
    *error_text = strdup("the host does not know this server");
    return 1;
}

/* Returns the first line of at most 511 bytes of path as a fresh string, or NULL if the file
   cannot be opened. */
static char *read_text(const char *path) {
    FILE *f = fopen(path, "r");
    if (!f)
        return NULL;
    char buf[512];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    buf[strcspn(buf, "\n")] = '\0';
    return strdup(buf);
}

static int cmd_download(int argc, char **argv) {
    if (argc < 1)
        return usage();
    nodeagent_download_request req;
    memset(&req, 0, sizeof req);
    req.url = argv[0];
    req.on_data = on_data;
    const char *out = NULL;
    int resume = 0, check = 0;
    char *kept_etag = NULL;
    /* Every option except --resume takes the next argument as its value. A missing value or an
       unknown option is a usage error. */
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(a, "--resume") == 0) {
            resume = 1;
            continue;
        }
        if (!v)
            return usage();
        ++i;
        if (strcmp(a, "--ca") == 0)
            req.ca_bundle = v;
        else if (strcmp(a, "--etag") == 0)
            req.resume_etag = v;
        else if (strcmp(a, "--offset") == 0)
            req.resume_offset = strtoull(v, NULL, 10);
        else if (strcmp(a, "--out") == 0)
            out = v;
        else if (strcmp(a, "--stop-after") == 0)
            opt.stop_after = strtoull(v, NULL, 10);
        else if (strcmp(a, "--cancel") == 0)
            opt.cancel = atoi(v);
        else if (strcmp(a, "--first-byte-timeout") == 0)
            req.first_byte_timeout_ms = strtoull(v, NULL, 10);
        else if (strcmp(a, "--check-server") == 0) {
            check = 1;
            opt.refuse = strcmp(v, "refuse") == 0;
        } else
            return usage();
    }
    /* Callbacks are installed only when asked for, so the library's default path runs otherwise. */
    if (opt.cancel)
        req.before_transfer = before_transfer;
    if (check)
        req.verify_server = verify_server;
    char *etag_file = NULL;
    if (out) {
        /* Six extra bytes hold ".etag" and the terminating NUL. */
        etag_file = malloc(strlen(out) + 6);
        if (!etag_file)
            return 1;
        sprintf(etag_file, "%s.etag", out);
        struct stat st;
        /* Resuming needs both the file and its tag file. The file's size and the kept tag then
           override --offset and --etag. */
        if (resume && stat(out, &st) == 0 && (kept_etag = read_text(etag_file))) {
            req.resume_offset = (uint64_t)st.st_size;
            req.resume_etag = kept_etag;
        }
        /* "r+b" keeps the existing bytes for a resumed body. It fails when the file does not
           exist, and then a new file is created. */
        opt.out = fopen(out, resume ? "r+b" : "wb");
        if (!opt.out && resume)
            opt.out = fopen(out, "wb");
        if (!opt.out) {
            fprintf(stderr, "nodeagent_host: %s: %s\n", out, strerror(errno));
            free(etag_file);
            free(kept_etag);
            return 1;
        }
    }
    nodeagent_download_handle *h = NULL;
    int rc = nodeagent_download(&req, &h);
    printf("return=%d\n", rc);
    /* With no handle, the call's own return code stands in as the result. */
    int result = h ? h->result : rc;
    if (h) {
        printf("result=%d\nhttp_status=%d\nreceived=%llu\nrange_first=%lld\ncontent_length=%lld\netag=%s\n", h->result,
               h->http_status, (unsigned long long)h->received, (long long)h->range_first,
               (long long)h->content_length, h->etag ? h->etag : "-");
        printf("pieces=%d\noffered=%llu\ndata_before_check=%d\n", opt.pieces, opt.offered, opt.data_before_check);
        /* The tag is saved for a later --resume. */
        if (opt.out && h->etag) {
            FILE *e = fopen(etag_file, "w");
            if (e) {
                fprintf(e, "%s\n", h->etag);
                fclose(e);
            }
        }
    }
    if (opt.out) {
        /* A whole new body replaces the file; a resumed one continues it. */
        if (h && h->http_status >= 200 && h->http_status < 300 && fflush(opt.out) == 0) {
            off_t end = (off_t)h->range_first + (off_t)opt.offered;
            if (ftruncate(fileno(opt.out), end) != 0)
                result = -3;
        }
        fclose(opt.out);
    }
    nodeagent_download_release(h);
    /* Releasing null exercises the library's no-op case. */
    nodeagent_download_release(NULL);
    free(etag_file);
    free(kept_etag);
    return result == 0 ? 0 : 1;
}

/* Dispatches on the command word and passes each command only the arguments after it. */
int main(int argc, char **argv) {
    if (argc < 2)
        return usage();
    const char *cmd = argv[1];
    if (strcmp(cmd, "version") == 0) {
        printf("version=%s\napi_version=%s\n", nodeagent_version(), nodeagent_api_version());
        return 0;
    }
    if (strcmp(cmd, "decrypt") == 0)
        return cmd_decrypt(argc - 2, argv + 2);
    if (strcmp(cmd, "verify") == 0)
        return cmd_verify(argc - 2, argv + 2);
    if (strcmp(cmd, "pkcs12") == 0)
        return cmd_pkcs12(argc - 2, argv + 2);
    if (strcmp(cmd, "download") == 0)
        return cmd_download(argc - 2, argv + 2);
    return usage();
}
