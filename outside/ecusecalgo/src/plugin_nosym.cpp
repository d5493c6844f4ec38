// Failure-test variant: a plug-in file without esr_calculate_key.
#include <stdint.h>

extern "C" __attribute__((visibility("default"))) uint32_t esr_compute_something_else(uint32_t seed) {
    return seed;
}
