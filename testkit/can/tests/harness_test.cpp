// The preload library and the hub: raw CAN socket semantics as applications see them.
#include "canharness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <functional>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using canharness::RawCan;

namespace {

// Fixture for every test here: a test is skipped when the harness is not available, but fails when
// CAN_TRACE_DIR is set.
class Harness : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!canharness::available()) {
            // CTest always starts CAN tests under can-netns: there a missing harness is a fault.
            if (getenv("CAN_TRACE_DIR"))
                FAIL() << "started by CTest, but the CAN harness is missing";
            GTEST_SKIP() << "runs under can-netns";
        }
    }
};

// Writes exactly `size` bytes of a zeroed frame with the given identifier and length. It returns 0
// when the whole write went through and errno otherwise, so tests compare with the expected errno
// directly. `size` alone decides whether the kernel sees a classic or an FD frame, because the
// buffer is always a canfd_frame.
int write_frame(int fd, size_t size, uint8_t len, uint32_t id = 0x123) {
    canfd_frame f{};
    f.can_id = id;
    f.len = len;
    return write(fd, &f, size) == static_cast<ssize_t>(size) ? 0 : errno;
}

// Each case pairs a socket mode with a write size and length. For example, a classic socket takes
// only CAN_MTU bytes with length up to 8. An FD socket takes CANFD_MTU with length up to 64, and
// still takes classic CAN_MTU writes. A size one byte short fails in either mode.
TEST_F(Harness, WritesTakeOnlyWholeFramesOfTheSocketsKind) {
    RawCan can("can0");
    struct {
        size_t size;
        bool fd_on;
        uint8_t len;
        int err;
    } cases[] = {{CAN_MTU, false, 8, 0},         {CAN_MTU - 1, false, 8, EINVAL}, {CANFD_MTU, false, 8, EINVAL},
                 {CAN_MTU, false, 9, EINVAL},    {CANFD_MTU, true, 64, 0},        {CANFD_MTU, true, 65, EINVAL},
                 {CAN_MTU, true, 8, 0},          {CANFD_MTU - 1, true, 8, EINVAL}};
    for (auto &c : cases) {
        // The FD option is set again for every case, so a case never depends on the mode the case
        // before it left behind.
        int on = c.fd_on;
        ASSERT_EQ(setsockopt(can.fd(), SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on), 0);
        EXPECT_EQ(write_frame(can.fd(), c.size, c.len), c.err) << c.size << " bytes, length " << int(c.len);
    }
}

// One frame goes out on can0, and the tests check which other sockets get it. The filtered socket
// gets only the 0x123 frames, the classic one gets every classic frame, and the FD socket also
// gets the FD frame. The sockets on can1 and the sender itself get nothing.
TEST_F(Harness, FramesGoToOtherMatchingSocketsOfTheInterface) {
    // A second interface is needed so that a socket bound elsewhere can prove it gets none of
    // can0's traffic.
    ASSERT_EQ(canharness::run_ip({"link", "add", "can1", "type", "veth", "peer", "name", "can1p"}), 0);
    ASSERT_EQ(canharness::set_link("can1", true), 0);
    RawCan sender("can0", 0, true);
    RawCan filtered("can0", 0x123);
    RawCan classic("can0");
    RawCan fd("can0", 0, true);
    RawCan elsewhere("can1");

    ASSERT_EQ(sender.send(0x123, {1, 2}), 0);
    ASSERT_EQ(sender.send(0x124, {3}), 0);
    ASSERT_EQ(sender.send(0x123 | CAN_EFF_FLAG, {4}), 0);  // the filter's mask leaves the format flag out
    ASSERT_EQ(sender.send(0x123, std::vector<uint8_t>(12, 5), true), 0);

    // Drains a socket until 100 ms pass without a frame. It builds a string of each frame's first
    // data byte in hex, plus "f" for FD frames; for example, "01 03 04 05f ".
    auto ids = [](RawCan &s) {
        std::string out;
        while (auto f = s.recv(100ms))
            out += canharness::hex({static_cast<uint8_t>(f->data[0])}) + (f->fd ? "f " : " ");
        return out;
    };
    EXPECT_EQ(ids(filtered), "01 04 ");
    EXPECT_EQ(ids(classic), "01 03 04 ");
    EXPECT_EQ(ids(fd), "01 03 04 05f ");
    EXPECT_EQ(ids(elsewhere), "");
    EXPECT_EQ(ids(sender), "");  // never back to the sender
}

