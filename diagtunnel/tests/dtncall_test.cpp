// dtncall (and through it the shared library as callers link it) against an in-process broker, a
// scripted fleet diagnostics agent and a policy agent answering consent.
#include <sys/wait.h>

#include "bus_fixture.h"

namespace {

using namespace dtntest;

// Unlike BusTest it keeps no in-process handle. dtncall runs as a child process against this
// broker, answered by an agent and by a policy agent.
class DtncallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        broker_ = std::make_unique<BrokerThread>(pki());
        agent_ = std::make_unique<Peer>(pki(), "agent");
        hmi_ = std::make_unique<Peer>(pki(), "hmi");
        ASSERT_TRUE(agent_->start(broker_->url()));
        ASSERT_TRUE(hmi_->start(broker_->url()));
        write_file(dir_.path() / "uds.json", kUdsConfig);
        // Canned answers by the kind of request.
        agent_->handle([](Peer &p, const Peer::Message &m) {
            json_ptr req(json_tokener_parse(m.data.c_str()));
            json_object *body = nullptr;
            json_object_object_get_ex(req.get(), "body", &body);
            if (json_object_object_get_ex(body, "uds", nullptr))
                p.reply(m, R"({"uds":{"resp":"0x59","subfunction":"UDS_REPORT_DTC_BY_STATUS_MASK",
                              "data-record":[{"phy-req-id":"0x7E0","data":"FF12345608"}]},"targetAddress":"0x07E0"})");
            else if (json_object_object_get_ex(body, "version", nullptr))
                p.reply(m, R"({"version":"SW 1.2.3","targetAddress":"0x07E0"})");
            else
                p.reply(m, R"({"routine-response":[{"service":"0x14","requested-time":"","responded-time":"",)"
                           R"("response-data":"54","error":"Command not executed"}],"targetAddress":"0x0007E0"})");
        });
        // Every message the policy agent gets is answered with an accepted consent, whatever it
        // asks.
        hmi_->handle([](Peer &p, const Peer::Message &m) {
            p.send(QM7BUS_ADDR_UA, m.from_ua, R"({"type":"orvix.external-consent","body":{"consent-status":"accepted"}})");
        });
    }

    // Runs dtncall with args; returns its exit status and standard output.
    std::pair<int, std::string> dtncall(const std::string &args) {
        // Each path is shell-quoted because popen runs the whole line through the shell.
        std::string cmd = shell_quote(DTNCALL_BIN) + " --host 127.0.0.1 --port " + std::to_string(broker_->port()) +
                          " --cert " + shell_quote((pki() / "caller").string()) + " --uds " +
                          shell_quote((dir_.path() / "uds.json").string()) + " --log -1 " + args;
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[512];
        // Reads to end of file, so the child's output is fully drained before pclose waits for it.
        while (p && fgets(buf, sizeof buf, p))
            out += buf;
        int status = p ? pclose(p) : -1;
        // A child ended by a signal, or a failed popen, gives status -1.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
    }

    TempDir dir_;
    std::unique_ptr<BrokerThread> broker_;
    std::unique_ptr<Peer> agent_, hmi_;
};

TEST_F(DtncallTest, EachCommandPrintsItsResultAndData) {
    write_file(dir_.path() / "cmd.json", R"({"ecu":{"ServerAddress":"7E0"},"commands":[{"service":"0x14","data":"0xFFFFFF"}]})");
    struct Case {
        std::string args;
        int status;
        std::string out;
    };
    // The expected lines trace the canned replies. The five-byte record FF12345608 gives result 5
    // for sub-functions 2 and 4, and a version buffer of 4 turns "SW 1.2.3" into "SW 1".
    // Sub-function 7 is refused with -3 and exit status 1, consent type 2 gives 4 and exit 1, and
    // an unknown command exits with 2.
    const std::vector<Case> cases = {
        {"version 0x7E0", 0, "result=0\nversion=SW 1.2.3\n"},
        {"version 0x7E0 4", 0, "result=0\nversion=SW 1\n"},
        {"read 0x7E0 2 9", 0, "result=5\nrecord 0 ta=0x07E0 name=ENGINE data=FF12345608\n"},
        {"read-record 0x7E0 4 0x123456 1", 0, "result=5\nrecord 0 ta=0x07E0 name=ENGINE data=FF12345608\n"},
        {"read 0x7E0 7 1", 1, "result=-3\n"},
        {"clear 0x7E0 0xFFFFFF", 0,
         "result=0\nresponse={ \"routine-response\": [ { \"service\": \"0x14\", \"requested-time\": \"\", \"responded-time\": \"\", "
         "\"response-data\": \"54\", \"error\": \"Command not executed\" } ], \"targetAddress\": \"0x0007E0\" }\n"},
        {"command " + shell_quote((dir_.path() / "cmd.json").string()), 0, ""},
        {"consent 0 42", 0, "result=1\n"},
        {"consent 2 42", 1, "result=4\n"},
        {"bogus", 2, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        auto [status, out] = dtncall(c.args);
        EXPECT_EQ(status, c.status) << out;
        // An empty expected output means only the exit status is checked.
        if (!c.out.empty()) {
            EXPECT_EQ(out, c.out);
        }
    }
    // The remote command's request carried the caller's routine.
    bool seen = false;
    // Any request to the agent carrying the routine name counts.
    for (const auto &m : agent_->messages())
        seen = seen || m.data.find("custom_commands") != std::string::npos;
    EXPECT_TRUE(seen);
}

TEST_F(DtncallTest, InitFailureIsReported) {
    std::string cmd = shell_quote(DTNCALL_BIN) + " --host 127.0.0.1 --port 1 --cert /nonexistent --uds " +
                      shell_quote((dir_.path() / "uds.json").string()) + " --log -1 version 0x7E0";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256] = {};
    // Only the first line of output is compared.
    std::string out = fgets(buf, sizeof buf, p) ? buf : "";
    int status = pclose(p);
    EXPECT_EQ(out, "result=init-failed\n");
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

} // namespace
