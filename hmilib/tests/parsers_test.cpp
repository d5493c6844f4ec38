// Message parsers and policy masks.
#include <functional>

#include "panelbridge_json.h"
#include "panelbridge_msg.h"
#include "support.h"

namespace {

using namespace pbtest;

using any_record = msg_any_record;

// Wraps the type and the output record into a request. The tests expect 1 when the parser filled
// the record and 0 otherwise.
int run(json_object *m, const char *type, void *out) {
    msg_parse_request req{type, out};
    return qm7bus_msg_parse(m, type, &req);
}

// The parsed tree is kept in *keep, so it stays alive for as long as the caller reads the record.
int run(const std::string &text, const char *type, void *out, json_ptr *keep) {
    *keep = parse(text);
    return run(keep->get(), type, out);
}

// One body that carries every field any parser requires.
const char *kEverything = R"({"type":"x","reply-id":"5","reply-to":"4","body":{
  "package":{"type":"/ECU/A","name":"ecu","version":"2.0","version-list":{"2.0":{}},"status":"INSTALL_COMPLETED"},
  "campaign":{"id":"9","status":"ok","terminal-failure":true},
  "policies":[{"type":"SILENT_INSTALLATION"}],"progress":40,"stage":"US_INSTALL","reference":"ref","scope":"campaign",
  "satisfied":true,"downloaded-bytes":10,"expected-bytes":20,"error":"DLE_VERIFY","event":"START","enabled":false,
  "failed":false,"ignition-on":true,"timestamp":3,"exit":true,"confirmation":{"start-time":"2024-05-06T07:08"},
  "campaigns":[{"id":"9","targets":[{"package":{"name":"ecu","type":"/ECU/A","version":"2.0","version-list":{},
     "terminal-failure":false}}],"policies":[{"type":"DRIVING_MODE"}]}]}})";

// Every row of qm7bus_msg_parser, in table order, must be named as listed. It must return 1 for
// the complete message and 0 for an empty body.
TEST(MessageParsers, EveryRowParsesACompleteMessageAndRefusesAnEmptyOne) {
    const char *expected[QM7BUS_MSG_PARSER_ROWS] = {
        "orvix.ready-download", "orvix.prepare-update", "orvix.ready-update", "orvix.download-report",
        "orvix.update-status", "orvix.update-report", "orvix.hmi-policy-check-update", "orvix.policy-check-update",
        "orvix.time-window", "orvix.confirm-update", "orvix.query-updates", "orvix.policy-check-query",
        "orvix.quelvin.lock-out-info", "orvix.campaign-update", "orvix.quelvin.tbox-ignition", "orvix.ota-mode-request"};
    auto full = parse(kEverything);
    auto empty = parse(R"({"type":"x","body":{}})");
    for (int row = 0; row < QM7BUS_MSG_PARSER_ROWS; ++row) {
        const char *type = qm7bus_msg_parser[row].type;
        EXPECT_STREQ(type, expected[row]);
        any_record a{}, b{};
        EXPECT_EQ(run(full.get(), type, &a), 1) << type;
        EXPECT_EQ(run(empty.get(), type, &b), 0) << type;
        // Row 10 is query-updates, whose record needs query_updates_info_release. Both records are
        // released, the failed one too.
        if (row == 10) {
            query_updates_info_release(&a.updates);
            query_updates_info_release(&b.updates);
        }
    }
}

TEST(MessageParsers, RequestChecks) {
    auto m = parse(kEverything);
    any_record r{};
    std::string copy = "orvix.ready-download";
    msg_parse_request req{"orvix.ready-download", &r};
    // The type is matched by pointer, not by text: an equal string at another address gives 0, and
    // the record stays empty.
    EXPECT_EQ(qm7bus_msg_parse(m.get(), copy.c_str(), &req), 0); // equal text, other pointer
    EXPECT_EQ(r.action.name, nullptr);
    // An unknown type, a null record, a null message and a null request each return 0.
    EXPECT_EQ(run(m.get(), "orvix.sota-report", &r), 0);
    EXPECT_EQ(run(m.get(), "orvix.ready-download", nullptr), 0);
    EXPECT_EQ(run(nullptr, "orvix.ready-download", &r), 0);
    EXPECT_EQ(qm7bus_msg_parse(m.get(), "orvix.ready-download", nullptr), 0);
}

