// The Intel HEX converter on arbitrary files: a converted image or a failure that leaves no .bin.
#include "file_io.h"
#include "image_convert.h"
#include "package_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    flashecu::hex_bin_limit = 1 << 20;  // far-apart records are refused early instead of filling gigabytes
    std::string hex = pkgfuzz::put("image.hex", data, size), bin = pkgfuzz::scratch() + "/image.bin";
    auto *image = static_cast<hex_image *>(calloc(1, sizeof(hex_image)));
    uint8_t count = 0;
    hex_segment *segments = nullptr;
    const uint8_t header[] = {0xA5, 0x5A}, footer[] = {0xFF};
    int rc = convert_intel_hex_2_binary(hex.c_str(), image, &count, &segments, sizeof header, header, sizeof footer, footer);
    if (rc != 0 && (pkgfuzz::exists(bin) || image->chunks || segments))
        __builtin_trap();
    if (rc == 0) {
        uint64_t bytes = 0;
        for (const hex_chunk *c = image->chunks; c; c = c->next) {
            if (c->count == 0 || c->count > HEX_CHUNK_SIZE || static_cast<uint64_t>(c->start_addr) + c->count > 0x100000000ull)
                __builtin_trap();
            bytes += c->count;
        }
        if (bytes + sizeof header + sizeof footer > image->total)
            __builtin_trap();
        remove(bin.c_str());
    }
    free_intel_hex_buffer(image, &count, &segments);
    return 0;
}
