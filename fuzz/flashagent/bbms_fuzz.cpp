// The battery-management converter on arbitrary images (first byte: which ECU type expects it).
#include "image_convert.h"
#include "package_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    static const char *types[] = {"BMS_MAIN", "BMS_SAFETY", "BMS"};
    std::string path = pkgfuzz::put("image.img", data + 1, size - 1), bin = pkgfuzz::scratch() + "/image.bin";
    bbms_result result{};
    // data[0] % 3 picks the expected ECU type, e.g. 4 gives "BMS_SAFETY"; the remaining size - 1
    // bytes are the image.
    int rc = convert_velquora_bbms_2_binary(types[data[0] % 3], path.c_str(), &result, "pkg");
    if (rc != 0 && pkgfuzz::exists(bin))
        __builtin_trap();
    // A success must leave a .bin of exactly the image minus its header, e.g. 201 input bytes give
    // 200 - BBMS_HEADER_SIZE.
    if (rc == 0 && std::filesystem::file_size(bin) != size - 1 - BBMS_HEADER_SIZE)
        __builtin_trap();
    // Removed so that the next input starts with no .bin and the failure check above stays
    // meaningful.
    remove(bin.c_str());
    return 0;
}
