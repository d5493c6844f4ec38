// panelapp: its command line, its external consent handling in process (sends recorded), and the
// program itself against a broker with peers for the DM client, the system agent and the policy agent.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "client_harness.hpp"
#include "panelapp.h"
#include "support.h"

// Handed to posix_spawn, so the child gets the test's environment.
extern char **environ;

namespace {

using namespace pbtest;
using qm7test::Mode;
using qm7test::TestClient;

// Runs the program to its end; its status and standard output.
std::pair<int, std::string> run(const std::vector<std::string> &args) {
    // The arguments are joined with plain spaces and no quoting, because the shell parses the
    // line, so an argument must not contain spaces or shell characters.
    std::string cmd = PANELAPP_BIN;
    for (const auto &a : args)
        cmd += " " + a;
    // stderr is merged into stdout, so error text is part of the captured output too.
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    int status = p ? pclose(p) : -1;
    // A failed popen or a child ended by a signal gives status -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(PanelappCommandLine, HelpVersionAndMissingCertificates) {
    // -h prints the usage text and exits with 1, and an unknown option also exits with 1. -v exits
    // with 0 and prints the version only when -d is given.
    auto [help, usage] = run({"-h"});
    EXPECT_EQ(help, 1);
    EXPECT_NE(usage.find("Usage: "), std::string::npos);
    EXPECT_NE(usage.find("\n  -D MIN"), std::string::npos);
    EXPECT_NE(usage.find("default 15"), std::string::npos);
    EXPECT_EQ(run({"-x"}).first, 1);
    EXPECT_EQ(run({"-v"}), std::make_pair(0, std::string()));
    auto [version, text] = run({"-d", "-v"});
    EXPECT_EQ(version, 0);
    EXPECT_NE(text.find("main:123 hmi panelbridge_get_version-"), std::string::npos) << text;
    // With -d and a broker URL but no -k, the program exits with 1 and prints both the URL and the
    // certificate directory, which shows as (NULL).
    auto [missing, why] = run({"-d", "-u", "tcp://127.0.0.1:1"});
    EXPECT_EQ(missing, 1);
    EXPECT_NE(why.find("Not found qm7bus-broker url (tcp://127.0.0.1:1) or pki data (NULL)"), std::string::npos) << why;
}

// ---- the consent handling in process ----

struct Sends {
    // A function-local static list of every send: its text, and whether it was addressed to the
    // node agent.
    static std::vector<std::pair<std::string, int>> &all() {
        static std::vector<std::pair<std::string, int>> v;
        return v;
    }
    static int record(const char *text, int to_nodeagent) {
        all().emplace_back(text, to_nodeagent);
        return 0;
    }
};
// Stands in as a send hook that always fails, returning -1.
int fail_send(const char *, int) { return -1; }
// Replaces the ready wait so that it returns at once.
void no_wait(unsigned) {}

// Fixture for the panel's consent logic. It turns on external consent, routes sends into Sends,
// reports the DM client present and skips the ready wait. After agent_init it fills the shared
// campaign record with campaign 31 and the stored time-window reply id "tw".
struct Consent {
    TempDir dir;
    std::string info_dir = dir.path().string();
    hmi_agent_config config{};
    Consent() {
        config.hmi_info_dir = info_dir.data();
        config.external_consent = 1;
        Sends::all().clear();
        panelbridge::set_send_hook(Sends::record);
        panelbridge::set_dm_present(1);
        panelbridge::set_ready_wait(no_wait);
        panelbridge::campaign_record() = hmi_pkg_info{};
        EXPECT_EQ(agent_init(&config), 0);
        // The campaign 31 is followed; the daemon asked for the install window "tw".
        hmi_pkg_info &info = panelbridge::campaign_record();
        info.valid = 1;
        info.campaign.id = 31;
        info.campaign.component_cnt = 1;
        strcpy(info.time_window_reply_id, "tw");
        strcpy(info.download_pkg_name, "b");
        strcpy(info.download_pkg_version, "5");
    }
    ~Consent() {
        hmi_client_stop();
        panelbridge::set_send_hook(nullptr);
        panelbridge::set_dm_present(0);
        panelbridge::set_ready_wait(nullptr);
        panelbridge::campaign_record() = hmi_pkg_info{};
    }
    // Reads each recorded message's "type"; a message without one counts as "?".
    static std::vector<std::string> types() {
        std::vector<std::string> out;
        for (const auto &[text, to] : Sends::all()) {
            auto o = parse(text);
            json_object *t = nullptr;
            out.push_back(json_object_object_get_ex(o.get(), "type", &t) ? json_object_get_string(t) : "?");
        }
        return out;
    }
};

// OnConfirmUpdate sends exactly one request, to the node agent (flag 1). Its reply-id is all
// digits, and its consent data names campaign 31.
TEST(PanelappConsent, ConfirmUpdateAsksTheServer) {
    Consent c;
    hmi_routines *table = get_routine(&c.config);
    ASSERT_NE(table->OnConfirmUpdate, nullptr);
    table->OnConfirmUpdate(&panelbridge::campaign_record(), nullptr);
    ASSERT_EQ(Sends::all().size(), 1u);
    auto [text, to] = Sends::all()[0];
    EXPECT_EQ(to, 1);
    auto o = parse(text);
    json_object *id = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(o.get(), "reply-id", &id));
    std::string reply = json_object_get_string(id);
    EXPECT_EQ(reply.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(text, R"({"type":"orvix.server-service","body":{"timeout-ms":300000,"path":"\/nodeagent\/custom\/jvd\/request-external-consent",)"
                    R"("json-body":{"consentData":"31","consentType":"Install","campaignId":"31"}},"reply-id":")" + reply + "\"}");
    // Nothing sent (no DM client): printed, no "accepted" anywhere.
    panelbridge::set_send_hook(fail_send);
    // external_consent_request returns -1 when the send hook fails.
    EXPECT_EQ(external_consent_request(), -1);
}

