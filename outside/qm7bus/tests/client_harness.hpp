// A test client around one qm7bus_client record, in either running mode, that records every callback.
#pragma once

#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include "harness.hpp"

namespace qm7test {

enum class Mode { Threaded, Driven };
inline void PrintTo(Mode m, std::ostream *os) { *os << (m == Mode::Threaded ? "OwnThread" : "CallerDriven"); }

struct Got {
    std::string data;
    std::string from; // JSON of the source chain
    std::map<std::string, std::string> items;
    std::thread::id thread;
};

class TestClient {
  public:
    TestClient(const fs::path &pki, const std::string &name, Mode mode, const std::string &ca_dir = "ca")
        : id_(pki, name, ca_dir), mode_(mode) {
        rec.presence = 1;
        id_.apply(rec.identity);
        rec.release = on_release;
        rec.on_presence = on_presence;
        rec.on_status = on_status;
        rec.on_delivery = on_delivery;
        rec.on_message = on_message;
        rec.user_data = this;
        if (mode == Mode::Driven)
            rec.poll = on_poll;
    }
    ~TestClient() {
        if (started_) {
            if (released == 0) {
                qm7bus_stop_client(&rec);
                eventually([this] { return released > 0; });
            }
            // The release callback runs before the client's thread has freed its connection and dropped
            // its TLS state: wait for the thread, also after a test that stopped the client itself, so a
            // process ending right after never leaves it half done (the leak check would see it).
            qm7bus_fini_ll();
        }
        stop_driver();
    }

    int start(const std::string &url) {
        if (mode_ == Mode::Driven && !driver_.joinable()) {
            epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
            driving_ = true;
            driver_ = std::thread([this] { drive(); });
        }
        int rc = qm7bus_init_client(&rec, url.c_str());
        started_ = true;
        return rc;
    }
    bool wait_connected() { return eventually([this] { return connected.load(); }); }
    void stop_driver() {
        if (driver_.joinable()) {
            driving_ = false;
            driver_.join();
            close(epoll_fd_);
        }
    }

    // Sends text to a chain given as JSON; the record is freed on delivery.
    int send(const std::string &to_json, const std::string &text, void *custom = nullptr) {
        auto *m = new bus_message{};
        m->content_type = "application/json";
        if (qm7bus_json_to_address(to_json.c_str(), &m->destination) != 0) {
            delete m;
            return -100;
        }
        m->data = strdup(text.c_str());
        m->length = text.size() + 1;
        int rc = qm7bus_send_message(&rec, m, custom);
        if (rc != 0) {
            std::free(m->data);
            qm7bus_free_address(m->destination, 1);
            delete m;
        }
        return rc;
    }

    std::vector<Got> messages() {
        std::lock_guard lk(mu);
        return got;
    }
    size_t message_count() {
        std::lock_guard lk(mu);
        return got.size();
    }

    qm7bus_client rec{};
    std::mutex mu;
    std::vector<Got> got;
    std::vector<int> statuses;
    std::vector<std::pair<std::string, std::string>> presence;
    std::map<void *, int> deliveries; // custom -> number of delivery callbacks
    std::atomic<int> delivered_ok{0}, delivered_failed{0}, released{0};
    std::atomic<bool> connected{false};
    std::atomic<bool> paused{false}; // caller-driven: the caller stops running the client for a while
    std::atomic<bool> parked{false}; // caller-driven: the caller has seen `paused` and runs nothing now
    std::thread::id driver_thread;
    std::function<void(TestClient &)> on_release_hook;
    std::function<void(TestClient &)> on_message_hook; // called after a message is recorded

  private:
    static TestClient &self(qm7bus_client *c) { return *static_cast<TestClient *>(c->user_data); }

