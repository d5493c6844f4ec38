// Bare ReadDataByIdentifier round trips through the transport API to an ECU on can0:
//   rdbi_rtt N [GAP_MS]   sends 22 F1 89 N times on 7E0 and waits for each answer on 7E8, the bus
//                         left idle GAP_MS before each request (as a version read leaves it while it
//                         drains stale input); prints "median p90" in microseconds.
//   rdbi_rtt N cycle      the transport steps of one version read, N times: open (with the interface
//                         status), the 100 ms drain, the exchange, the close; prints the medians of
//                         "open drain-minus-100ms exchange close" in microseconds. The socket of a
//                         closed connection is kept for the next open, as flashagent keeps it.
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "can_transport.h"
#include "isotp.h"

namespace {

using Clock = std::chrono::steady_clock;
const uint8_t kRequest[] = {0x22, 0xF1, 0x89};

double us_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int open_ecu() {
    can_comm_config cfg{};
    cfg.req_id = 0x7E0;
    cfg.resp_id = 0x7E8;
    strcpy(cfg.ifname, "can0");
    cfg.tx_dl = 8;
    static can_comm_config keep;  // the transport keeps a pointer to the interface name
    keep = cfg;
    return transport_init(PROTOCOL_CAN, &keep);
}

bool exchange(int conn, uint8_t *buf) {
    uint32_t len = 0;
    return send_diag_command(conn, kRequest, sizeof kRequest, PROTOCOL_CAN) >= 0 &&
           recv_diag_command(conn, buf, &len, 1000, PROTOCOL_CAN) == 0 && len >= 3 && buf[0] == 0x62;
}

int cycles(int n) {
    std::vector<double> open_us, drain_us, exchange_us, close_us;
    uint8_t buf[ISOTP_BUF_SIZE];
    isotp_keep_idle_sockets(1);
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        int conn = open_ecu();
        transport_interface_status("can0", PROTOCOL_CAN);
        auto t1 = Clock::now();
        uint32_t len = 0;
        // As flush_buffer drains: with the thread's timer slack held to 1 us.
        int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
        while (recv_diag_command(conn, buf, &len, 100, PROTOCOL_CAN) == 0) {
        }
        prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
        auto t2 = Clock::now();
        if (conn < 0 || !exchange(conn, buf)) {
            fprintf(stderr, "rdbi_rtt: cycle %d failed\n", i);
            return 1;
        }
        auto t3 = Clock::now();
        transport_deinit(conn, PROTOCOL_CAN);
        auto t4 = Clock::now();
        open_us.push_back(us_between(t0, t1));
        drain_us.push_back(us_between(t1, t2) - 100000);
        exchange_us.push_back(us_between(t2, t3));
        close_us.push_back(us_between(t3, t4));
    }
    printf("%.0f %.0f %.0f %.0f\n", median(open_us), median(drain_us), median(exchange_us), median(close_us));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    int n = argc > 1 ? atoi(argv[1]) : 100;
    if (n <= 0)
        return 1;
    if (argc > 2 && strcmp(argv[2], "cycle") == 0)
        return cycles(n);
    int gap_ms = argc > 2 ? atoi(argv[2]) : 0;
    int conn = open_ecu();
    if (conn < 0) {
        fprintf(stderr, "rdbi_rtt: no connection\n");
        return 1;
    }
    std::vector<double> us;
    uint8_t buf[ISOTP_BUF_SIZE];
    for (int i = 0; i < n; ++i) {
        if (gap_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        auto t0 = Clock::now();
        if (!exchange(conn, buf)) {
            fprintf(stderr, "rdbi_rtt: exchange %d failed\n", i);
            return 1;
        }
        us.push_back(us_between(t0, Clock::now()));
    }
    transport_deinit(conn, PROTOCOL_CAN);
    std::sort(us.begin(), us.end());
    printf("%.0f %.0f\n", us[us.size() / 2], us[us.size() * 9 / 10]);
    return 0;
}
