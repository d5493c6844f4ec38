// Time-based one-time password of the recovery address: RFC 6238 with HMAC-SHA-512, 30-second steps
// from the Unix epoch, 6 digits.
#ifndef NODEAGENTD_TOTP_H
#define NODEAGENTD_TOTP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The password for the current wall-clock time (clock.h's seam moves it in tests): a new text of
// exactly 6 digits with leading zeros, freed by the caller; NULL when the keyed hash cannot be made.
// Neither the key nor the digest is ever logged.
char *calc_totp(const void *key, size_t key_length);

#ifdef __cplusplus
}
#endif

#endif
