// ISO-TP payload throughput for 4095-byte messages (block size 0, STmin 0), classic CAN and CAN FD,
// against the raw frame rate through the same hub. Run under can-netns (bench/isotp/run does).
#include "can_transport.h"
#include "canharness.h"
#include "isotp.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <ctime>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint32_t kMsg = 4095;

// Frames a 4095-byte message takes after its first frame, and the payload each consecutive frame carries.
struct Kind {
    bool fd;
    size_t dl;
    size_t frames() const { return 1 + (kMsg - (dl - 2) + (dl - 2)) / (dl - 1); }
    size_t cf_payload() const { return dl - 1; }
};

Kind kind_of(const benchmark::State &state) { return state.range(0) ? Kind{true, 64} : Kind{false, 8}; }

// The receiving side of the bus: counts frames and, when asked, answers first frames with a flow
// control on answer_id.
class Sink {
  public:
    Sink(uint32_t listen_id, bool fd, uint32_t answer_id = 0)
        : can_("can0", listen_id, fd), answer_id_(answer_id) {
        thread_ = std::thread([this] { loop(); });
    }
    ~Sink() {
        stop_ = true;
        thread_.join();
    }
    void expect(size_t frames) {
        std::lock_guard<std::mutex> l(m_);
        target_ = frames;
        got_ = 0;
    }
    bool wait() {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::seconds(10), [this] { return got_ >= target_; });
    }

  private:
    void loop() {
        canfd_frame f;
        pollfd p{can_.fd(), POLLIN, 0};
        while (!stop_) {
            if (poll(&p, 1, 50) != 1)
                continue;
            if (read(can_.fd(), &f, sizeof f) <= 0)
                continue;
            if (answer_id_ && (f.data[0] >> 4) == 1) {
                canfd_frame fc{};
                fc.can_id = answer_id_;
                fc.len = 8;
                fc.data[0] = 0x30;
                if (write(can_.fd(), &fc, CAN_MTU) != CAN_MTU)
                    continue;
            }
            std::lock_guard<std::mutex> l(m_);
            if (++got_ >= target_)
                cv_.notify_all();
        }
    }
    canharness::RawCan can_;
    uint32_t answer_id_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::condition_variable cv_;
    size_t target_ = SIZE_MAX, got_ = 0;
    std::thread thread_;
};

// The tester's connection 7E0/7E8 on can0; the configuration record outlives it.
int open_transport(const Kind &k, int proto) {
    static can_comm_config cfg;
    cfg = {};
    cfg.req_id = 0x7E0;
    cfg.resp_id = 0x7E8;
    strcpy(cfg.ifname, "can0");
    cfg.tx_dl = static_cast<uint8_t>(k.dl);
    return transport_init(proto, &cfg);
}

double seconds_between(const timespec &a, const timespec &b) {
    return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) * 1e-9;
}

struct Clocks {
    timespec wall, cpu;
    static Clocks now() {
        Clocks c;
        clock_gettime(CLOCK_MONOTONIC, &c.wall);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c.cpu);
        return c;
    }
};

