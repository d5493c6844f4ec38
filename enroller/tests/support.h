// Shared fixtures of the enroller tests: a unit's home and data directories, the test PKI, the
// provisioning service stand-in and child processes with deadlines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace enrtest {

namespace fs = std::filesystem;

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::string &path, const std::string &text, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    chmod(path.c_str(), mode);
}

// Polls cond every 20 ms until it holds or the deadline passes.
inline bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A child process; killed when it goes away unless it was waited for.
struct Child {
    pid_t pid = -1;
    int status = -1;
    Child() = default;
    explicit Child(const std::vector<std::string> &argv, const std::string &out = "/dev/null",
                   const std::vector<std::string> &env = {}) {
        pid = fork();
        if (pid == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            for (const auto &e : env)
                putenv(const_cast<char *>(e.c_str()));
            std::vector<char *> args;
            for (const auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    // The exit status, or -1 when the process did not end in time (it is then killed).
    int wait(std::chrono::milliseconds limit) {
        bool done = wait_for(
            [this] {
                int st = 0;
                if (waitpid(pid, &st, WNOHANG) != pid)
                    return false;
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                pid = -1;
                return true;
            },
            limit);
        if (!done)
            stop();
        return done ? status : -1;
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~Child() { stop(); }
};

// The test PKI, made once per test program and removed at its end.
inline const std::string &pki_dir() {
    struct Pki {
        std::string dir = (fs::temp_directory_path() / ("enroller-pki-" + std::to_string(getpid()))).string();
        Pki() {
            std::string cmd = std::string(CLOUDSVC_MAKE_TEST_PKI) + " " + dir;
            if (std::system(cmd.c_str()) != 0)
                ADD_FAILURE() << "test PKI not made";
        }
        ~Pki() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    };
    static Pki pki;
    return pki.dir;
}

// A unit's home and data directories below a fresh temporary directory.
struct Unit {
    std::string root, home, data;
    explicit Unit(const std::string &name) {
        root = (fs::temp_directory_path() / ("enroller-" + name + "-" + std::to_string(getpid()))).string();
        fs::remove_all(root);
        home = root + "/home";
        data = root + "/data";
        fs::create_directories(home + "/etc/config");
        fs::create_directories(data);
        spit(home + "/etc/eolkeeper.json",
             "{ \"vehicle_status\": { \"sn\": \"\" },\n"
             "  \"dm_tree\": { \"work_dir\": \"$ORVIX_DATA_DIR/InVehicle-Certs/dm_tree\",\n"
             "    \"dm_tree_node\": { \"server_id\": \"lumivark\" }, \"production_url\": \"\" } }\n");
    }
    ~Unit() { fs::remove_all(root); }
    std::string certs() const { return data + "/misc/certs_server"; }
    // The settings file; extra lines are appended (a later line wins). No boot helper runs unless a
    // test starts one: the trigger is not waited for.
    void settings(const std::string &extra = "") const {
        spit(home + "/etc/config/enroller.conf",
             "check_host=localhost\nlocality=Stuttgart\nca_bundle=" + pki_dir() +
                 "/trust.pem\nretry_pause_ms=50\nhttp_timeout_s=5\ntrigger_wait_s=0\n" + extra,
             0600);
    }
    // Writes the tree files a provisioned unit has after the boot helper ran.
    void tree(const std::string &serial, const std::string &url) const {
        spit(data + "/InVehicle-Certs/dm_tree/DevInfo/DevId/value", "urn:vantrelli:device:" + serial + "\n");
        spit(data + "/InVehicle-Certs/dm_tree/DMAcc/Vantrelli/AppAddr/lumivark/Addr/value", url + "\n");
    }
};

} // namespace enrtest
