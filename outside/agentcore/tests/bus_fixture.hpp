// A broker on a thread of the test, test identities, and bus peers that record what they receive.
#pragma once

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker.hpp"
#include "qm7bus.h"

namespace agentcore_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Polls pred every 2 ms until it holds or the limit (60 s by default) passes. Used where no
// condition variable signals the change, such as a file appearing.
inline bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The text at a JSON pointer ("/body/package/status") of a message; "<null>" for null, "" when absent.
inline std::string at(const std::string &message, const char *pointer) {
    // Parses the message on each call. Unparsable text or an absent pointer gives "", a JSON null
    // gives "<null>", a string gives its raw text, and anything else gives plain JSON, e.g. true →
    // "true", 40 → "40".
    json_object *obj = json_tokener_parse(message.c_str());
    json_object *v = nullptr;
    std::string out;
    if (obj && json_pointer_get(obj, pointer, &v) == 0)
        out = !v ? "<null>" : json_object_is_type(v, json_type_string) ? json_object_get_string(v)
                                                                         : json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
    json_object_put(obj);
    return out;
}

// A test PKI made once per program: broker, DM client, the agent (two update-agent paths), a member of
// "update-listener".
class Pki {
  public:
    static const fs::path &dir() {
        // A function-local static: made on the first dir() call and removed by its destructor at
        // program exit.
        static Pki pki;
        return pki.dir_;
    }

  private:
    Pki() {
        std::string tmpl = (fs::temp_directory_path() / "agentcore-test-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, which is why the writable tmpl.data() is passed.
        dir_ = mkdtemp(tmpl.data());
        make("broker", "--broker");
        make("dm", "--dm-client");
        // The agent's identity names both update-agent paths the tests register. Any other path is
        // logged as unnamed.
        make("agent", "--ua /ECU/T --ua /ECU/NOINST");
        make("listener", "--group update-listener");
    }
    ~Pki() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void make(const std::string &name, const std::string &args) {
        std::string cmd = std::string(MAKE_BUS_CERT) + " '" + dir_.string() + "' " + name + " " + args + " >/dev/null";
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("make-bus-cert failed: " + cmd);
    }
    fs::path dir_;
};

class BrokerThread {
  public:
    BrokerThread() {
        qm7::BrokerOptions o;
        o.cert = (Pki::dir() / "broker" / "cert.pem").string();
        o.key = (Pki::dir() / "broker" / "private.pem").string();
        o.ca = (Pki::dir() / "ca" / "ca.pem").string();
        // Port 0 lets the system choose a free port, which url() then reads from the broker.
        o.listen = "127.0.0.1:0";
        o.verbose = false;
        broker_ = std::make_unique<qm7::Broker>(o);
        std::string why;
        if (!broker_->start(&why))
            throw std::runtime_error("broker: " + why);
        thread_ = std::thread([this] { broker_->run(); });
    }
    // stop() makes run() return, so the join cannot hang.
    ~BrokerThread() {
        broker_->stop();
        thread_.join();
    }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(broker_->port()); }

  private:
    std::unique_ptr<qm7::Broker> broker_;
    std::thread thread_;
};

// One bus peer with the identity `name` of the PKI, on a thread of the bus library.
class Peer {
  public:
    explicit Peer(const std::string &name) {
        cert_ = slurp(Pki::dir() / name / "cert.pem");
        key_ = slurp(Pki::dir() / name / "private.pem");
        ca_ = slurp(Pki::dir() / "ca" / "ca.pem");
        // Each buffer points into cert_, key_ or ca_, so those strings must outlive rec_. The size
        // includes the terminating NUL.
        auto pem = [](std::string &s) { return bus_pem_buffer{s.data(), static_cast<uint32_t>(s.size() + 1), 0, QM7BUS_FORMAT_PEM}; };
        bufs_[0] = pem(cert_);
        bufs_[1] = pem(key_);
        bufs_[2] = pem(ca_);
        chain_[0] = &bufs_[0];
        trust_[0] = &bufs_[2];
        rec_.identity.kind = QM7BUS_IDENTITY_X509;
        rec_.identity.x509.chain = chain_;
        rec_.identity.x509.private_key = &bufs_[1];
        rec_.identity.x509.trust = trust_;
        // self() recovers this Peer from user_data in every callback, so rec_ must not outlive it.
        rec_.user_data = this;
        rec_.release = [](qm7bus_client *c) { self(c).set([](Peer &p) { p.released_ = true; }); };
        rec_.on_status = [](qm7bus_client *c, int s) { self(c).set([s](Peer &p) { p.connected_ = s == QM7BUS_STATUS_RUNNING; }); };
        // Frees what send() allocated (strdup'd data, address chain, message), then counts the
        // successful deliveries.
        rec_.on_delivery = [](qm7bus_client *c, bus_message *m, void *, int ok) {
            std::free(m->data);
            qm7bus_free_address(m->destination, 1);
            delete m;
            self(c).set([ok](Peer &p) { p.delivered_ += ok; });
        };
        rec_.on_message = [](qm7bus_client *c, bus_message *m) {
            // Drops one trailing NUL if present, since send() counts the terminator in the length.
            std::string text(m->data, m->length && !m->data[m->length - 1] ? m->length - 1 : m->length);
            self(c).set([&](Peer &p) { p.got_.push_back(text); });
        };
    }
    ~Peer() { stop(); }

