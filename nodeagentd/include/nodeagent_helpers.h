/* Helpers of the daemon's shared code that the client library offers its users: the fatal-exit
 * switch, canonical JSON and random numbers. */
#ifndef NODEAGENT_HELPERS_H
#define NODEAGENT_HELPERS_H

#include <stdint.h>

#include "nodeagent_api.h"

#ifdef __cplusplus
extern "C" {
#endif

struct json_object;
struct bignum_st;

/* When non-zero a fatal exit calls exit() even with debug output on (instead of abort()). */
NODEAGENT_API extern int no_abort_exit;

/* Canonical JSON text: no white space, object members sorted by key in code point order, minimal
 * string escapes, strict UTF-8. A new text (free with free), or NULL when a string or key is not
 * valid UTF-8, a number is not finite or the type is unknown. A NULL value gives "null". */
NODEAGENT_API char *canonical_json(struct json_object *value);

/* Fills buffer with n random bytes; returns the TLS library's result (1 on success). */
NODEAGENT_API int random_bytes(void *buffer, int n);

/* State of make_rand_value; a zero-filled record is a valid empty state. */
typedef struct rand_state {
    int bits_left; /* 0 to 32 */
    uint32_t pool;
} rand_state_t;

/* A value drawn uniformly from 0 to n-1 (n = 0: the full 32-bit range). */
NODEAGENT_API uint32_t make_rand_value(rand_state_t *state, uint32_t n);

/* Sets the TLS library's big number bn from the signed integer of `width` bytes (1, 2, 4 or 8) at
 * value; any other width ends the process. */
NODEAGENT_API void make_bn(struct bignum_st *bn, int width, const void *value);

#ifdef __cplusplus
}
#endif

#endif
