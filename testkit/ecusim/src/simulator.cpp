/*
 * Holds the command line and the main loop. parse_options fills Options. run loads the script and,
 * with --check, stops after validating it. Otherwise it opens the CAN link filtered to the request
 * and functional identifiers, builds the ISO-TP peer and the Ecu from the script, and then loops.
 * Each pass sends any periodic J1939 frames that are due and reads one frame, waiting no longer
 * than the next due time. It feeds that frame to the peer and sends each answer from the Ecu after
 * its delay. A stop signal ends the loop, after which the request log and memory dump are written.
 */
#include "simulator.h"

#include "ecu.h"
#include "isotp_peer.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sys/prctl.h>

namespace ecusim {

namespace {
// Set by the signal handler and polled by the main loop and sleep_ms.
volatile sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// An interrupted sleep resumes with the time that remains, unless a stop has been requested.
void sleep_ms(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && !stop_requested) {
    }
}

int usage() {
    fprintf(stderr, "usage: ecusim --script FILE [--dir DIR] [--ready FILE] [--check]\n"
                    "  --dir DIR     where the request log and memory dump go (default .)\n"
                    "  --ready FILE  created once the simulator listens\n"
                    "  --check       only check the script\n");
    return 2;
}

// An empty path gives the fallback name in dir; an absolute path is used as given. For example,
// dir "out" with "x.log" gives "out/x.log".
std::string in_dir(const std::string &dir, const std::string &path, const char *fallback) {
    if (path.empty())
        return dir + "/" + fallback;
    return path[0] == '/' ? path : dir + "/" + path;
}
}  // namespace

int parse_options(int argc, char **argv, Options &out) {
    // --check takes no value, while every other option needs one. An unknown option or a missing
    // value gives usage and exit code 2, and a repeated option keeps its last value.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--check") {
            out.check_only = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage();
        if (a == "--script")
            out.script = argv[++i];
        else if (a == "--dir")
            out.dir = argv[++i];
        else if (a == "--ready")
            out.ready = argv[++i];
        else
            return usage();
    }
    return out.script.empty() ? usage() : 0;
}

int run(const Options &options) {
    std::string error;
    auto script = load_script(options.script, error);
    if (!script) {
        fprintf(stderr, "ecusim: %s\n", error.c_str());
        return 2;
    }
    if (options.check_only) {
        printf("ecusim: %s is valid\n", options.script.c_str());
        return 0;
    }
    // The kernel sends SIGTERM when the parent exits, and the signal goes through the same
    // handler, so the files are still written. A signal breaks poll with EINTR, which read reports
    // as "no frame", so the loop sees the flag.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    std::vector<uint32_t> ids{script->req_id};
    if (script->functional_id)
        ids.push_back(script->functional_id);
    CanLink link;
    if (!link.open(script->iface, ids, script->fd, error)) {
        fprintf(stderr, "ecusim: %s\n", error.c_str());
        return 1;
    }
    IsoTpSettings settings;
    settings.rx_id = script->req_id;
    settings.functional_id = script->functional_id;
    settings.tx_id = script->resp_id;
    settings.fd = script->fd;
    settings.tx_dl = script->tx_dl;
    settings.bs = script->bs;
    settings.stmin = script->stmin;
    settings.pad = script->pad;
    settings.fc_waits = script->fc_waits;
    settings.fc_wait_gap_ms = script->fc_wait_gap_ms;
    settings.fc_overflow = script->fc_overflow;
    IsoTpPeer peer(link, settings);
    Ecu ecu(*script);

    // One due time per J1939 frame; each frame is first sent one period after start.
    std::vector<int64_t> due;
    for (const auto &f : script->j1939)
        due.push_back(now_ms() + f.period_ms);
    // The ready file is created only after the socket is bound, so a waiting test can start
    // sending at once.
    if (!options.ready.empty())
        std::ofstream(options.ready) << "ready\n";
    printf("ecusim: listening on %s for %X, answering on %X\n", script->iface.c_str(), script->req_id,
           script->resp_id);
    fflush(stdout);

    while (!stop_requested) {
        int64_t now = now_ms();
        int timeout = 200;
        // Due frames go out as extended frames. If the loop has fallen more than a period behind,
        // the next due time is anchored to now instead of sending a burst. For example, with
        // period 100, due 1000 and now 1250, the due time 1100 is still past, so it becomes 1350.
        // The read timeout is the smaller of 200 ms and the time to the next due frame.
        for (size_t i = 0; i < due.size(); ++i) {
            if (due[i] <= now) {
                const auto &f = script->j1939[i];
                link.send(f.id | CAN_EFF_FLAG, f.data.data(), static_cast<uint8_t>(f.data.size()), false);
                due[i] += f.period_ms;
                if (due[i] <= now)
                    due[i] = now + f.period_ms;
            }
            timeout = static_cast<int>(std::min<int64_t>(timeout, due[i] - now));
        }
        canfd_frame frame;
        size_t size = 0;
        // Clamped so that poll never gets a negative, and therefore endless, timeout.
        int r = link.read(frame, size, std::max(timeout, 0));
        if (r < 0) {
            fprintf(stderr, "ecusim: read error: %s\n", strerror(errno));
            break;
        }
        if (r == 0)
            continue;
        Bytes request;
        bool functional = false;
        std::string problem;
        // Frames that only move a segmented message forward return false with no problem text and
        // are passed over without a message.
        if (!peer.feed(frame, size, request, functional, problem)) {
            if (!problem.empty())
                fprintf(stderr, "ecusim: frame %X refused: %s\n", frame.can_id, problem.c_str());
            continue;
        }
        // Answers are sent in order, each after its delay. A failed send is reported and the loop
        // goes on. J1939 frames are not sent while an answer waits for flow control.
        for (const Answer &a : ecu.handle(request, functional)) {
            if (a.delay_ms)
                sleep_ms(a.delay_ms);
            if (!peer.send(a.data, problem))
                fprintf(stderr, "ecusim: answer not sent: %s\n", problem.c_str());
        }
    }
    // The files are written once the loop ends, whether it ended by a signal or by a read error.
    if (!ecu.write_files(in_dir(options.dir, script->log_path, "requests.log"),
                         in_dir(options.dir, script->dump_path, "memory.bin"), error)) {
        fprintf(stderr, "ecusim: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace ecusim
