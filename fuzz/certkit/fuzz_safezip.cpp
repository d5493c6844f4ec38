// Package archives as the extraction meets them: whatever the bytes, nothing lands beside the
// destination, no more than the byte bound is written (whatever sizes the entries state), success never
// comes with a refusal, and whatever was written can be removed.
#include <dirent.h>
#include <ftw.h>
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

unsigned long long written = 0;
int add_size(const char *, const struct stat *st, int type, struct FTW *) {
    if (type == FTW_F)
        written += static_cast<unsigned long long>(st->st_size);
    return 0;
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
    written = 0;
    if (nftw(dest.c_str(), add_size, 8, FTW_PHYS) != 0 || written > limits.max_bytes)
        abort();
    if (safezip_remove_tree(dest.c_str()) != 0)
        abort();
    return 0;
}
