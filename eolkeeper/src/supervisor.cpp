// The application supervisor.
#include "supervisor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "basekit_log.h"
#include "bootcfg.h"
#include "procstop.h"
#include "sysutil.h"

namespace eolk {

namespace {

constexpr int kDefaultRetryWait = 10;
constexpr int kMinRestartGap = 1;  // seconds, also with a retry_wait of 0

// One supervised application: its program, argument text, child process, optional log pipe and log
// consumer.
struct AppEntry {
    std::string name;
    std::string path;  // <home>/bin/<name>
    std::string args;  // the argument text
    // Position of the application's key among all app_list keys, skipped keys included; it indexes
    // restarts_, which holds one count per entry of names_.
    size_t stat_index = 0;
    pid_t pid = -1;
    bool running = false;
    bool log_save = false;
    // Read and write ends of the pipe from the application's standard output and error into the
    // consumer; both stay -1 without a consumer.
    int pipe_fd[2] = {-1, -1};
    pid_t consumer = -1;
};

// A child the watch thread waits for.
struct Watched {
    pid_t pid;
    int pidfd;
};

// The start loop on run's thread starts each entry that is not running, then waits on cond_ until
// the watch thread reports an ended application through changed_, sleeps and starts again. The
// watch thread learns about new children through watched_ and a write to wake_fd_. mask_ holds one
// bit per running entry index.
class Supervisor {
  public:
    Supervisor(std::string home, std::string data, std::string config)
        : home_(std::move(home)), data_(std::move(data)), config_(std::move(config)) {}
    [[noreturn]] void run();

  private:
    bool load();
    void write_stats();
    pid_t start(AppEntry &e);    // with lock_ held
    void release(AppEntry &e);  // with lock_ held
    void watch_loop();
    void watch(pid_t pid);      // with lock_ held
    [[noreturn]] void fail();

    std::string home_, data_, config_;
    std::vector<std::string> names_;  // every key of app_list, for the statistics
    std::vector<int> restarts_;
    std::vector<AppEntry> entries_;
    // Bit i set while entries_[i] is running; kMaxApps of 32 keeps every index inside the 32 bits.
    std::atomic<uint32_t> mask_{0};
    int retry_wait_ = kDefaultRetryWait;
    std::mutex lock_;
    std::condition_variable cond_;
    bool changed_ = false;             // under lock_: an entry was released
    std::vector<Watched> watched_;     // under lock_
    int wake_fd_ = -1;                 // tells the watch thread about new children
};

// Child side of a fork: only async-signal-safe calls.
[[noreturn]] void exec_child(char *const *argv, int out_fd, int in_fd) {
    // Both standard output and standard error go to out_fd, so the consumer also gets the execv
    // failure text written below.
    if (out_fd >= 0) {
        if (dup2(out_fd, 1) < 0 || dup2(out_fd, 2) < 0)
            _exit(255);
    }
    if (in_fd >= 0 && dup2(in_fd, 0) < 0)
        _exit(255);
    // The pipe ends were made with O_CLOEXEC and close at exec, while the copies made by dup2 onto
    // 0, 1 and 2 do not carry the flag and survive it.
    execv(argv[0], argv);
    const char *err = strerror(errno);
    const char *parts[] = {"Failed to execv ", argv[0], ": ", err, "\n"};
    for (const char *p : parts) {
        ssize_t n = write(2, p, strlen(p));
        (void)n;
    }
    _exit(255);
}

// The pointers point into the strings of args, so args must outlive the result and must not be
// changed while it is in use.
std::vector<char *> c_argv(std::vector<std::string> &args) {
    std::vector<char *> v;
    for (auto &a : args)
        v.push_back(a.data());
    v.push_back(nullptr);
    return v;
}

}  // namespace

// For example "  a  b " gives {"a", "b"}; an empty or all-space text gives an empty list.
std::vector<std::string> split_args(const std::string &text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        if (i >= text.size())
            break;
        size_t end = text.find(' ', i);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(i, end - i));
        i = end;
    }
    return out;
}

