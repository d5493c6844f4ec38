/* Security-access plug-in: turns an ECU's seed into the key of a UDS SecurityAccess sendKey request.
 * The plug-in libecusecalgo.so exports esr_calculate_key; the ECU simulator links the same algorithm
 * (ecusecalgo_key) to check the keys it receives. */
#ifndef ECUSECALGO_H
#define ECUSECALGO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ECUSECALGO_API __attribute__((visibility("default")))

/* key = f(seed, text, level); text may be NULL (read as ""). Deterministic, thread-safe. */
ECUSECALGO_API uint32_t esr_calculate_key(uint32_t seed, const char *text, uint8_t level);

/* The algorithm itself, for the simulator's side. */
uint32_t ecusecalgo_key(uint32_t seed, const char *text, uint8_t level);

#ifdef __cplusplus
}
#endif

#endif
