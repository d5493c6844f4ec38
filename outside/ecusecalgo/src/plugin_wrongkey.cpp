// Failure-test variant: exports the symbol but computes a key the ECU refuses.
#include "ecusecalgo.h"

extern "C" uint32_t esr_calculate_key(uint32_t seed, const char *text, uint8_t level) {
    return ecusecalgo_key(seed, text, level) ^ 0x5A5A5A5Au;
}