TEST(MessageParsers, SimpleRecords) {
    auto m = parse(kEverything);
    any_record r{};
    ASSERT_EQ(run(m.get(), "orvix.ready-download", &r), 1);
    EXPECT_STREQ(r.action.type, "/ECU/A");
    EXPECT_STREQ(r.action.name, "ecu");
    EXPECT_STREQ(r.action.version, "2.0");
    EXPECT_EQ(r.action.campaign_id, 9u);
    EXPECT_NE(r.action.version_list, nullptr);

    r = {};
    ASSERT_EQ(run(m.get(), "orvix.confirm-update", &r), 1);
    // kEverything lists SILENT_INSTALLATION, so silent is 1.
    EXPECT_EQ(r.confirm.silent, 1);
    json_ptr keep;
    r = {};
    EXPECT_EQ(run(R"({"body":{"package":{"type":"t","name":"n","version":"v","version-list":{}},"campaign":{"id":"1"},
                 "policies":[{"type":"silent_installation"},{"x":1},{"type":"SILENT_INSTALLATION"}]}})",
                  "orvix.confirm-update", &r, &keep),
              1);
    EXPECT_EQ(r.confirm.silent, 0); // exact match only, and the scan ends at the element without type

    r = {};
    ASSERT_EQ(run(m.get(), "orvix.update-status", &r), 1);
    EXPECT_STREQ(r.status.status, "INSTALL_COMPLETED");
    EXPECT_STREQ(r.status.campaign_status, "ok");
    EXPECT_EQ(r.status.terminal_failure, 1);
    // kEverything has no "rollback-version", so rollback is 0. The next message has one, which
    // gives 1, and its missing package type stays NULL while the parse still succeeds.
    EXPECT_EQ(r.status.rollback, 0);
    r = {};
    ASSERT_EQ(run(R"({"body":{"package":{"name":"n","version":"v","status":"s","rollback-version":"1"}}})",
                  "orvix.update-status", &r, &keep),
              1);
    EXPECT_EQ(r.status.rollback, 1);
    EXPECT_EQ(r.status.type, nullptr);

    r = {};
    ASSERT_EQ(run(m.get(), "orvix.update-report", &r), 1);
    EXPECT_EQ(r.report.progress, 40);
    EXPECT_STREQ(r.report.stage, "US_INSTALL");

    r = {};
    ASSERT_EQ(run(m.get(), "orvix.quelvin.tbox-ignition", &r), 1);
    EXPECT_EQ(r.ignition.ignition_on, 1);
    EXPECT_EQ(r.ignition.timestamp, 3);
    // reply_to comes from the top-level "reply-to"; without one it stays NULL.
    EXPECT_STREQ(r.ignition.reply_to, "4");
    r = {};
    ASSERT_EQ(run(R"({"body":{"ignition-on":false}})", "orvix.quelvin.tbox-ignition", &r, &keep), 1);
    EXPECT_EQ(r.ignition.reply_to, nullptr);

    r = {};
    ASSERT_EQ(run(m.get(), "orvix.campaign-update", &r), 1);
    EXPECT_STREQ(r.campaign.event, "START");
    EXPECT_EQ(r.campaign.campaign_id, 9u);
    r = {};
    ASSERT_EQ(run(m.get(), "orvix.ota-mode-request", &r), 1);
    EXPECT_EQ(r.flag, 1);

    hmi_policy_check_update_info hp{};
    msg_parse_request req{"orvix.hmi-policy-check-update", &hp};
    ASSERT_EQ(qm7bus_msg_parse(m.get(), req.type, &req), 1);
    // hmi_policy_satisfy gives 1 for this parsed record and 0 for NULL.
    EXPECT_EQ(hmi_policy_satisfy(&hp), 1);
    EXPECT_EQ(hmi_policy_satisfy(nullptr), 0);
}

