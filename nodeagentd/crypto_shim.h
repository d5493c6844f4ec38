/* Stand-in for the daemon's logging, allocation, buffer, Base64, file and update-message helpers
 * until they are in the tree. Declares exactly the names the crypto modules call. */
#ifndef NODEAGENTD_CRYPTO_SHIM_H
#define NODEAGENTD_CRYPTO_SHIM_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct nodeagent_tree nodeagent_tree_t;

/* Growable byte buffer: data holds cap allocated bytes, of which the first len are in use. */
typedef struct nodeagent_buf {
    uint8_t *data;
    uint32_t cap;
    uint32_t len;
    int32_t read_offset;
    uint8_t flags;
} nodeagent_buf_t;

/* Set by dbuf_new; nodeagent_free_buf then frees the record itself and not only its data. */
#define NODEAGENT_BUF_HEAP 0x01
#define NODEAGENT_BUF_AT_END 0x02

/* A coded message whose text, formatted from the code's format, is owned by the record. */
typedef struct update_message {
    int code;
    char *text;
} update_message_t;

extern int debug;

/* The low two bits of level give the kind (0 fatal, 1 error), and the remaining bits give the exit
   status of a fatal message. */
void nodeagent_out(const char *function, const char *file, unsigned line, int level, nodeagent_tree_t *tree,
                   const char *format, ...) __attribute__((format(printf, 6, 7)));
__attribute__((noreturn)) void rats(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Both allocators end the process with status 15 instead of returning NULL for a non-zero size. */
void *f_malloc(size_t size);
void *f_realloc(void *block, size_t size);
char *f_strdup(const char *text);
char *f_asprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
char *f_vasprintf(const char *format, va_list args);

nodeagent_buf_t *dbuf_new(void);
nodeagent_buf_t *nodeagent_buf_add(nodeagent_buf_t *buf, const void *bytes, size_t n);
nodeagent_buf_t *nodeagent_buf_add_zero(nodeagent_buf_t *buf);
void nodeagent_free_buf(nodeagent_buf_t *buf);
void ensure_dbuf(nodeagent_buf_t *buf, size_t n);
nodeagent_buf_t *base64_decode(const char *text);
char *base64_encode_s(const void *bytes, int length);

/* Returns 0 once every byte is written, and 1 on a failed seek or write. */
int write_full_at(int fd, const void *bytes, size_t length, off_t *offset);

update_message_t *make_update_message(int code, ...);
/* Frees the text and the record; NULL is a no-op. */
void free_update_message(update_message_t *message);

#ifdef __cplusplus
}
#endif

#endif
