// A copy of sleep running under a chosen name (its process name is the file name, cut to 15
// characters), killed when the object goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support.h"

namespace platform_test {

class Sleeper {
public:
    Sleeper(const TempDir &dir, const std::string &name) {
        std::filesystem::path exe = dir.path / name;
        if (!std::filesystem::exists(exe)) std::filesystem::copy_file("/bin/sleep", exe);
        forked_ = std::chrono::steady_clock::now();
        pid_ = fork();
        if (pid_ == 0) {
            execl(exe.c_str(), exe.c_str(), "60", static_cast<char *>(nullptr));
            _exit(127);
        }
        // Awaits the exec: until then the child still carries the test's own name.
        const std::string want = name.substr(0, 15) + "\n";
        const std::string comm = "/proc/" + std::to_string(pid_) + "/comm";
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);  // only ends a hang
        while (read_file(comm) != want && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        started_ = std::chrono::steady_clock::now();
    }
    ~Sleeper() { stop(); }
    // Ends the process and reaps it (once).
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    Sleeper(const Sleeper &) = delete;
    Sleeper &operator=(const Sleeper &) = delete;
    int pid() const { return pid_; }
    std::chrono::steady_clock::time_point started() const { return started_; }
    // Just before the process was made (its start, as the kernel counts it, lies between the two).
    std::chrono::steady_clock::time_point forked() const { return forked_; }

private:
    int pid_;
    std::chrono::steady_clock::time_point forked_, started_;
};

}  // namespace platform_test
