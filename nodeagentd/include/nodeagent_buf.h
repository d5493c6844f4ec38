/* Growable byte buffer shared with extension modules. The record layout and the meaning of its
 * flags are part of the module interface. A buffer belongs to one thread at a time. */
#ifndef NODEAGENT_BUF_H
#define NODEAGENT_BUF_H

#include <stddef.h>
#include <stdint.h>

#include "nodeagent_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* flags bit 0: the record itself was allocated by the buffer functions and is freed with its data. */
#define NODEAGENT_BUF_HEAP 0x01
/* flags bit 1: set by the archive line reader when its entry has ended; not used here. */
#define NODEAGENT_BUF_AT_END 0x02

typedef struct nodeagent_buf {
    char *data;           /* owned; NULL while nothing is allocated */
    uint32_t cap;         /* bytes allocated at data */
    uint32_t len;         /* bytes in use, len <= cap */
    int32_t read_offset;  /* next unread byte for front-consuming readers; 0 in new records */
    uint8_t flags;        /* NODEAGENT_BUF_* */
} nodeagent_buf_t;

/* The add, insert and copy functions accept NULL in place of the buffer and then return a new heap
 * record. They never fail: memory exhaustion ends the process (status 15). */
NODEAGENT_API nodeagent_buf_t *nodeagent_buf_add(nodeagent_buf_t *buf, const void *bytes, size_t n);
NODEAGENT_API nodeagent_buf_t *nodeagent_buf_add_z(nodeagent_buf_t *buf, const char *text);
/* Appends one zero byte, counted in len. */
NODEAGENT_API nodeagent_buf_t *nodeagent_buf_add_zero(nodeagent_buf_t *buf);
/* Inserts n bytes in front of the contents. */
NODEAGENT_API nodeagent_buf_t *nodeagent_buf_insert(nodeagent_buf_t *buf, const void *bytes, size_t n);
/* Appends the source's len bytes; a NULL source appends nothing. */
NODEAGENT_API nodeagent_buf_t *nodeagent_buf_copy(nodeagent_buf_t *target, const nodeagent_buf_t *source);
/* Overwrites all cap allocated bytes with zeros (key material); len is kept. */
NODEAGENT_API nodeagent_buf_t *nodeagent_buf_wipe(nodeagent_buf_t *buf);
/* Frees the data; frees the record too when NODEAGENT_BUF_HEAP is set, else leaves it empty. */
NODEAGENT_API void nodeagent_free_buf(nodeagent_buf_t *buf);
/* Stores data and len (NULL and 0 for a NULL buffer); returns the buffer. */
NODEAGENT_API nodeagent_buf_t *nodeagent_buf_get_data(nodeagent_buf_t *buf, char **data, uint32_t *len);

#ifdef __cplusplus
}
#endif

#endif
