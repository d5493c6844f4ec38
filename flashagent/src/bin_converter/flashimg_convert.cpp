// flashimg-convert: converts one image the way the flashing agent does (the demo and the benchmark
// against objcopy use it):
//   flashimg-convert hex IMAGE.hex           writes IMAGE.bin, as an install does
//   flashimg-convert srec IMAGE.s37 OUT.bin  reads the segments, then lays them into OUT.bin (gaps 0xFF)
//                                            so that they can be compared with a flat image
#include "image_convert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Outside the agent there is no update-agent library to take a failure text: it goes to standard error.
extern "C" int ua_set_custom_message(const char *, const char *text) {
    fprintf(stderr, "%s\n", text);
    return 0;
}

int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "hex") == 0) {
        auto *image = static_cast<hex_image *>(calloc(1, sizeof(hex_image)));
        uint8_t count = 0;
        hex_segment *segments = nullptr;
        int rc = convert_intel_hex_2_binary(argv[2], image, &count, &segments, 0, nullptr, 0, nullptr);
        free_intel_hex_buffer(image, &count, &segments);
        return rc == 0 ? 0 : 1;
    }
    if (argc >= 4 && strcmp(argv[1], "srec") == 0) {
        srec_result r{};
        if (convert_motorola_srec_2_binary(argv[2], &r) != 0 || !r.segments)
            return 1;
        uint32_t lo = UINT32_MAX, hi = 0;
        for (const srec_segment *s = r.segments; s; s = s->next) {
            lo = s->address < lo ? s->address : lo;
            hi = s->address + s->length > hi ? s->address + s->length : hi;
        }
        std::vector<uint8_t> out(hi - lo, 0xFF);
        for (const srec_segment *s = r.segments; s; s = s->next)
            memcpy(out.data() + (s->address - lo), s->data, s->length);
        free_srec_segments(r.segments);
        FILE *f = fopen(argv[3], "wb");
        bool ok = f && fwrite(out.data(), 1, out.size(), f) == out.size();
        ok = f && fclose(f) == 0 && ok;
        return ok ? 0 : 1;
    }
    fprintf(stderr, "usage: flashimg-convert hex IMAGE.hex | srec IMAGE.s37 OUT.bin\n");
    return 2;
}
