/* libpatchread: the variable-length integers of patch control data, and SHA-256 with a state that
 * may be copied at any time (a copy and its original continue independently). */
#ifndef OVP_SHA256_H
#define OVP_SHA256_H

#include <stddef.h>
#include <stdint.h>

#include "ovpatch.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes value as 7-bit groups, least significant first, bit 7 set on every byte but the last.
 * out needs 5 bytes. Returns the count written (1 to 5). */
OVP_API int varienc(uint32_t value, uint8_t *out);

/* Reads one varint from p. The caller has checked that it is complete (a byte with bit 7 clear
 * follows); groups beyond the 64th bit are ignored. */
OVP_API uint64_t varidec(const uint8_t *p);

/* A plain record: copy it byte for byte to fork a running digest. */
typedef struct sha256_state {
    uint8_t block[64];   /* bytes not yet compressed */
    uint32_t fill;       /* bytes in block */
    uint64_t bits;       /* message bits already compressed */
    uint32_t h[8];       /* chaining words */
} sha256_state;

OVP_API sha256_state *sha256_init(sha256_state *state);
OVP_API void sha256_update(sha256_state *state, const void *data, size_t length);
/* Pads, finishes and writes the 32-byte digest; the state must be initialised again before reuse. */
OVP_API void sha256_final(sha256_state *state, uint8_t digest[32]);

#ifdef __cplusplus
}
#endif

#endif
