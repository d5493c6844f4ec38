// Start and stop with a test host: info-file paths, the restore of the saved campaign, failed starts,
// the exit hook, the host's own sends, the dispatcher's hand-over to slot 17 and the exported symbols.
#include <fstream>
#include <regex>
#include <set>

#include "host.h"
#include "panelbridge_json.h"

namespace {

using namespace pbtest;

std::atomic<int> g_simulator_calls{0}, g_exit_calls{0};
std::atomic<hmi_agent_config *> g_simulator_config{nullptr};
// Records that the simulator slot ran and which config it was given.
int on_simulator(hmi_agent_config *config) {
    ++g_simulator_calls;
    g_simulator_config = config;
    return 0;
}
// Slot 18 results: 0 makes the restore fail, and the case table expects "Failed to register ota
// hmi event handler" with nothing adopted. 1 lets the saved campaign be adopted.
int register_fails() { return 0; }
int register_ok() { return 1; }
// Counted so the test can tell that the hook ran. The 5 must appear in the exit log line.
int exit_five() {
    ++g_exit_calls;
    return 5;
}

TEST(AgentStart, InfoFilePathsAndSimulatorSlot) {
    Host host;
    std::string sota = "/data/sota/";
    host.config.hmi_info_dir = sota.data();
    host.table.OnQm7HmiSimulator = on_simulator;
    g_simulator_calls = 0;
    ASSERT_EQ(hmi_client_start(&host.config, "hmi"), 0);
    // The directory and file name are joined without trimming the trailing slash, which gives the
    // double slash.
    EXPECT_STREQ(HMI_INFO_FILE_PATH, "/data/sota//hmi_info");
    EXPECT_STREQ(HMI_INFO_FILE_PATH_2, "/data/sota//hmi_info_2");
    EXPECT_EQ(g_simulator_calls.load(), 1);
    EXPECT_EQ(g_simulator_config.load(), &host.config);
    EXPECT_EQ(panelbridge::campaign_record().valid, 0);
    // A second start while the agent runs fails and leaves the running agent alone.
    LogCapture log;
    EXPECT_EQ(hmi_client_start(&host.config, "hmi"), -1);
    // A length of 2 covers "x" plus its terminator. The message is queued and not logged as
    // non-registered, which shows the first start's runner is still up.
    panelbridge::agent_on_message("x", 2, nullptr);
    EXPECT_FALSE(log.has("non-registered"));
    // Any result other than QM7BUS_ERR_STOPPED shows that the first start's bus client was still
    // running.
    EXPECT_NE(qm7bus_stop_client(panelbridge::client_record()), QM7BUS_ERR_STOPPED);
    EXPECT_EQ(hmi_client_stop(), 0);
}

TEST(AgentStart, RestoresTheSavedCampaign) {
    const struct {
        const char *file; // NULL: no hmi_info
        int (*register_slot)();
        uint32_t id; // 0: nothing adopted
        const char *line;
    } cases[] = {
        {"42\n0\n\n", nullptr, 42, "HMI panelbridge r407_last_campaign_id -> 42"},
        {"42\n0\n\n", register_ok, 42, "HMI panelbridge r407_last_campaign_id -> 42"},
        {"0\n0\n\n", nullptr, 0, "Init hmi agent is initialized"},
        {nullptr, nullptr, 0, "hmi_info file not exist : "},
        {"42\n0\n\n", register_fails, 0, "Failed to register ota hmi event handler"},
        {"garbage", nullptr, 0, "Init hmi agent is initialized"},
    };
    // "42\n0\n\n" adopts campaign 42 when slot 18 is empty or returns 1. A zero id, garbage or a
    // missing file adopt nothing, yet the start still succeeds with its own log line.
    for (const auto &c : cases) {
        Host host;
        LogCapture log;
        host.table.RegisterOtaHmiEvents = c.register_slot;
        if (c.file)
            std::ofstream(host.info_path()) << c.file;
        ASSERT_EQ(hmi_client_start(&host.config, "hmi"), 0);
        const hmi_pkg_info &info = panelbridge::campaign_record();
        EXPECT_TRUE(log.has(c.line)) << log.all();
        // Adopting a campaign sets all of these together: valid, both ids, the running stage,
        // executing and both consent flags. campaign_ended stays 0 either way.
        EXPECT_EQ(info.valid, c.id ? 1 : 0) << (c.file ? c.file : "none");
        EXPECT_EQ(info.campaign.id, c.id);
        EXPECT_EQ(info.r407_last_campaign_id, c.id);
        EXPECT_EQ(info.stage, c.id ? HMI_STAGE_RUNNING : HMI_STAGE_IDLE);
        EXPECT_EQ(info.executing, c.id ? 1 : 0);
        EXPECT_EQ(info.is_install_consent, c.id ? 1 : 0);
        EXPECT_EQ(info.is_install_now_clicked, c.id ? 1 : 0);
        EXPECT_EQ(info.campaign_ended, 0);
        // Stopped in each pass so the next case starts from nothing. The result is not checked.
        hmi_client_stop();
    }
}

TEST(AgentStart, NoTableFailsAndLeavesNothingRunning) {
    Host host;
    LogCapture log;
    // With no host table the start asks the host routine exactly once, then init fails with -1.
    g_host_table = nullptr;
    g_get_routine_calls = 0;
    EXPECT_EQ(hmi_client_start(&host.config, "hmi"), -1);
    EXPECT_EQ(g_get_routine_calls.load(), 1);
    EXPECT_TRUE(log.has("Init hmi agent is failed (-1)"));
    EXPECT_TRUE(log.has("HMI Agent start fail"));
    // No runner and no bus client stay behind.
    panelbridge::agent_on_message("x", 2, nullptr);
    EXPECT_TRUE(log.has("Incoming message on non-registered x"));
    EXPECT_EQ(qm7bus_stop_client(panelbridge::client_record()), QM7BUS_ERR_STOPPED);
    // A later start with a table works.
    g_host_table = &host.table;
    EXPECT_EQ(hmi_client_start(&host.config, "hmi"), 0);
}

// A broker URL with an unsupported scheme fails the start before the host routine is ever asked,
// which leaves the call count at 0.
TEST(AgentStart, BadBrokerUrlFailsTheStart) {
    Host host;
    LogCapture log;
    std::string bad = "udp://nowhere";
    host.config.broker_url = bad.data();
    g_get_routine_calls = 0;
    EXPECT_EQ(hmi_client_start(&host.config, "hmi"), -1);
    EXPECT_TRUE(log.has("Start qm7bus client fail"));
    EXPECT_EQ(g_get_routine_calls.load(), 0);
    EXPECT_EQ(qm7bus_stop_client(panelbridge::client_record()), QM7BUS_ERR_STOPPED);
}

TEST(AgentStop, ExitHookResult) {
    for (bool with_slot : {false, true}) {
        Host host;
        LogCapture log;
        g_exit_calls = 0;
        // Without an OnAgentExit slot, the exit line reports -1 and no hook is counted.
        host.table.OnAgentExit = with_slot ? exit_five : nullptr;
        ASSERT_EQ(hmi_client_start(&host.config, "hmi"), 0);
        EXPECT_EQ(hmi_client_stop(), 0);
        EXPECT_TRUE(log.has(with_slot ? "hmi agent is exited with 5" : "hmi agent is exited with -1")) << log.all();
        EXPECT_EQ(g_exit_calls.load(), with_slot ? 1 : 0);
    }
}

// Holds each wait length, in milliseconds, that the ready wait was asked for.
std::vector<unsigned> g_waits;
void record_wait(unsigned ms) { g_waits.push_back(ms); }

TEST(AgentSend, WithoutTheDmClientNothingIsSent) {
    Host host;
    LogCapture log;
    panelbridge::set_ready_wait(record_wait);
    ASSERT_EQ(hmi_client_start(&host.config, "hmi"), 0);
    ASSERT_EQ(qm7bus_nodeagent_is_ready(), 0);
    g_waits.clear();
    // Without the DM client, a send with 1 as the second argument waits 2000 ms three times and
    // then returns -1. The log names the source but never shows the pin.
    EXPECT_EQ(panelbridge_send_qm7bus(R"({"type":"orvix.pin-auth-request","body":{"pin":"1357"}})", 1), -1);
    EXPECT_EQ(g_waits, (std::vector<unsigned>{2000, 2000, 2000}));
    EXPECT_TRUE(log.has("panelbridge_send_qm7bus source : 1, msg : "));
    EXPECT_FALSE(log.has("1357"));
    // Not connected to any broker: the bus library's code, not a success.
    EXPECT_LT(panelbridge_send_qm7bus("{}", 0), 0);
    EXPECT_EQ(panelbridge_send_qm7bus(nullptr, 0), -1);
}

// Slot 18 queues a message while the start is still restoring: it reaches the dispatcher only after.
int register_and_queue() {
    // The length 17 is the 16 characters plus the terminator. The message is queued during
    // agent_init, while the runner's gate is still shut.
    panelbridge::agent_on_message("{\"type\":\"early\"}", 17, nullptr);
    return 1;
}

TEST(AgentStart, NothingIsDispatchedBeforeTheStartHasFinished) {
    Host host;
    Dispatched::reset();
    panelbridge::set_runner_dispatch(Dispatched::record);
    host.table.RegisterOtaHmiEvents = register_and_queue;
    std::ofstream(host.info_path()) << "42\n0\n\n";
    ASSERT_EQ(hmi_client_start(&host.config, "hmi"), 0);
    ASSERT_TRUE(Dispatched::get().wait_for(1));
    // The gate opens only after agent_init returns 0. By the time the early message is dispatched,
    // the recorded flag shows the restored campaign was valid.
    EXPECT_EQ(Dispatched::get().valid_then, std::vector<int>{1});
}

// Collects every text that the host's OnProcessHmiMsg slot receives, in order.
std::vector<std::string> g_slot17;
int on_process(const char *text) {
    g_slot17.emplace_back(text);
    return 0;
}

// Delivers text as stamped with the sender chain (JSON).
int deliver_from(const char *chain_json, const std::string &text) {
    // The sender chain is built from its JSON form and passed straight to the dispatcher,
    // bypassing the runner queue. It is freed after the call returns.
    bus_address *chain = nullptr;
    EXPECT_EQ(qm7bus_json_to_address(chain_json, &chain), 0);
    int rc = ProcessQM7BusMessageFrom(text.c_str(), chain);
    qm7bus_free_address(chain, 1);
    return rc;
}

// The chain the broker stamps on the DM client's messages, which bus_test sees as the recorded
// sender.
constexpr const char *kDmChain = R"([{"special":0}])";

TEST(Dispatcher, TypedMessagesReachSlot17AsTheyCame) {
    Host host;
    host.table.OnProcessHmiMsg = on_process;
    ASSERT_EQ(agent_init(&host.config), 0);
    LogCapture log;
    g_slot17.clear();
    const std::string consent = "{ \"type\" : \"orvix.external-consent\",  \"body\":{\"pin\":\"8642\"} }";
    // A parsed message returns 1 whether or not it has a type, and unparsable text returns 0. Only
    // the typed consent reaches slot 17, with its spacing unchanged.
    EXPECT_EQ(deliver_from(kDmChain, consent), 1);
    EXPECT_EQ(ProcessQM7BusMessage("{\"body\":{}}"), 1);
    EXPECT_EQ(ProcessQM7BusMessage("not json"), 0);
    EXPECT_EQ(g_slot17, std::vector<std::string>{consent});
    EXPECT_TRUE(log.has("Unknown type orvix.external-consent received in"));
    EXPECT_TRUE(log.has("Failed to parse json ("));
    // The logged copy has the pin value replaced. The test checks that the raw digits appear
    // nowhere in the log.
    EXPECT_TRUE(log.has("Incoming message: { \"type\" : \"orvix.external-consent\",  \"body\":{\"pin\":\"<redacted>\"} }"));
    EXPECT_FALSE(log.has("8642"));
    // An empty slot is skipped with its line.
    host.table.OnProcessHmiMsg = nullptr;
    // An empty slot 17 still yields 1, and the message is dropped with the null-API line.
    EXPECT_EQ(deliver_from(kDmChain, consent), 1);
    EXPECT_TRUE(log.has("HMI_API Hmi response api is null"));
}

// External consent starts an install: the host gets it only from the DM client, and a drop says so.
TEST(Dispatcher, ExternalConsentOnlyFromTheDmClient) {
    Host host;
    host.table.OnProcessHmiMsg = on_process;
    ASSERT_EQ(agent_init(&host.config), 0);
    LogCapture log;
    g_slot17.clear();
    const std::string consent = R"({"type":"orvix.external-consent","body":{"install-consent":"yes"}})";
    // Neither a group nor a ua sender, and no sender at all, gets the consent through. Only
    // kDmChain reaches slot 17.
    for (const char *chain : {R"([{"group":"nodeagent-ui"}])", R"([{"group":"system-agent"}])", R"([{"ua":"ecu1"}])"})
        EXPECT_EQ(deliver_from(chain, consent), 1) << chain;
    EXPECT_EQ(ProcessQM7BusMessage(consent.c_str()), 1);  // no sender known
    EXPECT_TRUE(g_slot17.empty());
    EXPECT_TRUE(log.has("Dropped orvix.external-consent: not from a sender that may send it"));
    EXPECT_EQ(deliver_from(kDmChain, consent), 1);
    EXPECT_EQ(g_slot17, std::vector<std::string>{consent});
}

TEST(Library, VersionsAndExportedSymbols) {
    // rfind with position 0 tests only for a prefix.
    EXPECT_EQ(std::string(panelbridge_get_version()).rfind("panelbridge_get_version-", 0), 0u);
    EXPECT_STREQ(qm7bus_get_version(), qm7bus_version());

    std::set<std::string> expected = {
        "hmi_client_start", "hmi_client_stop", "panelbridge_get_version", "panelbridge_send_qm7bus",
        "qm7bus_nodeagent_is_ready", "qm7bus_get_version", "hmi_debug", "HMI_INFO_FILE_PATH",
        "HMI_INFO_FILE_PATH_2", "f_malloc", "f_realloc", "f_strdup", "f_asprintf", "currentms", "get_random_num",
        "store_info", "read_info", "persistent_file_exist", "persistent_file_delete", "json_get_property",
        "get_pkg_campaignID_from_json", "qm7bus_msg_parse", "qm7bus_msg_parser", "hmi_policy_satisfy",
        "query_updates_info_release", "hmi_simulator", "hmi_result_string", "hmi_get_stage_string",
        "send_query_updates", "send_ota_mode_request", "send_query_updates_msg", "send_ota_mode_request_msg",
        "sendQueryLockOutInfoToSA", "send_policy_check_message", "r407_30sec_delay_thread_function",
        "r407_60sec_delay_thread_function", "is_others_download_status_changed", "reset_is_poli_cancel_clicked_flag"};
// Stringizes each getter's name, its first macro argument, from both getter lists.
#define PB_NAME(name, ...) expected.insert(#name);
    PANELBRIDGE_GETTERS(PB_NAME)
    PANELBRIDGE_VERSION_GETTERS(PB_NAME)
#undef PB_NAME
    EXPECT_EQ(expected.size(), 38u + 41u); // 42 getters with the campaign id

    std::set<std::string> exported;
    // Lists the library's defined dynamic symbols. The regex keeps text, data, bss, read-only and
    // weak-object entries and skips names that start with an underscore.
    FILE *p = popen("nm -D --defined-only " PANELBRIDGE_SO, "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    std::regex sym(R"(^\S+ [TDBRV] (\S+)\n?$)");
    std::cmatch m;
    while (fgets(buf, sizeof buf, p))
        if (std::regex_match(buf, m, sym) && m[1].str().rfind("_", 0) != 0)
            exported.insert(m[1]);
    pclose(p);
    // Set equality fails both on a missing export and on any extra one.
    EXPECT_EQ(exported, expected);
}

} // namespace