// Each filter as the kernel applies it, against standard, extended and remote frames of one identifier.
TEST_F(Harness, FiltersFollowTheKernelsRules) {
    // Each filter is tried against four frames sent in this order: 0x123, 0x124, extended 0x123
    // and remote 0x123. The expected string lists the identifiers printed with %X, flag bits
    // included, so 80000123 is the extended frame and 40000123 the remote one.
    struct {
        const char *name;
        can_filter filter;
        const char *received;
    } cases[] = {
        {"11-bit mask: every format passes", {0x123, CAN_SFF_MASK}, "123 80000123 40000123 "},
        {"exact standard data frame", {0x123, CAN_SFF_MASK | CAN_EFF_FLAG | CAN_RTR_FLAG}, "123 "},
        {"inverted", {0x123 | CAN_INV_FILTER, CAN_SFF_MASK}, "124 "},
        {"error flag in the mask: an error-frame filter", {0x123, 0xFFFFFFFF}, ""},
        {"mask 0: everything", {0, 0}, "123 124 80000123 40000123 "},
    };
    RawCan sender("can0");
    for (auto &c : cases) {
        // Each case gets a new receiver, which is closed at the end of the iteration, so frames
        // meant for one filter cannot reach the next case.
        RawCan receiver("can0");
        ASSERT_EQ(setsockopt(receiver.fd(), SOL_CAN_RAW, CAN_RAW_FILTER, &c.filter, sizeof c.filter), 0);
        for (uint32_t id : {0x123u, 0x124u, 0x123u | CAN_EFF_FLAG, 0x123u | CAN_RTR_FLAG})
            ASSERT_EQ(sender.send(id, {1}), 0);
        std::string got;
        // Collects frames until 100 ms pass without one; a filter that lets nothing through gives
        // an empty string.
        while (auto f = receiver.recv(100ms)) {
            char id[16];
            snprintf(id, sizeof id, "%X ", f->id);
            got += id;
        }
        EXPECT_EQ(got, c.received) << c.name;
    }
}

