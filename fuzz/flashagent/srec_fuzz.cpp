// The S-record converter on arbitrary files: segments whose lengths add up, each inside the 32-bit
// address space and none over another's addresses, or a failure with none.
#include "image_convert.h"
#include "package_fuzz.h"

#include <algorithm>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string path = pkgfuzz::put("image.s19", data, size);
    srec_result result{};
    int rc = convert_motorola_srec_2_binary(path.c_str(), &result);
    if (rc != 0 && result.segments)
        __builtin_trap();
    uint64_t total = 0;
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (const srec_segment *s = result.segments; s; s = s->next) {
        total += s->length;
        runs.emplace_back(s->address, static_cast<uint64_t>(s->address) + s->length);
        if (s->length == 0 || runs.back().second > 0x100000000ull)
            __builtin_trap();
    }
    if (total != result.total)
        __builtin_trap();
    std::sort(runs.begin(), runs.end());
    for (size_t i = 1; i < runs.size(); ++i)
        if (runs[i].first < runs[i - 1].second)
            __builtin_trap();
    free_srec_segments(result.segments);
    return 0;
}
