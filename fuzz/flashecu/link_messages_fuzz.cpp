// The interface monitor's walk over one netlink datagram of any content.
#include <net/if.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "flashecu_internal.h"
#include "../driver/scratch_dir.h"

namespace {
void check_name(void *, const char *name, int, unsigned) {
    if (strlen(name) >= IFNAMSIZ)
        __builtin_trap();
}
}  // namespace

// The code prints its log lines on standard output; a run of millions of inputs must not.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_scratch::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192)
        return 0;
    // An exact-size copy, so that any read past the datagram is caught.
    std::vector<uint8_t> buf(data, data + size);
    walk_link_messages(buf.data(), buf.size(), check_name, nullptr);
    return 0;
}
