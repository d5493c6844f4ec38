// The bus glue against a real broker: the fixed sending chain, the DM client's presence, incoming
// messages with their sender, restarts after a release, and a start without identity.
#include "client_harness.hpp"
#include "host.h"

namespace {

using namespace pbtest;
using qm7test::Mode;
using qm7test::TestClient;

const fs::path &pki() {
    static TempDir dir;
    static bool made = [] {
        qm7test::make_cert(dir.path(), "broker", {"--broker"});
        qm7test::make_cert(dir.path(), "dm", {"--dm-client"});
        qm7test::make_cert(dir.path(), "hmi", {"--group", "nodeagent-ui"});
        for (const char *g : {"update-listener", "nodeagent-ui", "policy-agent", "system-agent", "hmi-sim", "other-group"})
            qm7test::make_cert(dir.path(), g, {"--group", g});
        qm7test::make_cert(dir.path(), "collector", {"--ua", "/QNODE/COLLECTOR"});
        return true;
    }();
    (void)made;
    return dir.path();
}

// A host whose agent joins the broker with the "hmi" identity.
struct BusHost : Host {
    qm7test::BrokerThread broker{pki()};
    BusHost() {
        cert_dir = pki().string();
        url = broker.url();
        config.cert_dir = cert_dir.data();
        config.broker_url = url.data();
    }
};

std::unique_ptr<TestClient> peer(const BusHost &host, const std::string &name) {
    auto c = std::make_unique<TestClient>(pki(), name, Mode::Threaded);
    EXPECT_EQ(c->start(host.broker.url()), 0);
    EXPECT_TRUE(c->wait_connected()) << name;
    return c;
}

// Sends until the client is connected (a send before that is refused, not queued).
bool send_when_connected(const std::string &text, int to_nodeagent) {
    return eventually([&] { return panelbridge_send_qm7bus(text.c_str(), to_nodeagent) == 0; });
}

TEST(BusGlue, EveryMessageGoesToTheFixedChain) {
    BusHost host;
    std::vector<std::unique_ptr<TestClient>> chain;
    for (const char *name : {"update-listener", "nodeagent-ui", "policy-agent", "system-agent", "hmi-sim", "collector"})
        chain.push_back(peer(host, name));
    auto dm = peer(host, "dm");
    auto other = peer(host, "other-group");
    ASSERT_EQ(hmi_client_start(&host.config, "hmi"), 0);
    ASSERT_TRUE(eventually([] { return qm7bus_nodeagent_is_ready() == 1; })); // the newcomer's snapshot

    ASSERT_TRUE(send_when_connected(R"({"type":"first"})", 0));
    for (auto &c : chain)
        EXPECT_TRUE(eventually([&] { return c->message_count() == 1; }));
    ASSERT_EQ(panelbridge_send_qm7bus(R"({"type":"second"})", 1), 0);
    EXPECT_TRUE(eventually([&] { return dm->message_count() == 1; }));
    for (auto &c : chain)
        EXPECT_TRUE(eventually([&] { return c->message_count() == 2; }));
    EXPECT_EQ(dm->messages()[0].data, std::string(R"({"type":"second"})") + '\0');
    EXPECT_EQ(chain[0]->messages()[0].from, R"([{"group":"nodeagent-ui"}])");
    EXPECT_EQ(other->message_count(), 0u);
    EXPECT_EQ(dm->message_count(), 1u);
}

std::atomic<int> g_waits{0};
void count_wait(unsigned) { ++g_waits; }

TEST(BusGlue, DmPresenceIncomingMessagesAndTheirSender) {
    BusHost host;
    LogCapture log;
    Dispatched::reset();
    panelbridge::set_runner_dispatch(Dispatched::record);
    panelbridge::set_ready_wait(count_wait);
    ASSERT_EQ(hmi_client_start(&host.config, "hmi"), 0);
    EXPECT_EQ(qm7bus_nodeagent_is_ready(), 0);
    auto ui = peer(host, "nodeagent-ui");
    ASSERT_TRUE(send_when_connected("{}", 0)); // the agent is on the bus

    auto dm = peer(host, "dm");
    ASSERT_TRUE(eventually([] { return qm7bus_nodeagent_is_ready() == 1; }));
    EXPECT_TRUE(log.has("CONNECTED: <DM-CLIENT>"));
    // With the DM client present the host's message goes out at once.
    g_waits = 0;
    EXPECT_EQ(panelbridge_send_qm7bus(R"({"type":"orvix.external-consent"})", 1), 0);
    EXPECT_EQ(g_waits.load(), 0);
    EXPECT_TRUE(eventually([&] { return dm->message_count() == 1; }));

    // A zero-length message is dropped; the next one reaches the dispatcher with its sender.
    auto *empty = new bus_message{};
    empty->content_type = "application/json";
    ASSERT_EQ(qm7bus_json_to_address(R"([{"group":"nodeagent-ui"}])", &empty->destination), 0);
    empty->data = strdup("");
    empty->length = 0;
    ASSERT_EQ(qm7bus_send_message(&dm->rec, empty, nullptr), 0);
    ASSERT_EQ(dm->send(R"([{"group":"nodeagent-ui"}])", R"({"type":"orvix.query-updates"})"), 0);
    ASSERT_TRUE(Dispatched::get().wait_for(1));
    EXPECT_TRUE(log.has("Empty incoming message (0)?"));
    EXPECT_EQ(Dispatched::get().texts, std::vector<std::string>{R"({"type":"orvix.query-updates"})"});
    EXPECT_EQ(Dispatched::get().senders, std::vector<std::string>{R"([{"special":0}])"});

    // A second connection of the DM client (a restart) going away leaves the first one present.
    auto again = peer(host, "dm");
    ASSERT_TRUE(eventually([&] { return log.count("CONNECTED: <DM-CLIENT>") >= 2; }));
    again.reset();
    ASSERT_TRUE(eventually([&] { return log.has("DISCONNECTED: <DM-CLIENT>"); }));
    EXPECT_EQ(qm7bus_nodeagent_is_ready(), 1);
    dm.reset();
    EXPECT_TRUE(eventually([] { return qm7bus_nodeagent_is_ready() == 0; }));
}

TEST(BusGlue, ReleaseRestartsUntilStopped) {
    BusHost host;
    auto ui = peer(host, "nodeagent-ui");
    ASSERT_EQ(hmi_client_start(&host.config, "hmi"), 0);
    ASSERT_TRUE(send_when_connected(R"({"n":1})", 0));
    ASSERT_TRUE(eventually([&] { return ui->message_count() == 1; }));
    int before = panelbridge::client_restart_count();
    // The bus library lets the client go (as after a fatal error): the glue starts it again.
    ASSERT_EQ(qm7bus_stop_client(panelbridge::client_record()), 0);
    ASSERT_TRUE(eventually([&] { return panelbridge::client_restart_count() == before + 1; }));
    ASSERT_TRUE(send_when_connected(R"({"n":2})", 0));
    EXPECT_TRUE(eventually([&] { return ui->message_count() >= 2; }));
    // After the stop the release is final.
    hmi_client_stop();
    EXPECT_EQ(panelbridge::client_restart_count(), before + 1);
    EXPECT_EQ(qm7bus_stop_client(panelbridge::client_record()), QM7BUS_ERR_STOPPED);
    EXPECT_NE(panelbridge_send_qm7bus("{}", 0), 0);
}

TEST(BusGlue, MissingCaStartsWithoutIdentity) {
    Host host;
    LogCapture log;
    fs::create_directories(host.cert_dir);
    fs::copy(pki() / "hmi", fs::path(host.cert_dir) / "hmi");
    ASSERT_EQ(hmi_client_start(&host.config, "hmi"), 0);
    EXPECT_EQ(panelbridge::client_identity_kind(), QM7BUS_IDENTITY_NONE);
    EXPECT_TRUE(log.has("Failed to open " + host.cert_dir + "/ca/ca.pem"));
    hmi_client_stop();
    fs::copy(pki() / "ca", fs::path(host.cert_dir) / "ca");
    ASSERT_EQ(hmi_client_start(&host.config, "hmi"), 0);
    EXPECT_EQ(panelbridge::client_identity_kind(), QM7BUS_IDENTITY_X509);
}

} // namespace