// Sets a two-filter list and two flags on one socket, reads them back, and then checks how bad
// option lengths and an unknown option are refused.
TEST_F(Harness, OptionsAreKeptPerSocket) {
    RawCan can("can0");
    can_filter filters[2] = {{0x7E8, CAN_SFF_MASK}, {0x18DAF110, CAN_EFF_MASK}};
    ASSERT_EQ(setsockopt(can.fd(), SOL_CAN_RAW, CAN_RAW_FILTER, filters, sizeof filters), 0);
    int on = 1, off = 0;
    ASSERT_EQ(setsockopt(can.fd(), SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &on, sizeof on), 0);
    ASSERT_EQ(setsockopt(can.fd(), SOL_CAN_RAW, CAN_RAW_LOOPBACK, &off, sizeof off), 0);

    can_filter back[2]{};
    // There is room for only one filter, so the first read fails with ERANGE and reports the size
    // needed in len. The second read reuses that len and succeeds.
    socklen_t len = sizeof(can_filter);
    EXPECT_EQ(getsockopt(can.fd(), SOL_CAN_RAW, CAN_RAW_FILTER, back, &len), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(len, sizeof filters);
    ASSERT_EQ(getsockopt(can.fd(), SOL_CAN_RAW, CAN_RAW_FILTER, back, &len), 0);
    EXPECT_EQ(memcmp(back, filters, sizeof filters), 0);
    int v = -1;
    len = sizeof v;
    ASSERT_EQ(getsockopt(can.fd(), SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &v, &len), 0);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(getsockopt(can.fd(), SOL_CAN_RAW, CAN_RAW_LOOPBACK, &v, &len), 0);
    EXPECT_EQ(v, 0);
    // FD frames were never enabled on this socket, so the default 0 comes back; len is still
    // sizeof v from the earlier reads.
    ASSERT_EQ(getsockopt(can.fd(), SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &v, &len), 0);
    EXPECT_EQ(v, 0);

    // Five bytes is not a whole number of can_filter entries, so the filter list is refused with
    // EINVAL.
    EXPECT_EQ(setsockopt(can.fd(), SOL_CAN_RAW, CAN_RAW_FILTER, filters, 5), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(setsockopt(can.fd(), SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(setsockopt(can.fd(), SOL_CAN_RAW, 99, &on, sizeof on), -1);
    EXPECT_EQ(errno, ENOPROTOOPT);
}

// With loopback off on the sender, another socket on the same interface in this process receives
// nothing within 100 ms.
TEST_F(Harness, LoopbackOffHidesFramesFromTheSameProcess) {
    RawCan sender("can0");
    RawCan neighbour("can0");
    int off = 0;
    ASSERT_EQ(setsockopt(sender.fd(), SOL_CAN_RAW, CAN_RAW_LOOPBACK, &off, sizeof off), 0);
    ASSERT_EQ(sender.send(0x100, {1}), 0);
    EXPECT_FALSE(neighbour.recv(100ms));
}

// Write errors follow the link state: 0 while up, ENETDOWN while down, ENODEV once deleted. After
// that, an unbound socket and bad bind addresses are checked.
TEST_F(Harness, InterfaceStateReachesWrites) {
    ASSERT_EQ(canharness::run_ip({"link", "add", "can2", "type", "veth", "peer", "name", "can2p"}), 0);
    ASSERT_EQ(canharness::set_link("can2", true), 0);
    RawCan can("can2");
    EXPECT_EQ(write_frame(can.fd(), CAN_MTU, 1), 0);
    ASSERT_EQ(canharness::set_link("can2", false), 0);
    EXPECT_EQ(write_frame(can.fd(), CAN_MTU, 1), ENETDOWN);
    ASSERT_EQ(canharness::run_ip({"link", "del", "can2"}), 0);
    EXPECT_EQ(write_frame(can.fd(), CAN_MTU, 1), ENODEV);

    // Opened directly rather than through RawCan, so that it stays unbound for the ENXIO check.
    int s = socket(PF_CAN, SOCK_RAW, CAN_RAW);
    ASSERT_GE(s, 0);
    EXPECT_EQ(write_frame(s, CAN_MTU, 1), ENXIO);  // not bound
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = 9999;
    // No interface has index 9999, so the bind fails with ENODEV.
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), -1);
    EXPECT_EQ(errno, ENODEV);
    // The ifindex is now a real one, so the EINVAL can only come from the wrong address family.
    addr.can_family = AF_INET;
    addr.can_ifindex = static_cast<int>(if_nametoindex("can0"));
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), -1);
    EXPECT_EQ(errno, EINVAL);
    close(s);
}