// For program "/h/bin/app" and args "-v | logger -t x", app is {"/h/bin/app", "-v"} and consumer
// is {"logger", "-t", "x"}; "-v |" yields false because the consumer list is empty.
bool parse_app_command(const std::string &program, const std::string &args, AppCommand &out) {
    size_t bar = args.find('|');
    AppCommand c;
    // substr with npos takes the whole text when there is no bar.
    c.app = split_args(program + " " + args.substr(0, bar));
    if (c.app.empty())
        return false;
    if (bar != std::string::npos) {
        c.consumer = split_args(args.substr(bar + 1));
        if (c.consumer.empty())
            return false;
    }
    out = std::move(c);
    return true;
}

namespace {

bool Supervisor::load() {
    names_ = app_names(config_);
    if (names_.empty())
        end_process(255);
    // Records are reset to zero and written at once, so the statistics file lists every key before
    // any application starts.
    stop_applications(join_names(names_));
    restarts_.assign(names_.size(), 0);
    write_stats();
    json_ptr list;
    if (cfg_object(config_, {"app_list"}, list) != 0)
        return false;
    size_t index = 0;
    json_object_object_foreach(list.get(), key, val) {
        // Taken before any skip, so a disabled or missing application still uses up its slot in
        // the statistics.
        size_t stat_index = index++;
        // Keys that start with x or X are disabled entries.
        if (key[0] == 'x' || key[0] == 'X')
            continue;
        std::string path = join_path({home_, "bin", key});
        if (access(path.c_str(), X_OK) != 0) {
            dbglog(LOGGIT_ERR, "Can not find %s: %m\n", path.c_str());
            continue;
        }
        if (entries_.size() >= kMaxApps) {
            dbglog(LOGGIT_ERR, "Too many apps: %s is not started (at most %zu)\n", key, kMaxApps);
            continue;
        }
        AppEntry e;
        e.name = key;
        e.path = path;
        // A value that is not a string is run without arguments.
        e.args = json_object_is_type(val, json_type_string) ? json_object_get_string(val) : "";
        e.stat_index = stat_index;
        dbglog(LOGGIT_INFO, "app %zu: %s %s\n", entries_.size(), e.path.c_str(), e.args.c_str());
        entries_.push_back(std::move(e));
    }
    dbglog(LOGGIT_ERR, "tatal app num is %zu\n", entries_.size());
    if (entries_.empty()) {
        dbglog(LOGGIT_ERR, "There's no app to run!\n");
        end_process(255);
    }
    long long wait = 0;
    // Values outside 0 to 86400 seconds, or a missing key, keep the default of 10.
    if (cfg_int(config_, {"retry_wait"}, wait) == 0 && wait >= 0 && wait <= 86400)
        retry_wait_ = static_cast<int>(wait);
    return true;
}

// Writes a pretty-printed JSON array of {app_name, restart_count}, one object per entry of names_,
// through write_file_atomic with mode 0644; it is also called by the watch thread while it holds
// lock_.
void Supervisor::write_stats() {
    json_ptr arr(json_object_new_array());
    for (size_t i = 0; i < names_.size(); ++i) {
        json_object *o = json_object_new_object();
        json_object_object_add(o, "app_name", json_object_new_string(names_[i].c_str()));
        json_object_object_add(o, "restart_count", json_object_new_int(restarts_[i]));
        json_object_array_add(arr.get(), o);
    }
    std::string text = json_object_to_json_string_ext(arr.get(), JSON_C_TO_STRING_PRETTY);
    if (write_file_atomic(data_ + "/misc/hm_stats.json", text, 0644) != 0)
        dbglog(LOGGIT_ERR, "Failed to save %s/misc/hm_stats.json: %m\n", data_.c_str());
}

void Supervisor::watch(pid_t pid) {
    // A pidfd becomes readable when the child ends, which lets one poll wait on several children
    // at once.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        dbglog(LOGGIT_ERR, "Failed to wait pid=%d: %m\n", pid);
        return;
    }
    // On failure the pid is not added and no wake-up is sent.
    watched_.push_back({pid, fd});
    uint64_t one = 1;
    // Wakes the watch thread's poll so that it rebuilds its list with the new pidfd.
    ssize_t n = write(wake_fd_, &one, sizeof one);
    (void)n;
}

