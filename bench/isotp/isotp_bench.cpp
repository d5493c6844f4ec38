// ISO-TP payload throughput for 4095-byte messages (block size 0, STmin 0), classic CAN and CAN FD,
// against the raw frame rate through the same hub. Run under can-netns (bench/isotp/run does).
#include "can_transport.h"
#include "canharness.h"
#include "isotp.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <linux/can.h>
#include <linux/can/raw.h>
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

// The receiving side of the bus: counts frames and, when asked, answers first frames with a flow control.
class Sink {
  public:
    Sink(uint32_t listen_id, bool fd, bool answer_ff) : can_("can0", listen_id, fd), answer_(answer_ff) {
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
            if (answer_ && (f.data[0] >> 4) == 1) {
                canfd_frame fc{};
                fc.can_id = 0x7E8;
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
    bool answer_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::condition_variable cv_;
    size_t target_ = SIZE_MAX, got_ = 0;
    std::thread thread_;
};

// Raw frames through the hub. With handshake, the first one waits for an answer as an ISO-TP first
// frame waits for its flow control: what the protocol itself costs on this bus, apart from the code.
void raw_frames(benchmark::State &state, bool handshake) {
    Kind k = kind_of(state);
    canharness::RawCan tx("can0", 0x7E8, k.fd);
    Sink sink(0x7E0, k.fd, handshake);
    canfd_frame f{};
    f.can_id = 0x7E0;
    f.len = static_cast<uint8_t>(k.dl);
    memset(f.data, 0x21, k.dl);
    canfd_frame ff = f;
    ff.data[0] = 0x1F;
    size_t size = k.fd ? CANFD_MTU : CAN_MTU;
    for (auto _ : state) {
        sink.expect(k.frames());
        size_t i = 0;
        if (handshake) {
            canfd_frame fc;
            if (write(tx.fd(), &ff, size) != static_cast<ssize_t>(size) || read(tx.fd(), &fc, sizeof fc) <= 0)
                state.SkipWithError("handshake failed");
            i = 1;
        }
        for (; i < k.frames(); ++i)
            if (write(tx.fd(), &f, size) != static_cast<ssize_t>(size))
                state.SkipWithError("write failed");
        if (!sink.wait())
            state.SkipWithError("frames lost");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * k.frames()));
    state.counters["frames_per_msg"] = static_cast<double>(k.frames());
    state.counters["payload_per_cf"] = static_cast<double>(k.cf_payload());
}

void BM_RawFrames(benchmark::State &state) { raw_frames(state, false); }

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
void BM_RawHandshake(benchmark::State &state) { raw_frames(state, true); }

void BM_IsoTpSend(benchmark::State &state) {
    Kind k = kind_of(state);
    int proto = k.fd ? PROTOCOL_CANFD : PROTOCOL_CAN;
    int conn = open_transport(k, proto);
    if (conn < 0) {
        state.SkipWithError("transport_init failed");
        return;
    }
    Sink ecu(0x7E0, k.fd, true);
    std::vector<uint8_t> msg(kMsg, 0x5A);
    for (auto _ : state) {
        ecu.expect(k.frames());
        if (send_diag_command(conn, msg.data(), kMsg, proto) != static_cast<int>(kMsg))
            state.SkipWithError("send failed");
        if (!ecu.wait())
            state.SkipWithError("frames lost");
    }
    transport_deinit(conn, proto);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMsg));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * k.frames()));
    state.counters["frames_per_msg"] = static_cast<double>(k.frames());
}

// The floor of any flow-control handshake on this machine, hub or kernel: a frame-sized message to a
// thread sleeping in poll, its answer back to a thread sleeping in ppoll (the flow-control wait), over a
// plain AF_UNIX socket pair without the hub. A kernel CAN stack makes the same two wake-ups. The
// argument is how long the peer idles before each round trip (microseconds, the sender busy meanwhile,
// as it is between two first frames); only the round trip is timed.
void BM_WakeupRoundTrip(benchmark::State &state) {
    const auto idle = std::chrono::microseconds(state.range(0));
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread peer([fd = sv[1]] {
        canfd_frame f;
        pollfd p{fd, POLLIN, 0};
        for (;;) {
            if (poll(&p, 1, 1000) != 1)
                continue;
            if (read(fd, &f, sizeof f) != CAN_MTU || write(fd, &f, CAN_MTU) != CAN_MTU)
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
    shutdown(sv[0], SHUT_RDWR);  // the peer's read returns 0
    peer.join();
    close(sv[0]);
    close(sv[1]);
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

// Many short repetitions, interleaved at random by the run script: the medians see the same load.
BENCHMARK(BM_RawFrames)->Arg(0)->Arg(1)->ArgName("fd")->UseRealTime()->MinTime(0.2)->Repetitions(15);
BENCHMARK(BM_RawHandshake)->Arg(0)->Arg(1)->ArgName("fd")->UseRealTime()->MinTime(0.2)->Repetitions(15);
BENCHMARK(BM_IsoTpSend)->Arg(0)->Arg(1)->ArgName("fd")->UseRealTime()->MinTime(0.2)->Repetitions(15);
BENCHMARK(BM_WakeupRoundTrip)->Arg(0)->Arg(300)->ArgName("idle_us")->UseManualTime()->MinTime(0.05)->Repetitions(15);
BENCHMARK(BM_IsoTpRecv)->Arg(0)->Arg(1)->ArgName("fd")->UseRealTime()->MinTime(0.3)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