// Writes keep the interface's state between link changes; every change, made in this process or by
// another one, must reach the very next write, also in a forked child.
TEST_F(Harness, EveryLinkChangeReachesTheNextWrite) {
    // Each step changes the link in some way, then checks three writes on can3 against the
    // expected errno and one write on can0 that must succeed. "still down" checks that a state
    // holds with no change at all. "another interface down" takes only the veth peer down, which
    // must not affect can3.
    ASSERT_EQ(canharness::run_ip({"link", "add", "can3", "type", "veth", "peer", "name", "can3p"}), 0);
    ASSERT_EQ(canharness::set_link("can3", true), 0);
    RawCan can("can3");
    RawCan other("can0");
    // Changes can3's state through the ip tool and reports true when it exited with 0.
    auto ip_link = [](const char *state) { return canharness::run_ip({"link", "set", "can3", state}) == 0; };
    struct {
        const char *what;
        std::function<bool()> change;
        int err;
    } steps[] = {
        {"up", [] { return true; }, 0},
        {"down by ioctl", [] { return canharness::set_link("can3", false) == 0; }, ENETDOWN},
        {"up by ioctl", [] { return canharness::set_link("can3", true) == 0; }, 0},
        {"down by ip", [&] { return ip_link("down"); }, ENETDOWN},
        {"still down", [] { return true; }, ENETDOWN},
        {"up by ip", [&] { return ip_link("up"); }, 0},
        {"another interface down", [] { return canharness::set_link("can3p", false) == 0; }, 0},
        {"down again", [] { return canharness::set_link("can3", false) == 0; }, ENETDOWN},
    };
    for (auto &step : steps) {
        ASSERT_TRUE(step.change()) << step.what;
        // Three writes per step, so a state remembered after the first write must still be right
        // for the ones that follow.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(write_frame(can.fd(), CAN_MTU, 1), step.err) << step.what << ", write " << i;
        EXPECT_EQ(write_frame(other.fd(), CAN_MTU, 1), 0) << step.what << ": can0 is untouched";
    }

    // The child inherits the parent's cached state but must see changes made after the fork.
    ASSERT_EQ(canharness::set_link("can3", true), 0);
    // The parent writes once while the link is up, so the child starts with an up state from
    // before the fork.
    ASSERT_EQ(write_frame(can.fd(), CAN_MTU, 1), 0);
    // The two pipes set the order of steps. The child writes and reports the result on `ready`,
    // then waits on `go`. The parent takes the link down and only then writes to `go`. The child's
    // next write must fail with ENETDOWN.
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The first write's result is sent as the byte 1 for success or 0 for failure.
        char c = static_cast<char>(write_frame(can.fd(), CAN_MTU, 1) == 0);
        bool ok = write(ready[1], &c, 1) == 1 && read(go[0], &c, 1) == 1;
        int after = write_frame(can.fd(), CAN_MTU, 1);
        // _exit ends the child without running exit handlers. The status is 0 only when the
        // handshake worked and the write after the change failed with ENETDOWN.
        _exit(ok && after == ENETDOWN ? 0 : 1);
    }
    char before = 0;
    ASSERT_EQ(read(ready[0], &before, 1), 1);
    EXPECT_EQ(before, 1) << "the child's first write";
    ASSERT_EQ(canharness::set_link("can3", false), 0);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The change made by the parent also reaches the parent's own next write.
    EXPECT_EQ(write_frame(can.fd(), CAN_MTU, 1), ENETDOWN);
    for (int fd : {go[0], go[1], ready[0], ready[1]})
        close(fd);

    ASSERT_EQ(canharness::run_ip({"link", "del", "can3"}), 0);
    EXPECT_EQ(write_frame(can.fd(), CAN_MTU, 1), ENODEV);
}

// The hub reads and delivers frames in batches: a long burst, from two writers at once, arrives
// whole and, per writer, in order; the trace has every frame.
TEST_F(Harness, BurstsArriveWholeAndInOrder) {
    // Each of the two writers sends 1500 frames, so 3000 in all.
    constexpr int kFrames = 1500;  // several batches
    RawCan a("can0", 0, true);
    RawCan b("can0");
    RawCan rx("can0", 0, true);
    // Each frame carries its index in the first two data bytes, big-endian; for example, i = 300
    // gives 0x01 0x2C. FD frames have 64 data bytes and classic ones 8. The burst stops at the
    // first failed send.
    auto burst = [](RawCan &can, uint32_t id, bool fd) {
        for (int i = 0; i < kFrames; ++i) {
            std::vector<uint8_t> data(fd ? 64 : 8, 0);
            data[0] = static_cast<uint8_t>(i >> 8);
            data[1] = static_cast<uint8_t>(i & 0xFF);
            if (can.send(id, data, fd) != 0)
                return false;
        }
        return true;
    };
    bool sent_b = false;
    // Writer b sends classic 0x200 frames on its own thread while writer a sends FD 0x100 frames,
    // so the two bursts interleave.
    std::thread tb([&] { sent_b = burst(b, 0x200, false); });
    bool sent_a = burst(a, 0x100, true);
    tb.join();
    ASSERT_TRUE(sent_a && sent_b);

    int next_a = 0, next_b = 0;
    // Each writer has its own expected counter, so order is checked per writer while frames from
    // the two writers may come in any mix. A gap of 2 s without a frame fails the test.
    while (next_a + next_b < 2 * kFrames) {
        auto f = rx.recv(2000ms);
        ASSERT_TRUE(f) << "after " << next_a << " + " << next_b << " frames";
        int n = f->data[0] << 8 | f->data[1];
        if (f->id == 0x100) {
            ASSERT_TRUE(f->fd);
            ASSERT_EQ(n, next_a++);
        } else {
            ASSERT_EQ(f->id, 0x200u);
            ASSERT_EQ(n, next_b++);
        }
    }
    // After all 3000 frames, nothing more may arrive.
    EXPECT_FALSE(rx.recv(50ms));
    // The hub's own count must match exactly, with nothing dropped and no overflow.
    EXPECT_EQ(canharness::hub_command("stats"), "ok frames 3000 dropped 0 overflows 0");
    EXPECT_EQ(canharness::read_trace().size(), 2u * kFrames);
}

