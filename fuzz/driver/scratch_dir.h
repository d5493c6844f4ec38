// Helpers of every fuzz target that needs files: a scratch directory removed when the process ends, and
// standard output closed to what the code under test prints, so that a long run writes no log.
#pragma once

#include "scratch_watch.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz_scratch {

// Removes a file or directory when the process ends, whatever the target made below it: at exit, and
// however else the run ends (libFuzzer leaves by _Exit on a time limit, a crash or a signal; the input
// that matters is kept as libFuzzer's artifact). At most 8 paths.
inline void remove_at_exit(const std::string &path) {
    static std::string *kept = new std::string[8];
    static int *watches = new int[8];
    static int count = 0;
    if (count == 8)
        abort();
    watches[count] = scratch::watch(path);
    kept[count++] = path;
    if (count == 1)
        atexit([] {
            for (int i = 0; i < count; ++i) {
                std::error_code ec;
                std::filesystem::remove_all(kept[i], ec);
                scratch::release(watches[i]);
            }
        });
}

// Points standard output at /dev/null: for code that prints its lines there with no switch of its own
// (libFuzzer's reports go to standard error and stay).
inline void silence_stdout() {
    fflush(stdout);
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
        abort();
    close(fd);
}

}  // namespace fuzz_scratch
