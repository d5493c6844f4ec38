/*
 * Exports the shared key algorithm unchanged under the plug-in's entry name.
 */
#include "ecusecalgo.h"

extern "C" uint32_t esr_calculate_key(uint32_t seed, const char *text, uint8_t level) {
    return ecusecalgo_key(seed, text, level);
}