// One thread writing on two sockets in turn: the bus carries the frames in the order they were
// written, as the kernel delivers them.
TEST_F(Harness, FramesOfSeveralSocketsKeepTheirWriteOrder) {
    // Even-numbered frames go through a and odd ones through b, all with identifier 0x300. The
    // receiver must see 0 to 599 in order, so the order holds across sockets, not just within one.
    constexpr int kFrames = 600;
    RawCan a("can0"), b("can0"), rx("can0");
    for (int i = 0; i < kFrames; ++i)
        ASSERT_EQ((i % 2 ? b : a).send(0x300, {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}), 0);
    for (int i = 0; i < kFrames; ++i) {
        auto f = rx.recv(2000ms);
        ASSERT_TRUE(f) << "frame " << i;
        ASSERT_EQ(f->data[0] << 8 | f->data[1], i);
    }
}

TEST_F(Harness, WithoutAHubTheFamilyIsNotSupported) {
    // Keeps the hub address so that it can be restored for the tests that follow.
    std::string saved = getenv("CANHUB_SOCKET");
    unsetenv("CANHUB_SOCKET");
    // errno is cleared so that the check below sees the value set by this socket() call.
    errno = 0;
    EXPECT_EQ(socket(PF_CAN, SOCK_RAW, CAN_RAW), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    setenv("CANHUB_SOCKET", saved.c_str(), 1);
}

// Faults are set per identifier with hub commands, and an unknown command answers with a reply
// starting with "error:". As the expected results show, the first frame is dropped and the second
// has its byte 1 turned from 0x22 into 0xDD. The third, sent after the delay is set, arrives
// unchanged but at least 50 ms late. The trace records all three frames with their marks, the
// dropped one included.
TEST_F(Harness, FaultsDropDelayAndCorrupt) {
    RawCan tester("can0");
    RawCan ecu("can0", 0x7E8);
    EXPECT_EQ(canharness::hub_command("drop 7E8"), "ok");
    EXPECT_EQ(canharness::hub_command("corrupt 7E8 1 FF"), "ok");
    // rfind at position 0 checks only whether the reply begins with "error:".
    EXPECT_EQ(canharness::hub_command("explode 7E8").rfind("error:", 0), 0u);

    ASSERT_EQ(tester.send(0x7E8, {0x01, 0x11}), 0);  // dropped
    ASSERT_EQ(tester.send(0x7E8, {0x01, 0x22}), 0);  // corrupted
    auto f = ecu.recv(1000ms);
    ASSERT_TRUE(f);
    EXPECT_EQ(canharness::hex(f->data), "01 DD");
    // The delay is given in microseconds, as the trace mark "delayed 50000us" shows; 50000 is 50
    // ms.
    EXPECT_EQ(canharness::hub_command("delay 7E8 50000"), "ok");
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(tester.send(0x7E8, {0x01, 0x33}), 0);  // delayed
    f = ecu.recv(2000ms);
    ASSERT_TRUE(f);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(canharness::hex(f->data), "01 33");

    auto trace = canharness::read_trace();
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0].mark, " ! dropped");
    EXPECT_EQ(trace[1].mark, " ! corrupted");
    EXPECT_EQ(trace[2].mark, " ! delayed 50000us");
}

// A frame sent on a makes epoll report b's descriptor as readable within 1 s. A classic read then
// returns CAN_MTU bytes with the sender's identifier.
TEST_F(Harness, EpollSeesFramesOnTheRealDescriptor) {
    RawCan a("can0");
    RawCan b("can0");
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = b.fd();
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, b.fd(), &ev), 0);
    ASSERT_EQ(a.send(0x55, {9}), 0);
    epoll_event out{};
    EXPECT_EQ(epoll_wait(ep, &out, 1, 1000), 1);
    can_frame f{};
    EXPECT_EQ(read(b.fd(), &f, sizeof f), static_cast<ssize_t>(CAN_MTU));
    EXPECT_EQ(f.can_id, 0x55u);
    close(ep);
}

}  // namespace
