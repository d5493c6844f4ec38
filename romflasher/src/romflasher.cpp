// romflasher's command line and life: start libagentcore, register the ROM type, wait for SIGINT.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "romflasher.h"

namespace {

// Set only by the SIGINT handler and polled by the wait loop. A volatile sig_atomic_t is the type
// a handler may portably write.
volatile std::sig_atomic_t g_stop = 0;

void on_sigint(int) { g_stop = 1; }

// The defaults shown in parentheses match the values romflasher_main puts into config before
// parsing.
const char kOptions[] = "  -a cap     delta capability\n"
                        "  -b path    path to backup directory (/data/sota/orvix/)\n"
                        "  -c path    path to cache directory (/tmp/orvix/)\n"
                        "  -e         enable error msg\n"
                        "  -w         enable warning msg\n"
                        "  -i         enable information msg\n"
                        "  -d         enable all debug msg\n"
                        "  -t type    handler type\n"
                        "  -D         disable delta reconstruction\n"
                        "  -F         enable fake rollback version\n"
                        "  -h         display this help and exit\n";

// Returns 1 so callers can return the result directly as the exit status.
int usage(const char *program) {
    std::printf("Usage: %s [OPTION...]\n\n%s", program, kOptions);
    return 1;
}

ua_routine_table *routines() { return romflasher_routines(); }

} // namespace

extern "C" int romflasher_main(int argc, char **argv) {
    std::printf("updateagent %s, qm7bus %s\n", ua_get_updateagent_version(), ua_get_qm7bus_version());
    std::fflush(stdout);

    // Static so the array outlives this call while config points at it. Only slot 0, the -a
    // argument, is ever filled.
    static void *delta_capability[5] = {};
    ua_config config{};
    config.broker_url = "tcp://localhost:9133";
    config.cert_dir = "./../pki/certs/updateagent";
    config.cache_dir = "/tmp/orvix/";
    config.backup_dir = "/data/sota/orvix/";
    config.delta_enabled = 1;
    config.flag8 = 1;
    const char *type = "/ECU/ROM";

    // Resetting optind lets the options be parsed again if romflasher_main runs twice in one
    // process. opterr 0 stops getopt printing its own messages.
    optind = 1;
    opterr = 0;
    // The leading ':' makes a missing argument return ':'. That, an unknown option and the
    // accepted but unhandled H, U, P and C all reach the default case and print the usage.
    for (int opt; (opt = getopt(argc, argv, ":k:u:b:c:a:m:t:H:U:P:C:ewidDFh")) != -1;) {
        switch (opt) {
        case 'a':
            delta_capability[0] = optarg;
            config.delta_capability = delta_capability;
            break;
        case 'b': config.backup_dir = optarg; break;
        case 'c': config.cache_dir = optarg; break;
        case 'e': config.log_level = 1; break;
        case 'w': config.log_level = 2; break;
        case 'i': config.log_level = 3; break;
        case 'd': config.log_level = 4; break;
        case 't': type = optarg; break;
        case 'D': config.delta_enabled = 0; break;
        case 'F': config.fake_rollback_version = 1; break;
        case 'k': config.cert_dir = optarg; break;
        case 'u': config.broker_url = optarg; break;
        case 'm':
            // strtol gives 0 for text that is not a number, so "abc", "0" and negative sizes all
            // print the usage.
            config.rw_buffer_kb = std::strtol(optarg, nullptr, 10);
            if (config.rw_buffer_kb <= 0)
                return usage(argv[0]);
            break;
        default: return usage(argv[0]);
        }
    }
    // Any leftover non-option argument also prints the usage.
    if (optind < argc)
        return usage(argv[0]);

    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    if (ua_init(&config) != 0) {
        std::printf("Updateagent failed!\n");
        return 1;
    }
    // The handler binds the chosen type to the routine table, with a fixed context string.
    ua_handler handler{type, routines, const_cast<char *>("UA SELF REF")};
    ua_register(&handler, 1);
    while (!g_stop)
        sleep(1); // a SIGINT ends the sleep at once
    // Unregisters before ua_stop, the reverse of the start order.
    ua_unregister(&handler, 1);
    ua_stop();
    return 0;
}