// One 4095-byte message's worth of frames three ways, one after the other in every iteration (the
// order turning from one iteration to the next), so that all three see the same load:
//   raw:        the frames written back to back on a raw socket, read by a second socket through the hub;
//   handshake:  the same, but the first frame waits for an answer, as a first frame waits for its flow
//               control: what the protocol itself costs on this bus, apart from the code;
//   ISO-TP:     send_diag_command of a 4095-byte message (block size 0, STmin 0) to a peer that answers
//               the first frame with a flow control.
// Each ends when the reading side has every frame. Figures are totals over the iterations, so that a
// repetition's figures and ratios agree; the run script shows the repetition with the median ratio.
void BM_Paired(benchmark::State &state) {
    Kind k = kind_of(state);
    int proto = k.fd ? PROTOCOL_CANFD : PROTOCOL_CAN;
    int conn = open_transport(k, proto);
    if (conn < 0) {
        state.SkipWithError("transport_init failed");
        return;
    }
    {
        canharness::RawCan tx("can0", 0x7EA, k.fd);
        Sink raw_sink(0x7E1, k.fd);
        Sink handshake_sink(0x7E2, k.fd, 0x7EA);
        Sink ecu(0x7E0, k.fd, 0x7E8);
        const size_t size = k.fd ? CANFD_MTU : CAN_MTU;
        const size_t frames = k.frames();
        std::vector<uint8_t> msg(kMsg, 0x5A);

        auto raw = [&](uint32_t id, bool handshake) {
            canfd_frame f{};
            f.can_id = id;
            f.len = static_cast<uint8_t>(k.dl);
            memset(f.data, 0x21, k.dl);
            size_t i = 0;
            if (handshake) {
                canfd_frame ff = f, fc;
                ff.data[0] = 0x1F;
                if (write(tx.fd(), &ff, size) != static_cast<ssize_t>(size) || read(tx.fd(), &fc, sizeof fc) <= 0)
                    return false;
                i = 1;
            }
            for (; i < frames; ++i)
                if (write(tx.fd(), &f, size) != static_cast<ssize_t>(size))
                    return false;
            return true;
        };
        double t_raw = 0, t_hs = 0, t_iso = 0, cpu_raw = 0, cpu_iso = 0;
        size_t turn = 0;
        for (auto _ : state) {
            double wall[3] = {}, cpu[3] = {};
            bool failed = false;
            for (size_t n = 0; n < 3 && !failed; ++n) {
                size_t leg = (turn + n) % 3;
                Sink &sink = leg == 0 ? raw_sink : leg == 1 ? handshake_sink : ecu;
                sink.expect(frames);
                Clocks a = Clocks::now();
                bool ok = leg == 2 ? send_diag_command(conn, msg.data(), kMsg, proto) == static_cast<int>(kMsg)
                                   : raw(leg == 0 ? 0x7E1 : 0x7E2, leg == 1);
                Clocks b = Clocks::now();  // the sender's CPU time: the reading side's wait is not its work
                if (!ok || !sink.wait()) {
                    state.SkipWithError("a transfer failed");
                    failed = true;
                    break;
                }
                Clocks c = Clocks::now();
                wall[leg] = seconds_between(a.wall, c.wall);
                cpu[leg] = seconds_between(a.cpu, b.cpu);
            }
            if (failed)
                break;
            ++turn;
            t_raw += wall[0];
            t_hs += wall[1];
            t_iso += wall[2];
            cpu_raw += cpu[0];
            cpu_iso += cpu[2];
        }
        if (turn == 0)
            return;
        const double msgs = static_cast<double>(turn), fr = static_cast<double>(frames) * msgs;
        const double payload = static_cast<double>(k.cf_payload());
        // The raw payload capacity: frames per second times what a consecutive frame carries.
        const double capacity = fr / t_raw * payload, isotp = static_cast<double>(kMsg) * msgs / t_iso;
        state.counters["raw_frames_per_s"] = fr / t_raw;
        state.counters["raw_payload_Bps"] = capacity;
        state.counters["handshake_payload_Bps"] = fr / t_hs * payload;
        state.counters["isotp_Bps"] = isotp;
        state.counters["ratio"] = isotp / capacity;
        state.counters["ratio_handshake"] = isotp / (fr / t_hs * payload);
        state.counters["raw_us_per_msg"] = t_raw / msgs * 1e6;
        state.counters["isotp_us_per_msg"] = t_iso / msgs * 1e6;
        state.counters["cpu_ns_per_frame_raw"] = cpu_raw / fr * 1e9;
        state.counters["cpu_ns_per_frame_isotp"] = cpu_iso / fr * 1e9;
    }
    transport_deinit(conn, proto);
}