    static std::string json(const bus_address *c) {
        char *t = nullptr;
        if (qm7bus_address_to_json(c, &t) != 0)
            return "?";
        std::string s = t;
        std::free(t);
        return s;
    }
    static void on_release(qm7bus_client *c) {
        auto &s = self(c);
        s.connected = false;
        if (s.on_release_hook)
            s.on_release_hook(s);
        ++s.released; // last: once it is seen, the test may let the object go
    }
    static void on_presence(qm7bus_client *c, bus_address *conn, bus_address *disc) {
        auto &s = self(c);
        std::lock_guard lk(s.mu);
        s.presence.emplace_back(json(conn), json(disc));
    }
    static void on_status(qm7bus_client *c, int status) {
        auto &s = self(c);
        std::lock_guard lk(s.mu);
        s.statuses.push_back(status);
        if (status == QM7BUS_STATUS_RUNNING)
            s.connected = true;
        else if (status != QM7BUS_STATUS_START)
            s.connected = false;
    }
    static void on_delivery(qm7bus_client *c, bus_message *m, void *custom, int ok) {
        auto &s = self(c);
        std::free(m->data);
        qm7bus_free_address(m->destination, 1);
        delete m;
        {
            std::lock_guard lk(s.mu);
            ++s.deliveries[custom];
        }
        ++(ok ? s.delivered_ok : s.delivered_failed);
    }
    static void on_message(qm7bus_client *c, bus_message *m) {
        auto &s = self(c);
        Got g;
        g.data.assign(m->data, m->length);
        g.from = json(m->source);
        for (size_t i = 0; i < m->sender_data_count; ++i)
            g.items[m->sender_data[i].oid] =
                std::string(reinterpret_cast<const char *>(m->sender_data[i].value), m->sender_data[i].length);
        g.thread = std::this_thread::get_id();
        {
            std::lock_guard lk(s.mu);
            s.got.push_back(std::move(g));
        }
        if (s.on_message_hook)
            s.on_message_hook(s);
    }
    // The daemon's way: one epoll set, descriptors as the library asks.
    static int on_poll(qm7bus_client *c, int fd, int flags) {
        auto &s = self(c);
        if (flags & QM7BUS_POLL_REMOVE) {
            s.watched_.erase(fd);
            return epoll_ctl(s.epoll_fd_, EPOLL_CTL_DEL, fd, nullptr) == 0 || errno == ENOENT || errno == EBADF ? 0 : -1;
        }
        epoll_event ev{};
        ev.events = ((flags & 1) ? EPOLLIN : 0u) | ((flags & 2) ? EPOLLOUT : 0u);
        ev.data.fd = fd;
        int op = s.watched_.count(fd) ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        s.watched_.insert(fd);
        return epoll_ctl(s.epoll_fd_, op, fd, &ev);
    }
    void drive() {
        driver_thread = std::this_thread::get_id();
        int wish = 0;
        while (driving_) {
            if (paused) {
                parked = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            parked = false;
            epoll_event evs[8];
            int n = epoll_wait(epoll_fd_, evs, 8, wish < 0 || wish > 50 ? 50 : wish);
            for (int i = 0; i < n; ++i) {
                int flags = ((evs[i].events & EPOLLIN) ? 1 : 0) | ((evs[i].events & EPOLLOUT) ? 2 : 0) |
                            ((evs[i].events & (EPOLLERR | EPOLLHUP)) ? 4 : 0);
                qm7bus_flag_poll(&rec, evs[i].data.fd, flags);
            }
            wish = -1;
            qm7bus_run_client(&rec, &wish);
        }
    }

    Identity id_;
    Mode mode_;
    bool started_ = false;
    int epoll_fd_ = -1;
    std::atomic<bool> driving_{false};
    std::thread driver_;
    std::set<int> watched_;
};

// One PKI for a whole test program: broker, DM client, HMI, an update agent, an auth-permission member
// and a node of another CA.
inline const fs::path &shared_pki() {
    static TempDir dir;
    static bool made = [] {
        make_cert(dir.path(), "broker", {"--broker"});
        make_cert(dir.path(), "dm", {"--dm-client"});
        make_cert(dir.path(), "hmi", {"--group", "nodeagent-ui", "--group", "update-listener"});
        make_cert(dir.path(), "ua", {"--ua", "/ECU/A", "--group", "update-listener"});
        make_cert(dir.path(), "auth", {"--group", "auth-permission", "--pattern", "^/svc/"});
        make_cert(dir.path() / "other", "intruder", {"--dm-client", "--ca-name", "another CA"});
        return true;
    }();
    (void)made;
    return dir.path();
}

} // namespace qm7test
