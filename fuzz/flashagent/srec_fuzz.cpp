// The S-record converter on arbitrary files: segments whose lengths add up, or a failure with none.
#include "image_convert.h"
#include "package_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string path = pkgfuzz::put("image.s19", data, size);
    srec_result result{};
    int rc = convert_motorola_srec_2_binary(path.c_str(), &result);
    if (rc != 0 && result.segments)
        __builtin_trap();
    uint64_t total = 0;
    for (const srec_segment *s = result.segments; s; s = s->next)
        total += s->length;
    if (total != result.total)
        __builtin_trap();
    free_srec_segments(result.segments);
    return 0;
}