pid_t Supervisor::start(AppEntry &e) {
    AppCommand cmd;
    if (!parse_app_command(e.path, e.args, cmd)) {
        dbglog(LOGGIT_ERR, "Failed to create process argv\n");
        return -1;
    }
    dbglog(LOGGIT_INFO, "Run: %s %s\n", e.path.c_str(), e.args.c_str());
    if (!cmd.consumer.empty()) {
        e.log_save = true;
        // Pipe ends left over from an earlier run are closed first.
        if (e.pipe_fd[0] >= 0 || e.pipe_fd[1] >= 0) {
            dbglog(LOGGIT_ERR, "Invalid pipe_fd: %d, %d\n", e.pipe_fd[0], e.pipe_fd[1]);
            release(e);
        }
        if (pipe2(e.pipe_fd, O_CLOEXEC) != 0) {
            dbglog(LOGGIT_ERR, "Failed to pipe, %d: %s\n", errno, strerror(errno));
            return -1;
        }
    }
    auto app_argv = c_argv(cmd.app);
    pid_t pid = fork();
    if (pid < 0) {
        dbglog(LOGGIT_ERR, "Failed to fork pid, %d: %s\n", errno, strerror(errno));
        return -1;
    }
    // The child never returns from exec_child; with a consumer, its standard output and error are
    // the pipe's write end.
    if (pid == 0)
        exec_child(app_argv.data(), e.log_save ? e.pipe_fd[1] : -1, -1);
    dbglog(LOGGIT_INFO, "app %s pid is %d\n", e.name.c_str(), pid);
    // The application is watched before the consumer is forked.
    watch(pid);
    if (e.log_save) {
        auto cons_argv = c_argv(cmd.consumer);
        pid_t cpid = fork();
        if (cpid == 0)
            exec_child(cons_argv.data(), -1, e.pipe_fd[0]);
        // A failed consumer fork is only logged: the application's pid is still returned and the
        // application keeps running with its output going into the pipe.
        if (cpid < 0) {
            dbglog(LOGGIT_ERR, "Failed to fork pid, %d: %s\n", errno, strerror(errno));
        } else {
            e.consumer = cpid;
            watch(cpid);
        }
    }
    return pid;
}

// Called with lock_ held.
void Supervisor::release(AppEntry &e) {
    for (int &fd : e.pipe_fd) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    if (e.log_save && e.consumer > 0)
        kill(e.consumer, SIGKILL);
    e.consumer = -1;
    e.running = false;
    e.pid = -1;
    // The index comes from the entry's address, so e must be an element of entries_.
    size_t i = static_cast<size_t>(&e - entries_.data());
    if (i < 32)
        mask_.fetch_and(~(1u << i));
}

// Each pass copies watched_ under lock_ and polls the eventfd plus every pidfd without the lock,
// so start can add children meanwhile.
void Supervisor::watch_loop() {
    for (;;) {
        std::vector<struct pollfd> fds;
        std::vector<Watched> snapshot;
        {
            std::lock_guard<std::mutex> g(lock_);
            snapshot = watched_;
        }
        fds.push_back({wake_fd_, POLLIN, 0});
        for (const auto &w : snapshot)
            fds.push_back({w.pidfd, POLLIN, 0});
        if (mask_.load() == 0)
            dbglog(LOGGIT_WARN, "waiting for running app");
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno != EINTR)
                dbglog(LOGGIT_ERR, "Failed to wait pid=%d: %m\n", -1);
            continue;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            // The eventfd is non-blocking and one read sets its counter back to zero, so several
            // wake-ups are consumed at once.
            ssize_t n = read(wake_fd_, &v, sizeof v);
            (void)n;
        }
        for (size_t k = 1; k < fds.size(); ++k) {
            if (!(fds[k].revents & POLLIN))
                continue;
            // Index k in fds matches snapshot[k - 1] because the eventfd sits at index 0.
            const Watched w = snapshot[k - 1];
            int st = 0;
            pid_t r = waitpid(w.pid, &st, WNOHANG);
            if (r == 0)
                continue;
            // ECHILD, a child already reaped, is handled below like an ended one.
            if (r < 0 && errno != ECHILD) {
                dbglog(LOGGIT_ERR, "Failed to wait pid=%d: %m\n", w.pid);
                continue;
            }
            if (r > 0 && WIFEXITED(st))
                dbglog(LOGGIT_INFO, "pid=%d normally exited with %d\n", w.pid, WEXITSTATUS(st));
            else if (r > 0 && WIFSIGNALED(st))
                dbglog(LOGGIT_INFO, "pid=%d is killed by signal %d\n", w.pid, WTERMSIG(st));
            std::unique_lock<std::mutex> g(lock_);
            for (auto it = watched_.begin(); it != watched_.end(); ++it) {
                if (it->pid == w.pid) {
                    close(it->pidfd);
                    watched_.erase(it);
                    break;
                }
            }
            AppEntry *found = nullptr;
            // Only applications match; the end of a consumer, whose pid is in no entry's pid, is
            // logged below and nothing is restarted.
            for (auto &e : entries_) {
                if (e.running && e.pid == w.pid)
                    found = &e;
            }
            if (!found) {
                dbglog(LOGGIT_INFO, "Failed to find app index by pid %d\n", w.pid);
                continue;
            }
            dbglog(LOGGIT_INFO, "need to restart: %s\n", found->name.c_str());
            // The count and file are updated before release, while lock_ is still held.
            restarts_[found->stat_index]++;
            write_stats();
            release(*found);
            // changed_ is set under lock_, which keeps the start loop's predicate wait from
            // missing the notification.
            changed_ = true;
            g.unlock();
            cond_.notify_one();
        }
    }
}