    void start(const std::string &url) {
        // Paired with qm7bus_fini_ll in stop() through ll_, so each started peer shuts the layer
        // down once.
        qm7bus_init_ll(nullptr);
        ll_ = true;
        ASSERT_EQ(qm7bus_init_client(&rec_, url.c_str()), 0);
        started_ = true;
        ASSERT_TRUE(wait([](Peer &p) { return p.connected_; }));
    }
    void stop() {
        if (started_) {
            started_ = false;
            qm7bus_stop_client(&rec_);
            // Waits for the release callback, so no callback still uses this Peer after stop()
            // returns.
            wait([](Peer &p) { return p.released_; });
        }
        // The release callback runs before the client's thread has dropped its TLS state; waiting for
        // the thread keeps the process from ending (and the leak check from running) under it.
        if (ll_) {
            ll_ = false;
            qm7bus_fini_ll();
        }
    }
    // Sends text to "ua:/PATH" (or "group:NAME").
    void send(const std::string &to, const std::string &text) {
        auto *m = new bus_message{};
        m->content_type = "application/json";
        if (to.rfind("ua:", 0) == 0)
            qm7bus_chain_address(&m->destination, QM7BUS_ADDR_UA, to.c_str() + 3, 1);
        else
            qm7bus_chain_address(&m->destination, QM7BUS_ADDR_GROUP, to.c_str() + 6, 1);
        m->data = strdup(text.c_str());
        m->length = text.size() + 1;
        ASSERT_EQ(qm7bus_send_message(&rec_, m, nullptr), 0);
    }
    // Waits until n messages sent have reached a peer (the broker has passed them on).
    bool delivered(int n) {
        return wait([n](Peer &p) { return p.delivered_ >= n; });
    }
    std::vector<std::string> messages() {
        std::lock_guard lk(mu_);
        return got_;
    }
    // The received messages whose text at `pointer` equals `value`.
    std::vector<std::string> matching(const char *pointer, const std::string &value) {
        std::vector<std::string> out;
        for (auto &m : messages())
            if (at(m, pointer) == value)
                out.push_back(m);
        return out;
    }
    // Waits until `count` messages have `value` at `pointer`.
    bool await(const char *pointer, const std::string &value, size_t count = 1) {
        // Polls with eventually, because a match depends on reparsing the received texts rather
        // than on a flag that set() updates.
        return eventually([&] { return matching(pointer, value).size() >= count; });
    }

  private:
    static Peer &self(qm7bus_client *c) { return *static_cast<Peer *>(c->user_data); }
    // Callbacks change state only through set, under mu_, and wake every waiter, so wait() sees
    // each change.
    template <class F> void set(F &&f) {
        std::lock_guard lk(mu_);
        f(*this);
        cv_.notify_all();
    }
    template <class P> bool wait(P pred) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(120), [&] { return pred(*this); });
    }

    std::string cert_, key_, ca_;
    bus_pem_buffer bufs_[3]{};
    bus_pem_buffer *chain_[2]{}, *trust_[2]{};
    qm7bus_client rec_{};
    std::mutex mu_;
    std::condition_variable cv_;
    bool connected_ = false, released_ = false, started_ = false, ll_ = false;
    int delivered_ = 0;
    std::vector<std::string> got_;
};

} // namespace agentcore_test
