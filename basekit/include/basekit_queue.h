/* msg_queue: a bounded queue of named, variable-length messages between the threads of one process.
 * All messages live back to back in one ring buffer; the single reader looks at the oldest message in
 * place (msg_queue_get) and then drops it (msg_queue_pop). Any number of threads may write. */
#ifndef BASEKIT_QUEUE_H
#define BASEKIT_QUEUE_H

#include <stdint.h>

#include "basekit_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct msg_queue msg_queue;

typedef struct msg_queue_state_t {
    uint32_t last_seq; /* sequence number (16 bits) of the message last handed out by msg_queue_get */
    uint32_t seq;      /* messages stored so far, at that moment */
    uint32_t size;     /* ring size */
    uint32_t free;     /* contiguous free space after that get, less the 4-byte reserve */
} msg_queue_state_t;

typedef struct msg_queue_stats_t {
    uint32_t offered; /* payload bytes callers passed */
    uint32_t stored;  /* payload bytes as stored (after compression) */
} msg_queue_stats_t;

/* A new queue with a ring of size bytes, or NULL when memory is short or size is 4 or less. A level above
 * 0 lets msg_queue_compress_put compress payloads with zstd at that level. Free with msg_queue_free. */
BASEKIT_API msg_queue *msg_queue_new(int size, int level);
/* No thread may be waiting on or about to use the queue. NULL is a no-op. */
BASEKIT_API void msg_queue_free(msg_queue *q);
/* The largest payload that fits with a one-character name. */
BASEKIT_API int msq_queue_max_msg_length(const msg_queue *q);
/* Stores a copy of the message; waits at most timeout_ms for room (0: not at all). A message that can
 * never fit is refused at once. Returns 1 when stored, 0 otherwise. */
BASEKIT_API int msg_queue_put(msg_queue *q, const char *name, const void *payload, unsigned int len,
                              uint16_t timeout_ms);
/* As msg_queue_put, with the payload compressed first; name may be NULL. 0 when the queue was made
 * without compression. */
BASEKIT_API int msg_queue_compress_put(msg_queue *q, const char *name, const void *payload, unsigned int len,
                                       uint16_t timeout_ms);
/* Hands out the oldest message in place, waiting at most timeout_ms for one. The pointers stay valid
 * until msg_queue_pop. name may be NULL. Returns 1 when a message is handed out, 0 otherwise. One reader
 * per queue. */
BASEKIT_API int msg_queue_get(msg_queue *q, const char **name, const void **payload, unsigned int *len,
                              uint16_t timeout_ms);
/* Drops the oldest message. Always 0. */
BASEKIT_API int msg_queue_pop(msg_queue *q);
/* Copy the state or statistics record; 1, or 0 when an argument is NULL. */
BASEKIT_API int msg_queue_state(msg_queue *q, msg_queue_state_t *state);
BASEKIT_API int msg_queue_stats(msg_queue *q, msg_queue_stats_t *stats);
BASEKIT_API int msg_queue_stats_reset(msg_queue *q);

#ifdef __cplusplus
}
#endif

#endif