// Install consent is matched case-insensitively: "yes", "Yes" and "YES" are all accepted. Download
// consent "no" answers the time window, while "yes" sends an update status instead. Another
// campaign, "31x", refused install, missing download consent, or a numeric or null id send nothing
// at all.
TEST(PanelappConsent, ExternalConsentMessages) {
    const struct {
        std::string body;
        std::vector<std::string> sent;
    } cases[] = {
        {R"({"campaign-id":"31","download-consent":"no","install-consent":"yes"})",
         {"orvix.time-window", "orvix.external-consent"}},
        {R"({"campaign-id":"31","download-consent":"no","install-consent":"Yes"})",
         {"orvix.time-window", "orvix.external-consent"}},
        {R"({"campaign-id":"31","download-consent":"yes","install-consent":"YES"})",
         {"orvix.update-status", "orvix.external-consent"}},
        {R"({"campaign-id":"32","download-consent":"yes","install-consent":"yes"})", {}},
        {R"({"campaign-id":"31x","download-consent":"yes","install-consent":"yes"})", {}},
        {R"({"campaign-id":"31","download-consent":"no","install-consent":"no"})", {}},
        {R"({"campaign-id":"31","install-consent":"yes"})", {}},
        {R"({"campaign-id":31,"download-consent":"yes","install-consent":"yes"})", {}},
        {R"({"campaign-id":null,"download-consent":"yes","install-consent":"yes"})", {}},
    };
    for (const auto &k : cases) {
        Consent c;
        hmi_routines *table = get_routine(&c.config);
        // The confirm request is sent first, so the handler has campaign 31 to compare against.
        // Clearing afterwards leaves only the sends caused by the consent message.
        table->OnConfirmUpdate(&panelbridge::campaign_record(), nullptr); // remembers campaign 31
        Sends::all().clear();
        std::string message = R"({"type":"orvix.external-consent","body":)" + k.body + "}";
        table->OnProcessHmiMsg(message.c_str());
        EXPECT_EQ(Consent::types(), k.sent) << k.body;
        if (!k.sent.empty()) {
            // The "accepted" answer always comes last and is not addressed to the node agent (flag
            // 0).
            EXPECT_EQ(Sends::all().back().first, R"({"type":"orvix.external-consent","body":{"consent-status":"accepted"}})");
            EXPECT_EQ(Sends::all().back().second, 0);
        }
    }
}

// Event types 1 to 5 each send one message of the listed type. The unknown type 9 returns -1 and
// sends nothing.
TEST(PanelappConsent, EventMapping) {
    Consent c;
    const struct {
        int type, value;
        std::vector<std::string> sent;
        int result;
    } cases[] = {
        {1, 0, {"orvix.update-status"}, 0},
        {2, 0, {"orvix.time-window"}, 0},
        {3, 30, {"orvix.time-window"}, 0},
        {4, 0, {"orvix.time-window"}, 0}, // cancel: {"clear":true}
        {5, 0, {"orvix.session-request"}, 0},
        {9, 0, {}, -1},
    };
    for (const auto &k : cases) {
        Sends::all().clear();
        EXPECT_EQ(hmi_callback(k.type, k.value, 0, 0), k.result);
        EXPECT_EQ(Consent::types(), k.sent) << k.type;
    }
    Sends::all().clear();
    hmi_callback(4, 0, 0, 0);
    ASSERT_EQ(Sends::all().size(), 1u);
    // A cancel (type 4) answers the stored reply id "tw" with {"clear":true}.
    EXPECT_EQ(Sends::all()[0].first, R"({"type":"orvix.time-window","reply-to":"tw","body":{"clear":true}})");
}