// satisfied true returns 1 and leaves the mask untouched. satisfied false with no policies gives
// mask 1. With parked, speed 5 and charge 30 the expected mask is 0x16, with speed 5 and soc 30
// filled in. battery_voltage without millivolts fails, and a second "stage" key without
// "satisfied" returns 0.
TEST(MessageParsers, PolicyCheckUpdate) {
    const std::string head = R"({"body":{"package":{"name":"n","version":"v"},"reference":"r","stage":"update",)";
    const struct {
        std::string rest;
        int rc;
        uint32_t mask;
        int speed, soc;
    } cases[] = {
        {R"("satisfied":true,"policies":[{"type":"quelvin:parked"}]}})", 1, 0xdead, 0, 0},
        {R"("satisfied":false}})", 1, 1, 0, 0},
        {R"("satisfied":false,"policies":[{"type":"quelvin:parked"},{"type":"quelvin:vehicle_speed","kmph":5},
            {"type":"quelvin:state_of_charge","percentage":30}]}})",
         1, 0x16, 5, 30},
        {R"("satisfied":false,"policies":[{"type":"quelvin:battery_voltage"}]}})", 0, 0xdead, 0, 0},
        {R"("stage":"x"}})", 0, 0xdead, 0, 0},
    };
    for (const auto &c : cases) {
        policy_check_update_info r{};
        // 0xdead is a sentinel: it survives wherever the parser leaves the mask alone.
        r.fail_mask = 0xdead;
        json_ptr keep;
        EXPECT_EQ(run(head + c.rest, "orvix.policy-check-update", &r, &keep), c.rc) << c.rest;
        EXPECT_EQ(r.fail_mask, c.mask) << c.rest;
        EXPECT_EQ(r.speed, c.speed) << c.rest;
        EXPECT_EQ(r.soc, c.soc) << c.rest;
    }
}

// has_start_time is set whenever "confirmation" carries a start time. The fields are read in order
// until the text stops matching: "2024-0" yields only the year, and "soon" yields all zeros.
TEST(MessageParsers, TimeWindow) {
    const std::string head = R"({"reply-id":"1","body":{"package":{"name":"n","version":"v","type":"t",
        "version-list":{}},"campaign":{"id":"3"})";
    const struct {
        std::string rest;
        uint8_t has;
        int year, month, day, hour, minute;
    } cases[] = {
        {"}}", 0, 0, 0, 0, 0, 0},
        {R"(,"confirmation":{"start-time":"2024-05-06T07:08"}}})", 1, 2024, 5, 6, 7, 8},
        {R"(,"confirmation":{"start-time":"2024-0"}}})", 1, 2024, 0, 0, 0, 0},
        {R"(,"confirmation":{"start-time":"soon"}}})", 1, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        time_window_info r{};
        json_ptr keep;
        ASSERT_EQ(run(head + c.rest, "orvix.time-window", &r, &keep), 1) << c.rest;
        EXPECT_EQ(r.has_start_time, c.has);
        EXPECT_EQ(r.campaign_id, 3u);
        EXPECT_STREQ(r.reply_id, "1");
        EXPECT_EQ(std::vector<int>({r.year, r.month, r.day, r.hour, r.minute}),
                  std::vector<int>({c.year, c.month, c.day, c.hour, c.minute}))
            << c.rest;
    }
}

// Builds n entries typed /T/0, /T/1, … whose no-download alternates false and true. When complete
// is false, the last entry has no no-download key.
std::string others_of(int n, bool complete = true) {
    std::string s = "[";
    for (int i = 0; i < n; ++i)
        s += std::string(i ? "," : "") + R"({"package":{"type":"/T/)" + std::to_string(i) + "\"" +
             (complete || i < n - 1 ? std::string(R"(,"no-download":)") + (i % 2 ? "true" : "false") : "") + "}}";
    return s + "]";
}

// Error names map to codes: DLE_APPOINT_FAIL 6, DLE_CONNECT 1, DLE_VERIFY 3, DLE_DOWNLOAD 2. Any
// other name, "" or null gives -1. "others" is capped at 64 of the 70 entries, and an entry
// without no-download makes the parse return 0 with a count of 0.
TEST(MessageParsers, DownloadReport) {
    const auto message = [](const std::string &error, const std::string &others) {
        return R"({"body":{"package":{"name":"n","type":"t","version":"v"},"downloaded-bytes":5,"expected-bytes":9,
            "stage":"s","policies":[],"error":)" +
               error + (others.empty() ? "" : ",\"others\":" + others) + "}}";
    };
    const struct {
        std::string error, others;
        int rc, code;
        uint32_t count;
    } cases[] = {
        {R"("DLE_APPOINT_FAIL")", "", 1, 6, 0}, {R"("DLE_CONNECT")", "null", 1, 1, 0},
        {R"("")", "", 1, -1, 0},                {"null", "", 1, -1, 0},
        {R"("DLE_OTHER")", others_of(2), 1, -1, 2}, {R"("DLE_VERIFY")", others_of(70), 1, 3, 64},
        {R"("DLE_DOWNLOAD")", others_of(2, false), 0, 2, 0},
    };
    for (const auto &c : cases) {
        download_report_info r{};
        json_ptr keep;
        EXPECT_EQ(run(message(c.error, c.others), "orvix.download-report", &r, &keep), c.rc) << c.error << c.others;
        EXPECT_EQ(r.error_code, c.code) << c.error;
        EXPECT_EQ(r.others_count, c.count) << c.others;
        // The byte counts are filled in every case, even the failing one.
        EXPECT_EQ(r.downloaded_bytes, 5);
        EXPECT_EQ(r.expected_bytes, 9);
        if (c.count == 2) {
            EXPECT_STREQ(r.others_type[1], "/T/1");
            EXPECT_EQ(r.others_no_download[0], 0);
            EXPECT_EQ(r.others_no_download[1], 1);
        }
    }
}

