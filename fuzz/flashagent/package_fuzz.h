// Shared by the package-file fuzz targets: a scratch directory for the inputs and the converted files,
// and the update-agent library's custom message (accepted and dropped).
#ifndef FUZZ_FLASHAGENT_PACKAGE_FUZZ_H
#define FUZZ_FLASHAGENT_PACKAGE_FUZZ_H

#include "flashagent_common.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include "../driver/scratch_dir.h"

extern "C" int ua_set_custom_message(const char *, const char *) { return 0; }

namespace pkgfuzz {

// One directory per process, removed at exit.
inline const std::string &scratch() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/pkgfuzz.XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        std::string d = tmpl;
        fuzz_scratch::remove_at_exit(d);
        dbg_level = -1;  // the targets check results, not log lines
        fuzz_scratch::silence_stdout();  // nor what the converters print of their files
        return d;
    }();
    return dir;
}

inline std::string put(const std::string &name, const uint8_t *data, size_t size) {
    std::string path = scratch() + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    if (size)
        fwrite(data, 1, size, f);
    fclose(f);
    return path;
}

inline bool exists(const std::string &path) { return std::filesystem::exists(path); }

}  // namespace pkgfuzz

#endif
