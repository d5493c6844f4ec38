// Package archives as the extraction meets them: whatever the bytes, nothing lands beside the
// destination, success never comes with a refusal, and whatever was written can be removed.
#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

#include "fuzz_common.h"
#include "safezip.h"

namespace {
// The names in a directory, "." and ".." aside.
size_t entries(const std::string &dir) {
    size_t n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            n += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
        closedir(d);
    }
    return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string archive = fuzzck::put("pkg.zip", data, size);
    std::string dest = std::string(fuzzck::scratch()) + "/out";
    if (mkdir(dest.c_str(), 0700) != 0)
        abort();
    const safezip_limits limits{1u << 20, 1100, 16};
    int refused = 0;
    int rc = safezip_extract_within(archive.c_str(), dest.c_str(), 0700, 0600, &limits, nullptr, 0, &refused);
    if (rc == 0 && refused)
        abort();
    if (entries(fuzzck::scratch()) != 2)  // the archive and the destination, nothing beside them
        abort();
    if (safezip_remove_tree(dest.c_str()) != 0)
        abort();
    return 0;
}
