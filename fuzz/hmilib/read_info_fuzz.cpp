// read_info on arbitrary file contents: the word never runs past its 4096-byte buffer.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"

namespace {
// One scratch file per process, removed at exit.
struct Scratch {
    std::string path;
    Scratch() {
        char tmpl[] = "/tmp/panelbridge-read-info-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0)
            abort();
        close(fd);
        path = tmpl;
    }
    ~Scratch() { unlink(path.c_str()); }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const Scratch scratch;
    const std::string &path = scratch.path;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    fwrite(data, 1, size, f);
    fclose(f);
    int first = 0, second = 0;
    // A guard byte right after the buffer must survive.
    static char word[HMI_INFO_PATH_SIZE + 1];
    memset(word, 'g', sizeof word);
    word[0] = '\0';
    if (read_info(path.c_str(), &first, &second, word) != 0 || word[HMI_INFO_PATH_SIZE] != 'g' ||
        strnlen(word, HMI_INFO_PATH_SIZE) == HMI_INFO_PATH_SIZE)
        __builtin_trap();
    return 0;
}
