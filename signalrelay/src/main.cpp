// signalrelay: the fleet diagnostics agent. Serves "orvix.fleetwise-query" requests from the bus
// until SIGINT.
#include <getopt.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "relay.h"

namespace {
void on_sigint(int) {}

void usage() {
    printf("options:\n"
           "\t-h : This message\n"
           "\t-k <CerPath>: Orvix Agent Ceritificate Path\n"
           "\t-u <Broker IP>: default: localhost\n"
           "\t-b <broker Port>: default: 9133\n"
           "\t-v : increase verbosity\n");
    fflush(stdout);
}
}  // namespace

int main(int argc, char **argv) {
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);

    dtn_broker_config config{};
    config.host = const_cast<char *>("localhost");
    config.port = 9133;
    config.node = const_cast<char *>("/QNODE/UDS");
    config.reserved = 1000;
    config.log_level = 2;
    int opt;
    opterr = 0;  // an unknown option gets the usage text only
    while ((opt = getopt(argc, argv, "k:u:b:t:vl:")) != -1) {
        switch (opt) {
        case 'k': config.cert_path = optarg; break;
        case 'u': config.host = optarg; break;
        case 'b': config.port = atoi(optarg); break;
        case 't': config.node = optarg; break;
        case 'v': ++config.log_level; break;
        case 'l': config.extra = optarg; break;
        default: usage(); return 0;
        }
    }
    if (!config.cert_path) {
        printf("Invalid Certificate Path\n");
        fflush(stdout);
        return -1;
    }
    // Blocks of 256 KiB and more (a large message's text and its copies) come from their own mappings
    // and go back to the system when freed; by default the threshold grows to the largest block freed,
    // and the freed megabytes of a 2 MiB message stayed resident.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // SIGINT stays blocked (in every thread the agent starts) until the wait below, so one that comes
    // during start-up is not lost.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &old);
    fleet_agent *agent = fleet_agent_init(&config);
    if (!agent) {
        // Nothing to serve: end at once rather than wait for a signal.
        DTN_LOG(0, "Signalrelay could not start");
        return -1;
    }
    sigsuspend(&old);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    fleet_agent_deinit(agent);
    return -1;
}
