// What the ISO-TP sender puts on the bus, read back from the hub's trace.
#include "can_fixture.h"
#include "isotp_internal.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// The ECU side of a transfer: answers each first frame, and each completed block, with a flow control.
class Responder {
  public:
    // The thread is started in the body, after every member has been built, so loop never reads an
    // unconstructed can_ or a stop_ without its initial false.
    Responder(uint32_t listen_id, uint32_t answer_id, uint8_t bs, uint8_t stmin, bool fd)
        : can_("can0", listen_id, fd), answer_id_(answer_id), bs_(bs), stmin_(stmin) {
        thread_ = std::thread([this] { loop(); });
    }
    // Setting stop_ before join lets loop leave at its next check, so destruction blocks for at
    // most about one 20 ms receive.
    ~Responder() {
        stop_ = true;
        thread_.join();
    }

  private:
    void loop() {
        size_t total = 0, got = 0;
        unsigned block = 0;
        while (!stop_) {
            // The short wait bounds how late the loop notices stop_; a timeout or an empty frame
            // just loops again.
            auto f = can_.recv(20ms);
            if (!f || f->data.empty())
                continue;
            // The upper nibble of the first byte is the ISO-TP frame type: 1 is a first frame and
            // 2 a consecutive frame; single frames and anything else get no answer.
            uint8_t type = f->data[0] >> 4;
            if (type == 1) {
                // The 12-bit length comes from the low nibble and the second byte, e.g. 0x10 0x28
                // gives 40; the first frame carries its size minus these two header bytes.
                total = ((f->data[0] & 0x0Fu) << 8) | f->data[1];
                got = f->data.size() - 2;
                block = 0;
                fc();
            } else if (type == 2) {
                got += f->data.size() - 1;
                // With bs_ 0, only the first frame is answered. got counts padding too. Example
                // with bs 2 and 40 bytes on classic CAN: the first frame brings 6; then 13 and 20
                // bring an answer; 27 and 34 bring another; 41 is at least 40, so no answer,
                // giving the trace FWCCWCCWC.
                if (bs_ && ++block == bs_ && got < total) {
                    block = 0;
                    fc();
                }
            }
        }
    }
    // Flow status 0 (continue to send) with this responder's block size and separation time,
    // padded with zeros to eight bytes.
    void fc() { can_.send(answer_id_, {0x30, bs_, stmin_, 0, 0, 0, 0, 0}); }