// One frame to a thread sleeping in poll and its answer back to a thread sleeping in ppoll (the
// flow-control wait): the round trip of a flow-control handshake. Arguments: hub 0 over a plain AF_UNIX
// socket pair, the floor of any handshake on this machine (a kernel CAN stack makes the same two
// wake-ups); hub 1 between two raw CAN sockets through the hub. idle_us: how long the peer idles before
// each round trip, the sender busy meanwhile as between two first frames. Only the round trip is timed.
void BM_RoundTrip(benchmark::State &state) {
    const bool via_hub = state.range(0) != 0;
    const auto idle = std::chrono::microseconds(state.range(1));
    int sv[2] = {-1, -1};
    std::unique_ptr<canharness::RawCan> can_a, can_b;
    if (via_hub) {
        can_a = std::make_unique<canharness::RawCan>("can0", 0x7EB);
        can_b = std::make_unique<canharness::RawCan>("can0", 0x7E3);
        sv[0] = can_a->fd();
        sv[1] = can_b->fd();
    } else if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread peer([fd = sv[1], &stop] {
        canfd_frame f;
        pollfd p{fd, POLLIN, 0};
        while (!stop) {
            if (poll(&p, 1, 50) != 1)
                continue;
            if (read(fd, &f, sizeof f) != CAN_MTU)
                return;
            f.can_id = 0x7EB;
            if (write(fd, &f, CAN_MTU) != CAN_MTU)
                return;
        }
    });
    canfd_frame f{};
    pollfd p{sv[0], POLLIN, 0};
    const timespec slice{0, 500000};
    for (auto _ : state) {
        auto busy_until = std::chrono::steady_clock::now() + idle;
        while (std::chrono::steady_clock::now() < busy_until) {
        }
        auto start = std::chrono::steady_clock::now();
        f.can_id = 0x7E3;
        f.len = 8;
        if (write(sv[0], &f, CAN_MTU) != CAN_MTU) {
            state.SkipWithError("write failed");
            break;
        }
        while (ppoll(&p, 1, &slice, nullptr) != 1) {
        }
        if (read(sv[0], &f, sizeof f) != CAN_MTU) {
            state.SkipWithError("read failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    stop = true;
    peer.join();
    if (!via_hub) {
        close(sv[0]);
        close(sv[1]);
    }
}

// The other way: the ECU side sends 4095 bytes, the transport receives them. The receiver pauses 10 ms
// after the first frame before its flow control, so this shows that pause more than the frame rate.
void BM_IsoTpRecv(benchmark::State &state) {
    Kind k = kind_of(state);
    int proto = k.fd ? PROTOCOL_CANFD : PROTOCOL_CAN;
    int conn = open_transport(k, proto);
    if (conn < 0) {
        state.SkipWithError("transport_init failed");
        return;
    }
    canharness::RawCan ecu("can0", 0x7E0, k.fd);
    size_t size = k.fd ? CANFD_MTU : CAN_MTU;
    std::vector<uint8_t> buf(ISOTP_BUF_SIZE);
    for (auto _ : state) {
        std::thread sender([&] {
            canfd_frame f{};
            f.can_id = 0x7E8;
            f.len = static_cast<uint8_t>(k.dl);
            f.data[0] = static_cast<uint8_t>(0x10 | (kMsg >> 8));
            f.data[1] = static_cast<uint8_t>(kMsg & 0xFF);
            canfd_frame fc;
            if (write(ecu.fd(), &f, size) != static_cast<ssize_t>(size) || read(ecu.fd(), &fc, sizeof fc) <= 0)
                return;
            for (size_t i = 1; i < k.frames(); ++i) {
                f.data[0] = static_cast<uint8_t>(0x20 | (i & 0x0F));
                if (write(ecu.fd(), &f, size) != static_cast<ssize_t>(size))
                    return;
            }
        });
        uint32_t len = 0;
        if (recv_diag_command(conn, buf.data(), &len, 5000, proto) != 0 || len != kMsg)
            state.SkipWithError("receive failed");
        sender.join();
    }
    transport_deinit(conn, proto);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMsg));
    state.counters["frames_per_msg"] = static_cast<double>(k.frames());
}

}  // namespace

// Repetitions, interleaved at random by the run script; it reports the medians. Under a timed hub
// (CANHUB_BITRATE set, a message then takes 100 to 160 ms on the bus) only the paired transfers run,
// in fewer repetitions.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    const char *rate = getenv("CANHUB_BITRATE");
    bool timed = rate && *rate;
    auto *paired = benchmark::RegisterBenchmark("BM_Paired", BM_Paired)->Arg(0)->Arg(1)->ArgName("fd")->UseRealTime();
    if (timed) {
        paired->MinTime(1.0)->Repetitions(5);
    } else {
        paired->MinTime(1.0)->Repetitions(9);
        benchmark::RegisterBenchmark("BM_RoundTrip", BM_RoundTrip)
            ->ArgsProduct({{0, 1}, {0, 1000}})
            ->ArgNames({"hub", "idle_us"})
            ->UseManualTime()
            ->MinTime(0.1)
            ->Repetitions(9);
        benchmark::RegisterBenchmark("BM_IsoTpRecv", BM_IsoTpRecv)
            ->Arg(0)
            ->Arg(1)
            ->ArgName("fd")
            ->UseRealTime()
            ->MinTime(0.3)
            ->Repetitions(3);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
