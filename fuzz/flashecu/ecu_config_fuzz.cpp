// The ECU configuration parser on arbitrary file contents, then the print and the release.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ecu_config.h"
#include "../driver/scratch_dir.h"

// The code prints its log lines on standard output; a run of millions of inputs must not.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_scratch::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int fd = memfd_create("ecu_config", 0);
    if (fd < 0)
        abort();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        abort();
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    setenv("FUZZ_SEC", "/opt/sec", 1);
    dbg_level = 0;
    ecu_config *list = nullptr;
    ParsingXMLFile(path, &list);
    print_parsed_config(list);
    free_config_parser(nullptr, list);
    return 0;
}
