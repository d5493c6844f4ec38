// panelapp: starts the HMI agent library as the bus node "hmi" and waits for SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "panelapp.h"

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    hmi_agent_config config{};
    int status = panelapp_options(argc, argv, &config);
    if (status >= 0)
        return status;
    if (!config.broker_url || !config.cert_dir) {
        if (hmi_debug) {
            char stamp[32];
            time_t now = time(nullptr);
            struct tm local {};
            localtime_r(&now, &local);
            strftime(stamp, sizeof stamp, "%m-%d:%H:%M:%S", &local);
            printf("[%s] %s:%d Not found qm7bus-broker url (%s) or pki data (%s)\n", stamp, "main", __LINE__,
                   config.broker_url ? config.broker_url : "NULL", config.cert_dir ? config.cert_dir : "NULL");
        }
        return 1;
    }
    if (config.host_reserved && daemon(1, 1) != 0) {
        perror("daemon");
        return 1;
    }
    // The library's threads inherit the blocked signals; this thread takes them with sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    printf("hmi %s, qm7bus %s,\n build on %s start\n", panelbridge_get_version(), qm7bus_get_version(), __DATE__);
    if (hmi_client_start(&config, "hmi") != 0)
        printf("hmi_client_start failed\n"); // keeps waiting: the host decides when to end
    int received = 0;
    sigwait(&signals, &received);
    hmi_client_stop();
    return 0;
}
