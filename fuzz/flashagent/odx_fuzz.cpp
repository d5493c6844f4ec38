// The ODX parser on arbitrary documents: never more than 32 blocks, every text inside its field.
#include "odx_parser.h"
#include "package_fuzz.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string path = pkgfuzz::put("flash.odx", data, size);
    odx_file *odx = parse_odx_file(path.c_str());
    if (odx) {
        if (odx->segment_count < 0 || odx->segment_count > MAX_SEGMENT_SUPPORT)
            __builtin_trap();
        for (int i = 0; i < MAX_SEGMENT_SUPPORT; ++i)
            if (strnlen(odx->odx_data[i].data_file, sizeof odx->odx_data[i].data_file) > ODX_DATAFILE_MAX)
                __builtin_trap();
        print_odx_info(odx);
    }
    free_odx_parser(odx);
    return 0;
}