// Releases every entry, which also kills their consumers, and ends the process with status 1.
void Supervisor::fail() {
    dbglog(LOGGIT_ERR, "Failed to wait app running status\n");
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto &e : entries_)
            release(e);
    }
    end_process(1);
}

void Supervisor::run() {
    load();
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        dbglog(LOGGIT_ERR, "Failed to create watch thread, ret=%d\n", errno);
        dbglog(LOGGIT_ERR, "Failed to create log thread, ret=%d\n", errno);
        fail();
    }
    try {
        // The thread gets this; the supervisor is never deleted, so the pointer stays valid for
        // the thread's life.
        std::thread([this] { watch_loop(); }).detach();
    } catch (const std::exception &) {
        dbglog(LOGGIT_ERR, "Failed to create watch thread, ret=%d\n", -1);
        dbglog(LOGGIT_ERR, "Failed to create log thread, ret=%d\n", -1);
        fail();
    }
    for (;;) {
        for (size_t i = 0; i < entries_.size(); ++i) {
            AppEntry &e = entries_[i];
            if (e.running) {
                dbglog(LOGGIT_DBG, "proc %zu is ON\n", i);
                continue;
            }
            dbglog(LOGGIT_INFO, "start app %zu: %s\n", i, e.name.c_str());
            // lock_ is held across start so that watch's update of watched_ and the watch thread's
            // release see consistent entries.
            std::unique_lock<std::mutex> g(lock_);
            pid_t pid = start(e);
            if (pid > 0) {
                e.pid = pid;
                e.running = true;
                if (i < 32)
                    mask_.fetch_or(1u << i);
                dbglog(LOGGIT_INFO, "app=%s, pid=%d, pipe_fd=%d, log.save=%d", e.name.c_str(), pid, e.pipe_fd[0],
                       e.log_save ? 1 : 0);
            } else {
                dbglog(LOGGIT_ERR, "Failed to start process: %s\n", e.name.c_str());
                release(e);
            }
            g.unlock();
            dbglog(LOGGIT_INFO, "start app %s done\n", e.name.c_str());
        }
        uint32_t mask = mask_.load();
        dbglog(LOGGIT_INFO, "apps_stat=0x%x\n", mask);
        // With no application running there is nothing to wait for, so the loop only sleeps and
        // tries every entry again.
        if (mask != 0) {
            std::unique_lock<std::mutex> g(lock_);
            // The predicate covers a notification sent before the wait began and spurious wakeups.
            cond_.wait(g, [this] { return changed_; });
            changed_ = false;
            g.unlock();
            dbglog(LOGGIT_INFO, "delay %d seconds to restart app\n", retry_wait_);
        } else {
            dbglog(LOGGIT_ERR, "No app is running, need to check env!\n");
        }
        // A crashing app is not restarted faster than once a second, whatever retry_wait says.
        sleep(static_cast<unsigned>(std::max(retry_wait_, kMinRestartGap)));
    }
}

}  // namespace

// Each call allocates a supervisor that is never freed; run does not return.
void run_supervisor(const std::string &home, const std::string &data, const std::string &config) {
    // The supervisor lives as long as the process.
    auto *s = new Supervisor(home, data, config);
    s->run();
}

}  // namespace eolk
