/*
 * Command-line front end of chancap: it picks the chip by its index argument, makes SIGINT set a
 * stop flag that the capture checks, builds that chip's debugfs relay path and captures into
 * /data/cfr.
 */
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "chancap.h"

namespace {

std::atomic<bool> stop_requested{false};
// The signal handler stores into this flag, which is well defined only for a lock-free atomic.
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

void on_sigint(int) { stop_requested.store(true); }

// Indexed by the argument, in the order of the list printed when the argument is missing.
const char *const chips[] = {"qca6696", "qca6490", "qca6595"};
constexpr char capture_dir[] = "/data/cfr";

}  // namespace

int chancap_main(int argc, char **argv) {
    if (argc < 2) {
        printf("Please input the chip type:\n \t\t0:qca6696; 1:qca6490; 2:qca6595\n");
        return 0;
    }
    int chip = atoi(argv[1]);
    if (chip > 2) {
        printf("The chiptype %d is not supported\n", chip);
        return 0;
    }
    printf("Press ,Ctrl+C to Exit\n");
    fflush(stdout);
    struct sigaction sa{};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: the wait on the source ends at once
    sigaction(SIGINT, &sa, nullptr);

    const char *name = "";
    if (chip < 0) printf("not a valid chip type:%d\n", chip);
    else name = chips[chip];
    char source[128];
    // Chip 1, for example, gives /sys/kernel/debug/qca6490/cfrwlan/cfr_dump0.
    snprintf(source, sizeof source, "/sys/kernel/debug/%s/cfrwlan/cfr_dump0", name);
    (void)chancap_capture(source, capture_dir, stop_requested, stdout);
    return 0;
}
