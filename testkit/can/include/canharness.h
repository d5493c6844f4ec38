// Helpers for tests that run under can-netns: the hub's control socket and trace, raw CAN sockets,
// interface up/down, and child processes (ecusim) with deadlines.
#ifndef CANHARNESS_H
#define CANHARNESS_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace canharness {

// True when the process runs under can-netns (the hub is reachable).
bool available();

// Sends one command to the hub's control socket ("drop 7E8", "delay 7E8 2000", "sync", ...) and
// returns its answer ("ok ..." or "error: ...").
std::string hub_command(const std::string &command);

struct TraceFrame {
    uint64_t us = 0;
    std::string iface, sender;
    uint32_t id = 0;  // with CAN_EFF_FLAG for extended frames
    bool fd = false;
    unsigned len = 0;
    std::vector<uint8_t> data;
    std::string mark;  // " ! dropped", ...
};

// Flushes the hub's trace and parses its frame lines (comments left out).
std::vector<TraceFrame> read_trace();
// The trace's text as it stands after a flush.
std::string trace_text();
std::string hex(const std::vector<uint8_t> &bytes);

// A raw CAN socket through the preload library, for the test's side of the bus.
class RawCan {
  public:
    // Binds to ifname; filter_id 0 receives everything.
    explicit RawCan(const std::string &ifname, uint32_t filter_id = 0, bool fd = false);
    ~RawCan();
    RawCan(const RawCan &) = delete;
    RawCan &operator=(const RawCan &) = delete;
    int fd() const { return fd_; }
    // Sends one frame (classic when data has at most 8 bytes and fd is false): 0 or -errno.
    int send(uint32_t id, const std::vector<uint8_t> &data, bool fd = false);
    // One frame within the time-out, or none.
    std::optional<TraceFrame> recv(std::chrono::milliseconds timeout);

  private:
    int fd_ = -1;
};

// Sets an interface up or down through the kernel (SIOCSIFFLAGS): 0 or -errno.
int set_link(const std::string &ifname, bool up);
// Runs ip(8) with args, without the preload library: its exit status.
int run_ip(const std::vector<std::string> &args);

// A child process whose standard output is kept in a file; terminated (SIGTERM) on destruction.
class Child {
  public:
    Child(const std::vector<std::string> &argv, const std::string &stdout_path);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    pid_t pid() const { return pid_; }
    // Waits for a file to appear: true when it did within the time-out.
    static bool wait_for_file(const std::string &path, std::chrono::milliseconds timeout);
    // SIGTERM, then waits (SIGKILL after the time-out): the exit status, or -1.
    int stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

  private:
    pid_t pid_ = -1;
};

// The test's own temporary directory under can-netns (CAN_TEST_DIR).
std::string test_dir();

}  // namespace canharness

#endif
