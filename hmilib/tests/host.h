// A test host: its configuration, callback table and a recording dispatcher.
#pragma once

#include <condition_variable>

#include "support.h"

namespace pbtest {

// Test fixture for the host side. It points a config into a temporary directory and installs its
// own callback table as the one that get_routine returns.
struct Host {
    hmi_routines table{};
    hmi_agent_config config{};
    TempDir dir;
    // The config keeps raw pointers into these strings through data(), so they must stay members
    // and live as long as the Host does.
    std::string info_dir, cert_dir, url = "tcp://127.0.0.1:1";

    Host() {
        config.debug = 1;
        info_dir = dir.path().string();
        cert_dir = (dir.path() / "pki").string();
        config.hmi_info_dir = info_dir.data();
        config.cert_dir = cert_dir.data();
        config.broker_url = url.data();
        g_host_table = &table;
        // Clears the shared campaign record, so no campaign state from an earlier test carries
        // over.
        panelbridge::campaign_record() = hmi_pkg_info{};
    }
    // Stops the client first, then clears every hook and the debug flag. This puts the globals
    // back for the next test.
    ~Host() {
        hmi_client_stop();
        g_host_table = nullptr;
        panelbridge::set_runner_dispatch(nullptr);
        panelbridge::set_runner_clock(nullptr);
        panelbridge::set_ready_wait(nullptr);
        hmi_debug = 0;
    }
    std::string info_path() const { return (dir.path() / "hmi_info").string(); }
};

// What the runner handed on: texts, the sender chains (as JSON) and the campaign's valid flag then.
struct Dispatched {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> texts, senders;
    std::vector<int> valid_then;
    std::atomic<int> active{0}, max_active{0};
    bool hold_first = false, released = false;

    // A function-local static: one recorder shared by every dispatch in the process, which reset()
    // clears between tests.
    static Dispatched &get() {
        static Dispatched d;
        return d;
    }
    static void reset() {
        auto &d = get();
        std::lock_guard lk(d.mu);
        d.texts.clear();
        d.senders.clear();
        d.valid_then.clear();
        d.active = d.max_active = 0;
        d.hold_first = d.released = false;
    }
    // Counts callers inside at once in active and keeps the peak in max_active, so a test can
    // check whether dispatches overlapped. The sender chain becomes "" when there is no sender or
    // the conversion fails.
    static int record(const char *text, const bus_address *sender) {
        auto &d = get();
        int now = ++d.active;
        d.max_active = std::max(d.max_active.load(), now);
        std::unique_lock lk(d.mu);
        d.texts.emplace_back(text);
        char *chain = nullptr;
        d.senders.emplace_back(sender && qm7bus_address_to_json(sender, &chain) == 0 ? chain : "");
        free(chain);
        d.valid_then.push_back(panelbridge::campaign_record().valid);
        d.cv.notify_all();
        // With hold_first set, the first dispatch blocks until release() or 120 seconds have
        // passed. wait_for gives up the lock while it waits, so other dispatches and size() can
        // still proceed.
        if (d.hold_first && d.texts.size() == 1)
            d.cv.wait_for(lk, std::chrono::seconds(120), [&d] { return d.released; });
        --d.active;
        return 1;
    }
    size_t size() {
        std::lock_guard lk(mu);
        return texts.size();
    }
    // Polls size() through eventually until n records exist, and returns false if eventually gives
    // up first.
    bool wait_for(size_t n) { return eventually([this, n] { return size() >= n; }); }
    void release() {
        std::lock_guard lk(mu);
        released = true;
        cv.notify_all();
    }
};

} // namespace pbtest