    canharness::RawCan can_;
    uint32_t answer_id_;
    uint8_t bs_, stmin_;
    // Atomic because the test thread writes it and the loop thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One frame expected on the wire: whether it goes as CAN FD and its exact bytes, padding included.
struct Expected {
    bool fd;
    Bytes data;
};

// Joins byte vectors in order, so a frame can be spelled as header, payload and padding.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// tx_dl goes to make_config; frames lists every frame expected on the request ID, in order.
struct SendCase {
    const char *name;
    int proto;
    uint8_t tx_dl;
    size_t len;
    std::vector<Expected> frames;
};

void PrintTo(const SendCase &c, std::ostream *os) { *os << c.name; }

class IsoTpSend : public CanTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(IsoTpSend, FramesOnTheWire) {
    const SendCase &c = GetParam();
    auto cfg = make_config(0x7E0, 0x7E8, 0, 0, c.tx_dl);
    int conn = open(c.proto, cfg);
    ASSERT_GE(conn, 0);
    // Block size 0 and no separation time, so a multi-frame send gets exactly one flow control.
    Responder ecu(0x7E0, 0x7E8, 0, 0, c.proto == PROTOCOL_CANFD);
    Bytes msg = counting(c.len);
    ASSERT_EQ(send_diag_command(conn, msg.data(), static_cast<uint32_t>(msg.size()), c.proto),
              static_cast<int>(c.len));
    // The responder answers on 0x7E8, so this holds only what the sender put on the bus.
    auto sent = frames_of(0x7E0);
    ASSERT_EQ(sent.size(), c.frames.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(sent[i].fd, c.frames[i].fd);
        EXPECT_EQ(sent[i].len, c.frames[i].data.size());
        // Compared as hex text so a mismatch prints readable bytes.
        EXPECT_EQ(canharness::hex(sent[i].data), canharness::hex(c.frames[i].data));
    }
}

// Fills classic_8's consecutive frame, 0x21 plus bytes 6 and 7, to eight bytes.
const Bytes pad5(5, 0xFF);
// A zero-length message still goes as one padded frame; the 20-byte FD single frame uses the
// escape 0x00 with the length in the next byte, 22 bytes padded to 24, while the last FD
// consecutive frame is padded to the full 64.
INSTANTIATE_TEST_SUITE_P(
    Frames, IsoTpSend,
    ::testing::Values(
        SendCase{"classic_7", PROTOCOL_CAN, 8, 7, {{false, cat({{0x07}, counting(7)})}}},
        SendCase{"classic_0", PROTOCOL_CAN, 8, 0, {{false, cat({{0x00}, Bytes(7, 0xFF)})}}},
        SendCase{"classic_8", PROTOCOL_CAN, 8, 8,
                 {{false, cat({{0x10, 0x08}, counting(6)})}, {false, cat({{0x21, 0x06, 0x07}, pad5})}}},
        SendCase{"fd_single_20", PROTOCOL_CANFD, 64, 20, {{true, cat({{0x00, 0x14}, counting(20), {0xFF, 0xFF}})}}},
        SendCase{"fd_multi_100", PROTOCOL_CANFD, 64, 100,
                 {{true, cat({{0x10, 0x64}, counting(62)})},
                  {true, cat({{0x21}, counting(38, 62), Bytes(25, 0xFF)})}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CanTest, BlockSizeAndStminAreHonoured) {
    auto cfg = make_config(0x7E0, 0x7E8);
    int conn = open(PROTOCOL_CAN, cfg);
    ASSERT_GE(conn, 0);
    Responder ecu(0x7E0, 0x7E8, 2, 0xF3, false);  // 300 microseconds between consecutive frames
    Bytes msg = counting(40);
    ASSERT_EQ(send_diag_command(conn, msg.data(), 40, PROTOCOL_CAN), 40);

    std::string kinds;
    std::vector<canharness::TraceFrame> seq;
    for (auto &f : canharness::read_trace()) {
        if (f.id != 0x7E0 && f.id != 0x7E8)
            continue;
        // Frames on 0x7E8 are the responder's flow controls; of the sender's, type 1 is the first
        // frame and the rest are consecutive frames.
        kinds += f.id == 0x7E8 ? "W" : (f.data[0] >> 4) == 1 ? "F" : "C";
        seq.push_back(f);
    }
    // First frame, then a flow-control wait after every second consecutive frame.
    EXPECT_EQ(kinds, "FWCCWCCWC");
    // Every consecutive frame, including the first after a flow control, must follow the frame
    // before it by at least 300 in the trace's us field.
    for (size_t i = 1; i < seq.size(); ++i) {
        if (kinds[i] == 'C') {
            EXPECT_GE(seq[i].us - seq[i - 1].us, 300u) << "frame " << i;
        }
    }
}

// No responder runs, so the first frame is never answered.
TEST_F(CanTest, FlowControlTimeOut) {
    auto cfg = make_config(0x7E0, 0x7E8);
    int conn = open(PROTOCOL_CAN, cfg);
    ASSERT_GE(conn, 0);
    Bytes msg = counting(20);
    // The library logs to stdout; capturing it lets the test find the time-out message.
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    int r = send_diag_command(conn, msg.data(), 20, PROTOCOL_CAN);
    auto waited = std::chrono::steady_clock::now() - start;
    std::string log = testing::internal::GetCapturedStdout();
    mark_log(log);
    EXPECT_EQ(r, -1);
    EXPECT_GE(waited, 1000ms);
    EXPECT_NE(log.find("Flow control not received"), std::string::npos) << log;
    EXPECT_EQ(frames_of(0x7E0).size(), 1u);  // the first frame only
}

// A first frame's 12-bit length holds at most 4095, so 4096 is refused before any frame goes out.
TEST_F(CanTest, MessagesAbove4095BytesAreRefused) {
    auto cfg = make_config(0x7E0, 0x7E8);
    int conn = open(PROTOCOL_CAN, cfg);
    ASSERT_GE(conn, 0);
    Bytes msg(4096, 0x11);
    EXPECT_EQ(send_diag_command(conn, msg.data(), 4096, PROTOCOL_CAN), -1);
    EXPECT_TRUE(frames_of(0x7E0).empty());
}

// req and resp are the configured IDs; wire is the ID expected in the trace.
struct IdCase {
    uint32_t req, resp, wire;
};
void PrintTo(const IdCase &c, std::ostream *os) { *os << std::hex << c.req << "/" << c.resp; }

class IsoTpIds : public CanTest, public ::testing::WithParamInterface<IdCase> {};

// IDs up to 0x7FF go out as standard frames and from 0x800 on as extended ones, e.g. 0x800 appears
// as 0x80000800 with CAN_EFF_FLAG; the receive filter holds the response ID without the flag,
// under the 29-bit mask.
TEST_P(IsoTpIds, ExtendedFromOx800AndFilterWithoutFlag) {
    auto cfg = make_config(GetParam().req, GetParam().resp);
    int conn = open(PROTOCOL_CAN, cfg);
    ASSERT_GE(conn, 0);
    Bytes msg{0x3E, 0x00};
    ASSERT_EQ(send_diag_command(conn, msg.data(), 2, PROTOCOL_CAN), 2);
    auto sent = frames_of(GetParam().wire);
    ASSERT_EQ(sent.size(), 1u);
    // Room for two filters, so a second one would show in len.
    can_filter f[2]{};
    socklen_t len = sizeof f;
    ASSERT_EQ(getsockopt(conn, SOL_CAN_RAW, CAN_RAW_FILTER, f, &len), 0);
    ASSERT_EQ(len, sizeof(can_filter));
    EXPECT_EQ(f[0].can_id, GetParam().resp);
    EXPECT_EQ(f[0].can_mask, CAN_EFF_MASK);
}

INSTANTIATE_TEST_SUITE_P(Ids, IsoTpIds,
                         ::testing::Values(IdCase{0x7FF, 0x7F7, 0x7FF}, IdCase{0x800, 0x808, 0x80000800},
                                           IdCase{0x18DA10F1, 0x18DAF110, 0x98DA10F1}),
                         [](const auto &info) {
                             char name[16];
                             snprintf(name, sizeof name, "req_%X", info.param.req);
                             return std::string(name);
                         });

// 0x00–0x7F are milliseconds and 0xF1–0xF9 hundreds of microseconds, e.g. 0x14 is 20000000 ns;
// 0x80, 0xF0 and 0xFA act as 0x7F, 127 ms, and are stored as 0x7F.
TEST(IsoTpStmin, DelaysByEncoding) {
    struct {
        uint8_t stmin, stored;
        long ns;
    } cases[] = {{0x00, 0x00, 0}, {0x14, 0x14, 20000000}, {0x7F, 0x7F, 127000000}, {0x80, 0x7F, 127000000},
                 {0xF1, 0xF1, 100000}, {0xF9, 0xF9, 900000}, {0xF0, 0x7F, 127000000}, {0xFA, 0x7F, 127000000}};
    for (auto &c : cases) {
        uint8_t stored = 0;
        timespec ts = isotp_stmin_delay(c.stmin, &stored);
        EXPECT_EQ(ts.tv_sec, 0) << int(c.stmin);
        EXPECT_EQ(ts.tv_nsec, c.ns) << int(c.stmin);
        EXPECT_EQ(stored, c.stored) << int(c.stmin);
    }
}

}  // namespace
