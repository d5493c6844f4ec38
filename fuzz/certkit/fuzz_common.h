// A per-process scratch directory for fuzz inputs that the library reads from files; removed when the
// process ends.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "../driver/scratch_dir.h"

namespace fuzzck {

inline char g_dir[64];

inline const char *scratch() {
    if (!g_dir[0]) {
        snprintf(g_dir, sizeof g_dir, "/tmp/certkit-fuzz-XXXXXX");
        if (!mkdtemp(g_dir))
            abort();
        fuzz_scratch::remove_at_exit(g_dir);
    }
    return g_dir;
}

inline std::string put(const std::string &name, const uint8_t *data, size_t size) {
    std::string path = std::string(scratch()) + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (f) {
        if (size)
            fwrite(data, 1, size, f);
        fclose(f);
    }
    return path;
}

}  // namespace fuzzck