// --- query-updates ---

std::string target(int i, const std::string &version = "2.0", const std::string &current = "1.0",
                   const std::string &extra = "") {
    // Builds target i with a version-list keyed by its version and marked downloaded. extra is
    // added inside the package object.
    return R"({"package":{"name":"p)" + std::to_string(i) + R"(","type":"/UA/)" + std::to_string(i) +
           R"(","version":")" + version + R"(","current-version":")" + current + R"(","terminal-failure":false,
           "version-list":{")" + version + R"(":{"downloaded":true}})" + extra + "}}";
}

std::string targets(int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i)
        s += (i ? "," : "") + target(i);
    return s + "]";
}

// Defaults to one target and a 600-second upgrade_time policy. An empty targets or policies string
// leaves that key out, and extra goes in before the closing brace.
std::string campaign(const std::string &id, const std::string &extra = "", const std::string &tgts = targets(1),
                     const std::string &policies = R"([{"type":"quelvin:upgrade_time","seconds":600}])") {
    std::string s = R"({"id":")" + id + "\"";
    if (!tgts.empty())
        s += ",\"targets\":" + tgts;
    if (!policies.empty())
        s += ",\"policies\":" + policies;
    return s + extra + "}";
}

std::string answer(const std::vector<std::string> &campaigns) {
    std::string s = R"({"type":"orvix.query-updates","body":{"campaigns":[)";
    for (size_t i = 0; i < campaigns.size(); ++i)
        s += (i ? "," : "") + campaigns[i];
    return s + "]}}";
}

struct Parsed {
    int rc;
    query_updates_info info{};
    json_ptr keep;
    // The destructor body runs before keep is destroyed, so info is released while the parsed tree
    // still exists.
    ~Parsed() { query_updates_info_release(&info); }
};

std::unique_ptr<Parsed> parse_updates(const std::string &text, uint32_t select = 0, uint32_t last = 0) {
    auto p = std::make_unique<Parsed>();
    // select_campaign and last_campaign_id are inputs the parser reads, so they are set before it
    // runs.
    p->info.select_campaign = select;
    p->info.last_campaign_id = last;
    p->rc = run(text, "orvix.query-updates", &p->info, &p->keep);
    return p;
}