// ---- the program against a broker ----

const fs::path &pki() {
    // Static, so the directory and its certificates are made once per process through the
    // immediately invoked lambda, and later calls reuse them.
    static TempDir dir;
    static bool made = [] {
        // One certificate each for the broker, the DM client, the panel in the nodeagent-ui group,
        // and the system agent.
        qm7test::make_cert(dir.path(), "broker", {"--broker"});
        qm7test::make_cert(dir.path(), "dm", {"--dm-client"});
        qm7test::make_cert(dir.path(), "hmi", {"--group", "nodeagent-ui"});
        qm7test::make_cert(dir.path(), "system-agent", {"--group", "system-agent"});
        return true;
    }();
    (void)made;
    return dir.path();
}

// panelapp as a child process; its output goes to a file.
struct Program {
    pid_t pid = -1;
    fs::path out;
    // Spawns the program with stdout opened on the log file and stderr duplicated onto it. The
    // argv pointers point into `all`, which lives until posix_spawn has returned.
    Program(const std::vector<std::string> &args, const fs::path &log) : out(log) {
        std::vector<std::string> all = {PANELAPP_BIN};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The log is created with mode 0600 and truncated, so each run starts empty.
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Program() { stop(); }
    // Sends SIGTERM and reaps the child. It returns the exit status, or -1 when the child died of
    // a signal or was already stopped; resetting pid stops the destructor from killing a second
    // time.
    int stop() {
        if (pid <= 0)
            return -1;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string output() const {
        std::ifstream in(out);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool shows(const std::string &part) const {
        // Rereads the whole log on each poll until the text shows up or eventually gives up.
        return eventually([&] { return output().find(part) != std::string::npos; });
    }
};

// The JSON text of the first message a peer got whose type is `type` ("" when none yet).
std::string first_of(TestClient &peer, const std::string &type) {
    // Goes through messages in the order they arrived and skips any that do not parse. The match
    // is printed back in plain form, so callers can compare exact strings.
    for (const auto &m : peer.messages()) {
        auto o = json_ptr(json_tokener_parse(m.data.c_str()));
        json_object *t = nullptr;
        if (o && json_object_object_get_ex(o.get(), "type", &t) && type == json_object_get_string(t))
            return json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN);
    }
    return "";
}

std::string wait_first(TestClient &peer, const std::string &type) {
    std::string found;
    // found keeps the last lookup, so a timeout returns "".
    eventually([&] { return !(found = first_of(peer, type)).empty(); });
    return found;
}

// The destination group for every message the DM peer sends to the panel.
const char *kUi = R"([{"group":"nodeagent-ui"}])";

// One executing campaign 31 with a single target, b, from version 4 to 5, not yet downloaded.
// reply-to must carry the request's reply-id.
std::string query_answer(const std::string &reply_to) {
    return R"({"type":"orvix.query-updates","reply-to":")" + reply_to +
           R"(","body":{"campaigns":[{"id":"31","executing":true,"policies":[],"targets":[
           {"package":{"name":"b","type":"/ECU/B","version":"5","current-version":"4","terminal-failure":false,
           "download-consent":{"state":1},"version-list":{"5":{"downloaded":false}}}}]}]}})";
}

// The broker member is built first. Both peers connect before the program is spawned, and the
// constructor waits until the program logs that the DM client connected.
struct ProgramRun {
    qm7test::BrokerThread broker{pki()};
    TempDir info;
    std::unique_ptr<TestClient> dm, system;
    std::unique_ptr<Program> app;

    explicit ProgramRun(bool external) {
        dm = std::make_unique<TestClient>(pki(), "dm", Mode::Threaded);
        system = std::make_unique<TestClient>(pki(), "system-agent", Mode::Threaded);
        EXPECT_EQ(dm->start(broker.url()), 0);
        EXPECT_EQ(system->start(broker.url()), 0);
        EXPECT_TRUE(dm->wait_connected() && system->wait_connected());
        // -d for debug output, -k for the certificates, -u for the broker, -f for the info
        // directory, and -m only for external consent.
        std::vector<std::string> args = {"-d", "-k", pki().string(), "-u", broker.url(), "-f", info.path().string()};
        if (external)
            args.push_back("-m");
        app = std::make_unique<Program>(args, info.path() / "panelapp.out");
        EXPECT_TRUE(app->shows("CONNECTED: <DM-CLIENT>"));
    }

