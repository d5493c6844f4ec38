// The signature-metadata header parser.
#include <cstdlib>

#include "certkit.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string path = fuzzck::put("pkg.meta", data, size);
    std::string out = std::string(fuzzck::scratch()) + "/pkg.out";
    meta_data m;
    char *err = nullptr;
    if (parse_meta_data_from_file(path.c_str(), &m, out.c_str(), &err) == 0) {
        // The checks assume a 2048-byte header: the three lengths together must fit in it, and the
        // raw data must be the rest of the file.
        if (m.sig_len + m.hash_len + m.hmac_len > 2048 || m.raw_data_len != size - 2048)
            abort();
        release_memory_from(&m);
    }
    // Freed on both paths, since a failed parse may still have set it.
    free(err);
    return 0;
}