// An executing campaign wins. Otherwise last or select picks the campaign; with neither, the last
// usable one is chosen. When select is not found, the result is 0, yet the id is that of the last
// campaign seen (6).
TEST(QueryUpdates, Selection) {
    const struct {
        std::vector<std::string> campaigns;
        uint32_t select, last;
        int rc;
        uint32_t id;
        uint8_t executing;
    } cases[] = {
        {{campaign("5", R"(,"executing":true)")}, 0, 0, 1, 5, 1},
        {{campaign("5", R"(,"executing":false)"), campaign("6")}, 0, 0, 1, 6, 0},
        {{campaign("5", R"(,"executing":false)"), campaign("6")}, 0, 5, 1, 5, 0},
        {{campaign("5"), campaign("6"), campaign("7")}, 6, 0, 1, 6, 0},
        {{campaign("5"), campaign("6", "", "[]")}, 6, 0, 1, 6, 0},     // selected but without targets: still 1
        {{campaign("5"), campaign("6")}, 8, 0, 0, 6, 0},               // selected not there
        {{campaign("5", "", targets(1), ""), campaign("6")}, 0, 0, 1, 6, 0}, // no policies: skipped
        // A malformed campaign is skipped rather than ending the parse: one bad entry must not hide the
        // executing campaign after it, which the HMI would then never show.
        {{campaign("5", "", targets(1), "null"), R"({"targets":[],"policies":[]})", campaign("6", "", "{}"),
          campaign("7", R"(,"executing":true)")},
         0, 0, 1, 7, 1},
        {{campaign("5", "", ""), campaign("x"), campaign("7")}, 0, 0, 1, 7, 0},
        {{campaign("5", "", "[]")}, 0, 0, 0, 5, 0},
        {{}, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        auto p = parse_updates(answer(c.campaigns), c.select, c.last);
        EXPECT_EQ(p->rc, c.rc) << answer(c.campaigns);
        EXPECT_EQ(p->info.campaign_id, c.id) << answer(c.campaigns);
        EXPECT_EQ(p->info.executing, c.executing) << answer(c.campaigns);
    }
    // A missing or null "campaigns" gives 0, and a null entry is skipped while the one after it is
    // still read.
    EXPECT_EQ(parse_updates(R"({"body":{}})")->rc, 0);
    EXPECT_EQ(parse_updates(R"({"body":{"campaigns":null}})")->rc, 0);
    EXPECT_EQ(parse_updates(R"({"body":{"campaigns":[null,)" + campaign("4") + "]}}")->info.campaign_id, 4u);
}

TEST(QueryUpdates, CampaignContents) {
    std::string notes = R"({\"info\":{\"en\":\"E\",\"vi\":\"V\"},\"title\":{\"en\":\"TE\"}})";
    std::string tgts = "[" + target(0) + "," + target(1, "3.0", "3.0", R"(,"download-consent":{"state":0},
        "update-progress":{"update-window":{"start":1}})") + "]";
    auto p = parse_updates(answer({campaign("12", R"(,"release-notes":")" + notes + "\"", tgts,
                                            R"([{"type":"SILENT_INSTALLATION"},{"type":"quelvin:state_of_charge",
                                               "percentage":40},{"type":"quelvin:upgrade_time","seconds":601}])")}));
    // The release notes are a JSON string holding escaped JSON; the en and vi texts of info and
    // title come from inside it, and an absent title.vi stays NULL. upgrade_time 601 halves to 300
    // in integer arithmetic.
    ASSERT_EQ(p->rc, 1);
    const query_updates_info &r = p->info;
    EXPECT_EQ(r.package_count, 2u);
    EXPECT_STREQ(r.packages[1].name, "p1");
    EXPECT_STREQ(r.packages[1].type, "/UA/1");
    EXPECT_STREQ(r.packages[0].current_version, "1.0");
    EXPECT_EQ(r.packages[0].downloaded, 1);
    // Only the target that has update-progress → update-window gets has_update_window set.
    EXPECT_EQ(r.packages[1].has_update_window, 1);
    EXPECT_EQ(r.packages[0].has_update_window, 0);
    EXPECT_EQ(r.download_consent, 1);
    EXPECT_EQ(r.silent, 1);
    EXPECT_EQ(r.soc, 40);
    EXPECT_EQ(r.half_upgrade_time, 300u);
    EXPECT_STREQ(r.info_en, "E");
    EXPECT_STREQ(r.info_vi, "V");
    EXPECT_STREQ(r.title_en, "TE");
    EXPECT_EQ(r.title_vi, nullptr);
    EXPECT_NE(strstr(r.release_notes, "\"info\""), nullptr);

    // 64 targets at most.
    auto many = parse_updates(answer({campaign("13", "", targets(70))}));
    ASSERT_EQ(many->rc, 1);
    // 70 targets are cut to the first 64, so the last one kept is p63.
    EXPECT_EQ(many->info.package_count, 64u);
    EXPECT_STREQ(many->info.packages[63].name, "p63");
    // Release notes that are not JSON keep only the text.
    auto plain = parse_updates(answer({campaign("14", R"(,"release-notes":"plain words")")}));
    // Notes that are not JSON are kept as plain text, and info_en stays NULL.
    EXPECT_STREQ(plain->info.release_notes, "plain words");
    EXPECT_EQ(plain->info.info_en, nullptr);
}