    // Adopts campaign 31: the DM client announces it, panelapp asks for the list, the answer follows.
    void adopt() {
        // Announces the campaign, waits for the panel's query-updates request and answers it with
        // that request's reply-id. It then waits until the panel logs campaign 31.
        ASSERT_EQ(dm->send(kUi, R"({"type":"orvix.campaign-update","body":{"event":"START","campaign":{"id":"31"}}})"), 0);
        std::string request = wait_first(*dm, "orvix.query-updates");
        ASSERT_FALSE(request.empty()) << app->output();
        auto o = parse(request);
        json_object *id = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(o.get(), "reply-id", &id));
        ASSERT_EQ(dm->send(kUi, query_answer(json_object_get_string(id))), 0);
        ASSERT_TRUE(app->shows("msg_data.campaign_id 31"));
    }

    // The reply-id "tw-9" is what the panel's later time-window answer must quote as reply-to.
    void time_window() {
        ASSERT_EQ(dm->send(kUi, R"({"type":"orvix.time-window","reply-id":"tw-9","body":{"campaign":{"id":"31"},
            "package":{"name":"b","type":"/ECU/B","version":"5","version-list":{}}}})"), 0);
    }
};

TEST(PanelappProgram, FollowsACampaignTheDmClientScripts) {
    ProgramRun r(false);
    r.adopt();
    ASSERT_EQ(r.dm->send(kUi, R"({"type":"orvix.ready-download","body":{"campaign":{"id":"31"},
        "package":{"name":"b","type":"/ECU/B","version":"5","version-list":{}}}})"), 0);
    EXPECT_TRUE(r.app->shows("HMI_FUN 31 qm7ReadyDownload"));
    EXPECT_EQ(wait_first(*r.dm, "orvix.update-status"),
              R"({"type":"orvix.update-status","body":{"package":{"name":"b","version":"5","status":"DOWNLOAD_CONSENT"}}})");
    // The chain got it too.
    EXPECT_FALSE(wait_first(*r.system, "orvix.update-status").empty());
    ASSERT_EQ(r.dm->send(kUi, R"({"type":"orvix.download-report","body":{"package":{"name":"b","type":"/ECU/B","version":"5"},
        "downloaded-bytes":500,"expected-bytes":1000,"stage":"DS_DOWNLOAD","error":"","policies":[]}})"), 0);
    // 500 of 1000 expected bytes gives a progress of 50.
    EXPECT_TRUE(r.app->shows("HMI_FUN 31 qm7DownloadProgress 50"));
    r.time_window();
    EXPECT_TRUE(r.app->shows("HMI_FUN 31 qm7ConfirmUpdate"));
    // Without external consent, the panel answers the time window at once by quoting "tw-9".
    EXPECT_EQ(wait_first(*r.dm, "orvix.time-window"),
              R"({"type":"orvix.time-window","reply-to":"tw-9","body":{"instant":true,"duration":900}})");
    // SIGTERM ends the program with exit status 0.
    EXPECT_EQ(r.app->stop(), 0);
}

TEST(PanelappProgram, ExternalConsentInstallsNow) {
    ProgramRun r(true);
    r.adopt();
    r.time_window();
    std::string request = wait_first(*r.dm, "orvix.server-service");
    EXPECT_NE(request.find(R"("json-body":{"consentData":"31","consentType":"Install","campaignId":"31"})"), std::string::npos)
        << request;
    // With -m, the time window waits for the server's consent, so no answer has gone out yet.
    EXPECT_EQ(first_of(*r.dm, "orvix.time-window"), "");
    ASSERT_EQ(r.dm->send(kUi, R"({"type":"orvix.external-consent","body":{"campaign-id":"31","download-consent":"no",
        "install-consent":"yes"}})"), 0);
    EXPECT_EQ(wait_first(*r.dm, "orvix.time-window"),
              R"({"type":"orvix.time-window","reply-to":"tw-9","body":{"instant":true,"duration":900}})");
    // The "accepted" notice reaches the system agent peer, not only the DM client.
    EXPECT_EQ(wait_first(*r.system, "orvix.external-consent"),
              R"({"type":"orvix.external-consent","body":{"consent-status":"accepted"}})");
    EXPECT_EQ(r.app->stop(), 0);
}

} // namespace
