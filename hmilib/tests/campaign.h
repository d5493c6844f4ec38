// A campaign fixture: the agent initialised with a recording host table, every message it sends
// recorded instead of going to the bus, the DM client present, the wall and delay clocks in the test's
// hands, and messages delivered with a chosen sender chain.
#pragma once

#include <fstream>

#include "host.h"

namespace pbtest {

struct SentMessage {
    std::string text;
    int to_nodeagent;
    json_ptr json() const { return parse(text); }
    std::string type() const {
        json_object *t = nullptr;
        auto o = json();
        return o && json_object_object_get_ex(o.get(), "type", &t) ? json_object_get_string(t) : "";
    }
};

// What the agent sent and what it called on the host, in order.
struct Record {
    std::mutex mu;
    std::vector<SentMessage> sent;
    std::vector<std::string> calls; // "OnConfirmDownload", "OnDownloadProgressChanged pkg 50", ...
    int answer_download = 0;        // the host's answer to OnConfirmDownload (0: none)
    int answer_install = 0;         // 6 or 7 through hmi_simulator, 0: none
    int answer_policy = 0;          // hmi_callback_policyfail input, 0: none
    static Record &get() {
        static Record r;
        return r;
    }
    void reset() {
        std::lock_guard lk(mu);
        sent.clear();
        calls.clear();
        answer_download = answer_install = answer_policy = 0;
    }
    std::vector<SentMessage> sent_of(const std::string &type) {
        std::lock_guard lk(mu);
        std::vector<SentMessage> out;
        for (const auto &m : sent)
            if (m.type() == type)
                out.push_back(m);
        return out;
    }
    std::vector<std::string> sent_types() {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (const auto &m : sent)
            out.push_back(m.type());
        return out;
    }
    size_t count(const std::string &call) {
        std::lock_guard lk(mu);
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
    }
    void call(const std::string &c) {
        std::lock_guard lk(mu);
        calls.push_back(c);
    }
};

inline std::atomic<time_t> g_wall{0};
inline std::atomic<int64_t> g_delay_ms{0};

// A member of an object by a path of keys (NULL when missing).
inline json_object *at(json_object *o, std::initializer_list<const char *> keys) {
    for (const char *k : keys)
        if (!o || !json_object_object_get_ex(o, k, &o))
            return nullptr;
    return o;
}
inline std::string text_at(json_object *o, std::initializer_list<const char *> keys) {
    json_object *v = at(o, keys);
    return v ? json_object_get_string(v) : "<missing>";
}

struct Campaign : Host {
    static int record_send(const char *text, int to_nodeagent) {
        auto &r = Record::get();
        std::lock_guard lk(r.mu);
        r.sent.push_back({text, to_nodeagent});
        return 0;
    }
    static void no_wait(unsigned) {}

    Campaign() {
        Record::get().reset();
        g_wall = 1'800'000'000;
        g_delay_ms = 1'000'000;
        panelbridge::set_send_hook(record_send);
        panelbridge::set_dm_present(1);
        panelbridge::set_wall_clock([] { return g_wall.load(); });
        panelbridge::set_delay_clock([] { return g_delay_ms.load(); });
        panelbridge::set_ready_wait(no_wait);
        panelbridge::periodic_reset();
        forget_shown_result();
        install_table(table);
        EXPECT_EQ(agent_init(&config), 0);
    }
    ~Campaign() {
        hmi_client_stop(); // ends the delay threads before the seams go
        panelbridge::set_send_hook(nullptr);
        panelbridge::set_dm_present(0);
        panelbridge::set_wall_clock(nullptr);
        panelbridge::set_delay_clock(nullptr);
        hmi_pkg_info &info = panelbridge::campaign_record();
        for (char *t : {info.release_notes_vi, info.release_notes_en, info.title_vi, info.title_en, info.release_notes})
            free(t);
        info = hmi_pkg_info{};
    }

    // Delivers text as if the broker stamped it with the sender chain (JSON, "" for none).
    static int deliver(const std::string &chain_json, const std::string &text) {
        bus_address *chain = nullptr;
        if (!chain_json.empty()) {
            EXPECT_EQ(qm7bus_json_to_address(chain_json.c_str(), &chain), 0);
        }
        int rc = ProcessQM7BusMessageFrom(text.c_str(), chain);
        qm7bus_free_address(chain, 1);
        return rc;
    }

    // The reply id of the last request of that type the agent sent ("" when none).
    static std::string last_reply_id(const std::string &type) {
        auto sent = Record::get().sent_of(type);
        return sent.empty() ? "" : text_at(sent.back().json().get(), {"reply-id"});
    }

    // Has the agent ask for the campaign list and answers with campaign `id` (two packages: "a" already
    // at its target, "b" downloaded unless `downloaded` is false).
    void adopt(unsigned id, bool instant = false, bool consent = true, bool downloaded = false) {
        panelbridge::periodic_reset();
        ASSERT_EQ(send_query_updates(1), 1);
        deliver(kDm, query_answer(last_reply_id("orvix.query-updates"), id, instant, consent, downloaded));
        ASSERT_EQ(panelbridge::campaign_record().campaign.id, id);
    }

    static std::string query_answer(const std::string &reply_to, unsigned id, bool instant = false, bool consent = true,
                                    bool downloaded = true) {
        std::string state = consent ? "0" : "1";
        return R"({"type":"orvix.query-updates","reply-to":")" + reply_to + R"(","body":{"campaigns":[{"id":")" +
               std::to_string(id) + R"(","executing":true,"time-window":{"instant":)" + (instant ? "true" : "false") +
               R"(},"policies":[{"type":"quelvin:state_of_charge","percentage":30}],"targets":[
               {"package":{"name":"a","type":"/ECU/A","version":"2","current-version":"2","terminal-failure":false,
                 "download-consent":{"state":)" + state + R"(},"version-list":{"2":{"downloaded":false}}}},
               {"package":{"name":"b","type":"/ECU/B","version":"5","current-version":"4","terminal-failure":false,
                 "download-consent":{"state":)" + state + R"(},"version-list":{"5":{"downloaded":)" +
               (downloaded ? "true" : "false") + "}}}}]}]}}";
    }

    static constexpr const char *kDm = R"([{"special":0}])";
    static constexpr const char *kPolicy = R"([{"group":"policy-agent"}])";
    static constexpr const char *kSystem = R"([{"group":"system-agent"}])";
    static constexpr const char *kOther = R"([{"group":"nodeagent-ui"}])";

    static void install_table(hmi_routines &t);
};

} // namespace pbtest
