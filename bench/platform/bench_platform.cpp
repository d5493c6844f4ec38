// bench_platform lookup NAME SECONDS     proc_find_pid(NAME, first only, quiet) per second, in process
// bench_platform capture DIR MIB         chancap's capture of MIB MiB of 4096-byte records from a FIFO
// bench_platform dd DIR MIB              the same stream copied by `dd bs=4096` from a FIFO
// Each prints one line: the figure and what it counts.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "chancap.h"
#include "proc_find.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

int lookup(const char *name, double seconds) {
    long n = 0;
    int pid = -1;
    auto start = clock_type::now();
    while (seconds_since(start) < seconds) {
        pid = proc_find_pid(name, 1, 1);
        ++n;
    }
    printf("proc_find_pid %.0f lookups/s (last result %d)\n", n / seconds_since(start), pid);
    return 0;
}

// Writes `mib` MiB of records into the FIFO, one 4096-byte write each.
void feed(int fd, long mib) {
    std::vector<uint8_t> rec(4096, 0x3C);
    uint32_t len = 4096 - 48;
    memcpy(&rec[40], &len, 4);
    for (long i = 0; i < mib * 256; ++i)
        if (write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) break;
}

int capture(const std::string &dir, long mib) {
    std::string fifo = dir + "/src.fifo";
    unlink(fifo.c_str());
    int w = mkfifo(fifo.c_str(), 0600) == 0 ? open(fifo.c_str(), O_RDWR) : -1;
    if (w < 0) {
        perror(fifo.c_str());
        return 1;
    }
    std::atomic<bool> stop{false};
    FILE *out = fopen("/dev/null", "w");
    auto start = clock_type::now();
    int result = 0;
    std::thread t([&] { result = chancap_capture(fifo.c_str(), (dir + "/cfr").c_str(), stop, out); });
    feed(w, mib);
    stop = true;
    close(w);  // the capture sees the end, then the flag
    t.join();
    double s = seconds_since(start);
    fclose(out);
    if (result != 0) {
        fprintf(stderr, "the capture failed\n");
        return 1;
    }
    printf("chancap %.1f MiB/s (%ld MiB in %.3f s)\n", mib / s, mib, s);
    unlink(fifo.c_str());
    return 0;
}

int dd(const std::string &dir, long mib) {
    std::string fifo = dir + "/src.fifo", dst = dir + "/dd.out";
    unlink(fifo.c_str());
    if (mkfifo(fifo.c_str(), 0600) != 0) {
        perror(fifo.c_str());
        return 1;
    }
    auto start = clock_type::now();
    pid_t pid = fork();
    if (pid == 0) {
        std::string in = "if=" + fifo, of = "of=" + dst;
        execlp("dd", "dd", in.c_str(), of.c_str(), "bs=4096", "status=none", static_cast<char *>(nullptr));
        _exit(127);
    }
    int w = open(fifo.c_str(), O_WRONLY);
    feed(w, mib);
    close(w);
    waitpid(pid, nullptr, 0);
    double s = seconds_since(start);
    printf("dd %.1f MiB/s (%ld MiB in %.3f s)\n", mib / s, mib, s);
    unlink(fifo.c_str());
    unlink(dst.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "lookup") == 0) return lookup(argv[2], atof(argv[3]));
    if (argc == 4 && strcmp(argv[1], "capture") == 0) return capture(argv[2], atol(argv[3]));
    if (argc == 4 && strcmp(argv[1], "dd") == 0) return dd(argv[2], atol(argv[3]));
    fprintf(stderr, "usage: bench_platform lookup NAME SECONDS | capture DIR MIB | dd DIR MIB\n");
    return 2;
}
