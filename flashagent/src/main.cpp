// flashagent: the host program of libflashecu. It reads its command line into the update-agent
// configuration, starts the library with the ECU configuration file and runs until SIGINT.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "build_version.h"
#include "flashecu.h"

namespace {

// Cleared only by on_sigint and read by the wait loop at the end of main, so it is a volatile
// sig_atomic_t.
volatile std::sig_atomic_t g_run = 1;

// The handler only clears the flag; main sees it once sigsuspend returns after the signal is
// handled.
void on_sigint(int) { g_run = 0; }

// Each default in parentheses matches the value main sets before reading the options.
const char kOptions[] = "  -u url     url of qm7bus broker (tcp://localhost:9133)\n"
                        "  -k path    path to certificate directory (./../pki/certs/updateagent)\n"
                        "  -b path    path to backup directory (/data/sota/orvix/)\n"
                        "  -c path    path to cache directory (/tmp/orvix/)\n"
                        "  -D         disable delta reconstruction\n"
                        "  -a cap     delta capability\n"
                        "  -m size    read/write buffer size, in kilobytes (0)\n"
                        "  -v         increment verbose\n"
                        "  -C file    ECU configuration file (../config/config.xml)\n"
                        "  -l count   retry count (default: 1 try)\n"
                        "  -h         display this help and exit\n";

// Returns 1 so that main can pass it straight back as the exit status for an unknown option or a
// missing argument.
int usage(const char *program) {
    printf("Usage: %s [OPTION...]\n\n%s", program, kOptions);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    // Static so that the array config.delta_capability points at outlives main's option loop; only
    // slot 0 is ever filled, and a later -a replaces an earlier one.
    static void *delta_capability[5] = {};
    // Zero-initialised: every field not set below or by an option stays 0.
    ua_config config{};
    config.broker_url = "tcp://localhost:9133";
    config.cert_dir = "./../pki/certs/updateagent";
    config.cache_dir = "/tmp/orvix/";
    config.backup_dir = "/data/sota/orvix/";
    config.delta_enabled = 1;
    config.flag14 = 1;
    const char *config_path = "../config/config.xml";

    // SIGINT stays blocked except while the main thread waits for it, so that no wake-up is lost
    // and the library's threads never take it.
    sigset_t block, waitmask;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    // The mask in force before the block lands in waitmask; with SIGINT taken out, it becomes the
    // mask sigsuspend installs, so other signals keep their earlier state.
    pthread_sigmask(SIG_BLOCK, &block, &waitmask);
    sigdelset(&waitmask, SIGINT);
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);

    // The leading ':' in the option string makes a missing argument return ':' and an unknown
    // option '?'; both reach the default case and print the usage.
    opterr = 0;
    for (int opt; (opt = getopt(argc, argv, ":k:u:b:c:a:m:vDhC:Vl:")) != -1;) {
        switch (opt) {
        case 'u': config.broker_url = optarg; break;
        case 'k': config.cert_dir = optarg; break;
        case 'b': config.backup_dir = optarg; break;
        case 'c': config.cache_dir = optarg; break;
        case 'D': config.delta_enabled = 0; break;
        case 'a':
            delta_capability[0] = optarg;
            config.delta_capability = delta_capability;
            break;
        // strtol with no end check: "64k" gives 64 and text without digits gives 0.
        case 'm': config.rw_buffer_kb = strtol(optarg, nullptr, 10); break;
        case 'v': ++dbg_level; break;
        case 'C': config_path = optarg; break;
        case 'l': config.request_retry_count = strtol(optarg, nullptr, 10); break;
        default: return usage(argv[0]);
        }
    }
    // Copied only after every option is read, so that it holds the final -v count.
    config.log_level = dbg_level;
    FA_LOG(FA_LOG_INFO, "debug level=%d, libagentcore level=%d\n", dbg_level, dbg_level);
    FA_LOG(FA_LOG_INFO, "Generic UDS Update Agent: %s\n", BUILD_VERSION_TEXT);
    FA_LOG(FA_LOG_INFO, "updateagent %s, qm7bus %s\n", ua_get_updateagent_version(), ua_get_qm7bus_version());

    uds_agent_handle *handle = uds_updateagent_init(config_path, &config);
    if (!handle) {
        printf("UDS UA Initialization Failed\n");
        fflush(stdout);
        return -1;
    }
    // sigsuspend returns after any handled signal, so the loop re-checks the flag and waits again
    // until SIGINT has cleared it.
    while (g_run)
        sigsuspend(&waitmask);
    uds_updateagent_deinit(handle);
    return 0;
}