TEST(QueryUpdates, TimeWindowState) {
    const auto window = [](const std::string &provided, const std::string &tgts) {
        return answer({campaign("20", R"(,"time-window":{"confirmation-requested":true,"confirmation-provided":)" +
                                          provided + R"(,"start-time":"2024-05-06T07:08","instant":true,
                                          "last-entered":"2024-05-06T07:08:09"})",
                                tgts)});
    };
    const struct {
        std::string provided, tgts;
        int rc, state;
    } cases[] = {
        {"false", targets(1), 1, 6},
        {"true", targets(1), 1, 6},
        {"true", "[" + target(0, "2.0", "2.0") + "]", 1, 0},
        {"true", "[]", 0, 0},
    };
    // A target still behind its version gives state 6, whatever confirmation-provided says. A
    // target already at 2.0 gives 0, and no targets make the parse return 0. tm_year 124 is 2024 −
    // 1900, and tm_mon 4 is May counted from 0.
    for (const auto &c : cases) {
        auto p = parse_updates(window(c.provided, c.tgts));
        EXPECT_EQ(p->rc, c.rc) << c.provided << c.tgts;
        EXPECT_EQ(p->info.time_window_state, c.state) << c.provided << c.tgts;
        if (c.rc) {
            EXPECT_EQ(p->info.instant, 1);
            EXPECT_EQ(p->info.last_entered.tm_year, 124);
            EXPECT_EQ(p->info.last_entered.tm_mon, 4);
            EXPECT_EQ(p->info.last_entered.tm_sec, 9);
        }
    }
}

// --- policies ---

TEST(PolicyMasks, ParsePolicy) {
    // Type names match case-insensitively, and a type nobody knows is ignored. A missing kmph
    // gives speed 0, while the string "fast" gives 20, yet a string percentage fails.
    // SILENT_INSTALLATION sets both silent flags and no mask bit. A missing millivolts value, an
    // element without a type, a non-object or null element, an empty array or a bare object each
    // return -1 and leave the mask untouched.
    const struct {
        const char *policies;
        int rc;
        uint32_t mask;
        std::function<void(const policy_values &)> check;
    } cases[] = {
        {R"([{"type":"quelvin:parked"},{"type":"vehicle_ctrl"}])", 0, 0x11,
         [](const policy_values &v) {
             EXPECT_EQ(std::vector<int>({v.silent, v.upgrade_time, v.speed, v.battery_mv, v.soc, v.power_soc}),
                       std::vector<int>(6, 0));
         }},
        {R"([{"type":"QUELVIN:VEHICLE_SPEED","kmph":30}])", 0, 0x4, [](const policy_values &v) { EXPECT_EQ(v.speed, 30); }},
        {R"([{"type":"quelvin:vehicle_speed"}])", 0, 0x4, [](const policy_values &v) { EXPECT_EQ(v.speed, 0); }},
        {R"([{"type":"quelvin:vehicle_speed","kmph":"fast"}])", 0, 0x4, [](const policy_values &v) { EXPECT_EQ(v.speed, 20); }},
        {R"([{"type":"quelvin:battery_voltage"}])", -1, 0xdead, nullptr},
        {R"([{"type":"quelvin:battery_voltage","millivolts":12000},{"type":"quelvin:power_state_of_charge","percentage":70}])",
         0, 0x140,
         [](const policy_values &v) {
             EXPECT_EQ(v.battery_mv, 12000);
             EXPECT_EQ(v.power_soc, 70);
         }},
        {R"([{"type":"SILENT_INSTALLATION"}])", 0, 0,
         [](const policy_values &v) {
             EXPECT_EQ(v.silent, 1);
             EXPECT_EQ(v.silent_also, 1);
         }},
        {R"([{"type":"nobody_knows"},{"type":"quelvin:epb_locked"},{"type":"quelvin:engine_speed"}])", 0, 0x220, nullptr},
        {R"([{"type":"quelvin:state_of_charge","percentage":"40"}])", -1, 0xdead, nullptr},
        {R"([{"type":"quelvin:parked"},{"value":1}])", -1, 0xdead, nullptr},
        {R"([{"type":"quelvin:parked"},7])", -1, 0xdead, nullptr},
        {R"([{"type":"quelvin:parked"},null])", -1, 0xdead, nullptr},
        {"[]", -1, 0xdead, nullptr},
        {R"({"type":"quelvin:parked"})", -1, 0xdead, nullptr},
    };
    for (const auto &c : cases) {
        auto p = parse(c.policies);
        uint32_t mask = 0xdead;
        policy_values v{};
        EXPECT_EQ(parse_policy(p.get(), &mask, &v), c.rc) << c.policies;
        EXPECT_EQ(mask, c.mask) << c.policies;
        if (c.check)
            c.check(v);
    }
    uint32_t mask = 0xdead;
    policy_values v{};
    // A null policy list returns -1.
    EXPECT_EQ(parse_policy(nullptr, &mask, &v), -1);
}

} // namespace
