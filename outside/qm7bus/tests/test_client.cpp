// The client library against an in-process broker, in both running modes.
#include <gtest/gtest.h>

#include <thread>

#include "client_harness.hpp"

namespace {

using namespace qm7test;

// Runs each TEST_P below once per running mode, as named in the instantiation further down.
class ModeTest : public ::testing::TestWithParam<Mode> {};

// A broker with an update agent on its own thread and a DM client in the mode under test.
struct UaAndDm {
    // Members are built in declaration order (broker, ua, dm) whatever the initializer list says,
    // and destroyed in reverse, so both clients go away before the broker.
    explicit UaAndDm(Mode dm_mode) : dm(shared_pki(), "dm", dm_mode) {}
    bool connected() {
        // Both clients are started before either wait, so they connect side by side; the && chain
        // stops at the first failure.
        return ua.start(broker.url()) == 0 && dm.start(broker.url()) == 0 && ua.wait_connected() && dm.wait_connected();
    }
    BrokerThread broker{shared_pki()};
    TestClient ua{shared_pki(), "ua", Mode::Threaded};
    TestClient dm;
};

TEST_P(ModeTest, ExchangesMessagesWithStampedSender) {
    BrokerThread broker(shared_pki());
    TestClient hmi(shared_pki(), "hmi", GetParam());
    TestClient dm(shared_pki(), "dm", GetParam());
    ASSERT_EQ(hmi.start(broker.url()), 0);
    ASSERT_EQ(dm.start(broker.url()), 0);
    ASSERT_TRUE(hmi.wait_connected());
    ASSERT_TRUE(dm.wait_connected());

    int tag = 0;
    // The tag's address is the send's custom pointer; the delivery callback later counts it in
    // dm.deliveries.
    ASSERT_EQ(dm.send(R"([{"group":"nodeagent-ui"}])", R"({"type":"orvix.campaign-update"})", &tag), 0);
    ASSERT_TRUE(eventually([&] { return hmi.message_count() == 1 && dm.delivered_ok == 1; }));
    auto got = hmi.messages()[0];
    // Received data carries the terminating NUL of the sent text.
    EXPECT_EQ(got.data, std::string(R"({"type":"orvix.campaign-update"})") + '\0');
    // The receiver sees the sender as special 0, not as dm's own chain.
    EXPECT_EQ(got.from, R"([{"special":0}])");
    EXPECT_EQ(got.items.count("1.3.6.1.4.1.61827.1.6"), 1u);
    // In caller-driven mode callbacks run on the thread that drives the client; in own-thread mode
    // on a thread that is not the test's.
    if (GetParam() == Mode::Driven) {
        EXPECT_EQ(got.thread, hmi.driver_thread); // callbacks on the caller's own thread
    } else {
        EXPECT_NE(got.thread, std::this_thread::get_id());
    }

    // The answer goes back to the sender's stamped chain.
    ASSERT_EQ(hmi.send(got.from, R"({"reply-to":"x"})"), 0);
    ASSERT_TRUE(eventually([&] { return dm.message_count() == 1; }));
    EXPECT_EQ(dm.messages()[0].from, R"([{"group":"nodeagent-ui"},{"group":"update-listener"}])");
    // deliveries is written from callback threads, so it is read under the client's mutex.
    std::lock_guard lk(dm.mu);
    EXPECT_EQ(dm.deliveries[&tag], 1);
}

TEST_P(ModeTest, ReleaseComesExactlyOnce) {
    BrokerThread broker(shared_pki());
    // Stopped while connected, and stopped before ever reaching a broker (nothing listens on port 1).
    for (const std::string &url : {broker.url(), std::string("tcp://127.0.0.1:1")}) {
        TestClient c(shared_pki(), "ua", GetParam());
        ASSERT_EQ(c.start(url), 0);
        if (url == broker.url()) {
            ASSERT_TRUE(c.wait_connected());
        }
        EXPECT_EQ(qm7bus_stop_client(&c.rec), 0);
        qm7bus_stop_client(&c.rec); // a second stop changes nothing
        // The release callback may come on another thread, so wait for it, then sleep 50 ms to see
        // that no second one follows.
        ASSERT_TRUE(eventually([&] { return c.released == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(c.released, 1);
        // Once released, the record counts as stopped.
        EXPECT_EQ(qm7bus_stop_client(&c.rec), QM7BUS_ERR_STOPPED);
        std::lock_guard lk(c.mu);
        EXPECT_EQ(c.statuses.back(), QM7BUS_STATUS_CLIENT_STOPPED);
    }
}

// On a busy machine a released client's thread can take seconds to free its connection; the caller's
// qm7bus_fini_ll must still see it end, or the process exits under it. The release callback stands in
// for that slow end here.
TEST(Client, FiniWaitsForAThreadThatIsSlowToEnd) {
    BrokerThread broker(shared_pki());
    TestClient c(shared_pki(), "ua", Mode::Threaded);
    std::atomic<bool> releasing{false}, ended{false};
    // The hook keeps the release running for 3 seconds, standing in for a client thread that is
    // slow to finish.
    c.on_release_hook = [&](TestClient &) {
        releasing = true;
        std::this_thread::sleep_for(std::chrono::seconds(3));
        ended = true;
    };
    ASSERT_EQ(c.start(broker.url()), 0);
    ASSERT_TRUE(c.wait_connected());
    qm7bus_stop_client(&c.rec);
    ASSERT_TRUE(eventually([&] { return releasing.load(); }));
    // Called while the hook still sleeps; ended being true afterwards shows fini waited for that
    // thread.
    qm7bus_fini_ll();
    EXPECT_TRUE(ended);
}

TEST_P(ModeTest, ReleaseMayStartTheRecordAgain) {
    BrokerThread broker(shared_pki());
    TestClient c(shared_pki(), "hmi", GetParam());
    std::string url = broker.url();
    std::atomic<bool> restart{true};
    c.on_release_hook = [&](TestClient &t) {
        // exchange(false) lets only the first release restart the record, so the second stop below
        // ends it for good.
        if (restart.exchange(false)) {
            EXPECT_EQ(qm7bus_init_client(&t.rec, url.c_str()), 0);
        }
    };
    ASSERT_EQ(c.start(url), 0);
    ASSERT_TRUE(c.wait_connected());
    qm7bus_stop_client(&c.rec);
    // released must reach 1 while the restarted record is connected again.
    ASSERT_TRUE(eventually([&] { return c.released == 1 && c.connected; })); // released, then back
    qm7bus_stop_client(&c.rec);
    ASSERT_TRUE(eventually([&] { return c.released == 2; }));
}

TEST_P(ModeTest, SurvivesBrokerRestartAndFailsPendingOnce) {
    // Held by pointer so the broker can be destroyed and rebuilt on the same port, letting the
    // clients reconnect to the same URL.
    auto broker = std::make_unique<BrokerThread>(shared_pki());
    int port = broker->port();
    TestClient ua(shared_pki(), "ua", GetParam());
    TestClient dm(shared_pki(), "dm", GetParam());
    ASSERT_EQ(ua.start(broker->url()), 0);
    ASSERT_EQ(dm.start(broker->url()), 0);
    ASSERT_TRUE(ua.wait_connected() && dm.wait_connected());

    int sent = 0;
    // Counts only the sends the client took (result 0); only those are owed a delivery callback.
    for (int i = 0; i < 200; ++i)
        sent += dm.send(R"([{"ua":"/ECU/A"}])", "{}") == 0;
    broker.reset();
    ASSERT_TRUE(eventually([&] { return !dm.connected && !ua.connected; }));
    // Every taken message has had its one delivery callback, delivered or not.
    ASSERT_TRUE(eventually([&] { return dm.delivered_ok + dm.delivered_failed == sent; }));
    // While disconnected, new sends are refused at once rather than queued.
    EXPECT_EQ(dm.send(R"([{"ua":"/ECU/A"}])", "{}"), QM7BUS_ERR_NOT_CONNECTED);

    broker = std::make_unique<BrokerThread>(shared_pki(), port);
    ASSERT_TRUE(ua.wait_connected() && dm.wait_connected());
    // Baseline so that only messages arriving after the restart count.
    size_t before = ua.message_count();
    // The newcomer may register before the other side; retry until the update agent is present.
    ASSERT_TRUE(eventually([&] {
        int ok_before = dm.delivered_ok;
        if (dm.send(R"([{"ua":"/ECU/A"}])", R"({"after":"restart"})") != 0)
            return false;
        // Waits up to 500 ms for an outcome of this send, but only an arrival at the update agent
        // ends the outer retry.
        eventually([&] { return dm.delivered_ok + dm.delivered_failed > ok_before + 0 || ua.message_count() > before; },
                   std::chrono::milliseconds(500));
        return ua.message_count() > before;
    }));
}

TEST_P(ModeTest, SendsFromManyThreads) {
    UaAndDm bus(GetParam());
    ASSERT_TRUE(bus.connected());
    TestClient &ua = bus.ua, &dm = bus.dm;
    constexpr int kThreads = 8, kEach = 250;
    // Counts nonzero send results across all threads.
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    // Sized once and never resized, so every send gets a distinct tag address that stays valid
    // until its delivery callback.
    std::vector<int> tags(kThreads * kEach);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                refused += dm.send(R"([{"ua":"/ECU/A"}])", "{\"n\":" + std::to_string(t * kEach + i) + "}",
                                   &tags[static_cast<size_t>(t * kEach + i)]) != 0;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(refused, 0);
    ASSERT_TRUE(eventually([&] { return ua.message_count() == kThreads * kEach && dm.delivered_ok == kThreads * kEach; }));
    std::lock_guard lk(dm.mu);
    // 8 × 250 = 2000 distinct tags must all appear among the deliveries, and each exactly once.
    EXPECT_EQ(dm.deliveries.size(), tags.size());
    for (auto &[custom, count] : dm.deliveries)
        EXPECT_EQ(count, 1);
}

// A send from another thread goes out on that thread when the session is free: it does not wait for the
// client's own loop, here held up in a callback (own thread) or not run at all (caller-driven).
TEST_P(ModeTest, SendsLeaveWhileTheClientsLoopIsHeldUp) {
    UaAndDm bus(GetParam());
    ASSERT_TRUE(bus.connected());
    TestClient &ua = bus.ua, &dm = bus.dm;
    std::atomic<bool> held{false}, let_go{false};
    if (GetParam() == Mode::Threaded) {
        // In own-thread mode dm's loop is held inside a message callback until let_go is set; ua's
        // send to special 0 gives it that message.
        dm.on_message_hook = [&](TestClient &) {
            held = true;
            eventually([&] { return let_go.load(); });
        };
        ASSERT_EQ(ua.send(R"([{"special":0}])", R"({"hold":"on"})"), 0);
        ASSERT_TRUE(eventually([&] { return held.load(); }));
    } else {
        // In caller-driven mode the driver is paused and parked, so no loop runs at all.
        dm.paused = true;
        ASSERT_TRUE(eventually([&] { return dm.parked.load(); }));
    }
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(dm.send(R"([{"ua":"/ECU/A"}])", "{\"n\":" + std::to_string(i) + "}"), 0);
    // The three messages must reach ua while dm's loop is still held, so they left on the sending
    // thread.
    EXPECT_TRUE(eventually([&] { return ua.message_count() == 3; }));
    let_go = true;
    dm.paused = false;
    // Delivery callbacks are awaited only after the loop is free again.
    ASSERT_TRUE(eventually([&] { return dm.delivered_ok == 3; }));
    auto got = ua.messages();
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(got[static_cast<size_t>(i)].data, "{\"n\":" + std::to_string(i) + "}" + '\0');
}

// Written partly by the sending thread and partly by the loop (big messages fill the socket), the
// messages of one thread still arrive whole and in the order they were sent.
TEST_P(ModeTest, OneThreadsSendsArriveInOrderWhateverWritesThem) {
    UaAndDm bus(GetParam());
    ASSERT_TRUE(bus.connected());
    TestClient &ua = bus.ua, &dm = bus.dm;
    constexpr int kCount = 24;
    auto text = [](int i) {
        // i % 4 picks the padding: for i = 5 that is 1,500,000 'f' characters, for i = 7 it is
        // 70,000 'h' characters, and 10 characters otherwise.
        std::string pad(i % 4 == 1 ? 1500000 : i % 4 == 3 ? 70000 : 10, static_cast<char>('a' + i % 26));
        return "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}";
    };
    std::thread sender([&] {
        for (int i = 0; i < kCount; ++i)
            EXPECT_EQ(dm.send(R"([{"ua":"/ECU/A"}])", text(i)), 0);
    });
    // All sends come from this one thread, so their order is defined.
    sender.join();
    ASSERT_TRUE(eventually([&] { return ua.message_count() == kCount && dm.delivered_ok == kCount; },
                           std::chrono::seconds(120)));
    auto got = ua.messages();
    for (int i = 0; i < kCount; ++i)
        EXPECT_TRUE(got[static_cast<size_t>(i)].data == text(i) + '\0') << "message " << i << " out of place";
}

INSTANTIATE_TEST_SUITE_P(Both, ModeTest, ::testing::Values(Mode::Threaded, Mode::Driven),
                         [](const auto &info) { return info.param == Mode::Threaded ? "OwnThread" : "CallerDriven"; });

TEST(Client, RefusedSends) {
    BrokerThread broker(shared_pki());
    TestClient dm(shared_pki(), "dm", Mode::Threaded);
    // A record never started refuses sends as stopped.
    EXPECT_EQ(dm.send(R"([{"special":0}])", "{}"), QM7BUS_ERR_STOPPED); // never started
    ASSERT_EQ(dm.start(broker.url()), 0);
    ASSERT_TRUE(dm.wait_connected());
    bus_message m{};
    m.content_type = "application/json";
    // The length alone decides this refusal; data is null.
    m.length = QM7BUS_MAX_DATA + 1;
    m.data = nullptr;
    EXPECT_EQ(qm7bus_send_message(&dm.rec, &m, nullptr), QM7BUS_ERR_TOO_BIG);
    // Kind 7 is not a valid address kind.
    bus_address bad{7, 0, nullptr, nullptr};
    m.destination = &bad;
    m.length = 1;
    // Length 1 covers only the terminating NUL of the empty string.
    m.data = const_cast<char *>("");
    EXPECT_EQ(qm7bus_send_message(&dm.rec, &m, nullptr), QM7BUS_ERR_INVALID);
    // Nobody matches, or only the sender itself (no echo): taken, then reported not delivered.
    ASSERT_EQ(dm.send(R"([{"group":"nobody"}])", "{}"), 0);
    ASSERT_EQ(dm.send(R"([{"special":0}])", "{}"), 0);
    // Both sends were taken, and each is reported undelivered; the second because the only match
    // is the sender itself.
    ASSERT_TRUE(eventually([&] { return dm.delivered_failed == 2; }));
    EXPECT_EQ(dm.message_count(), 0u);
    qm7bus_stop_client(&dm.rec);
    ASSERT_TRUE(eventually([&] { return dm.released == 1; }));
    EXPECT_EQ(dm.send(R"([{"special":0}])", "{}"), QM7BUS_ERR_STOPPED);
}

// A start that fails at once still owes exactly one release, delivered by the stop.
TEST(Client, FailedStartStillReleasesOnce) {
    TestClient c(shared_pki(), "dm", Mode::Threaded);
    // Wrong scheme, a port above 65535 and a port that is not a number are all URL errors.
    for (const char *url : {"http://127.0.0.1:9133", "tcp://127.0.0.1:99999", "tcp://127.0.0.1:x"}) {
        c.released = 0;
        EXPECT_EQ(c.start(url), QM7BUS_ERR_URL) << url;
        EXPECT_EQ(qm7bus_stop_client(&c.rec), 0);
        EXPECT_EQ(c.released, 1); // synchronously: no thread ever ran
        EXPECT_EQ(qm7bus_stop_client(&c.rec), QM7BUS_ERR_STOPPED);
    }
    // Length 10 is the nine characters of "not a key" plus the NUL.
    bus_pem_buffer junk{const_cast<char *>("not a key"), 10, 0, QM7BUS_FORMAT_PEM};
    c.rec.identity.x509.private_key = &junk;
    c.released = 0;
    EXPECT_EQ(c.start("tcp://127.0.0.1:9133"), QM7BUS_ERR_IDENTITY);
    EXPECT_EQ(qm7bus_stop_client(&c.rec), 0);
    EXPECT_EQ(c.released, 1);
    // Stops from several threads at once still give one release.
    for (int round = 0; round < 100 && c.released <= round + 2; ++round) {
        ASSERT_EQ(c.start("tcp://127.0.0.1:x"), QM7BUS_ERR_URL);
        std::atomic<bool> go{false};
        std::vector<std::thread> stoppers;
        for (int i = 0; i < 4; ++i)
            stoppers.emplace_back([&] {
                // Busy-waits so that all four stops start as close together as possible.
                while (!go) {
                }
                qm7bus_stop_client(&c.rec);
            });
        go = true;
        for (auto &t : stoppers)
            t.join();
    }
    // 1 from the key case plus one per round for 100 rounds.
    EXPECT_EQ(c.released, 101);
}

TEST(Client, ForeignIdentitiesAreRefused) {
    BrokerThread broker(shared_pki());
    // A client whose certificate another CA issued, and one that does not trust the broker's CA.
    TestClient intruder(shared_pki(), "other/intruder", Mode::Threaded, "ca");
    TestClient distrustful(shared_pki(), "dm", Mode::Threaded, "other/ca");
    ASSERT_EQ(intruder.start(broker.url()), 0);
    ASSERT_EQ(distrustful.start(broker.url()), 0);
    for (auto *c : {&intruder, &distrustful}) {
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lk(c->mu);
            // At least two failure statuses show the client retried and failed again, and it must
            // never reach RUNNING.
            return std::count(c->statuses.begin(), c->statuses.end(), QM7BUS_STATUS_REGISTRATION_FAILED) +
                       std::count(c->statuses.begin(), c->statuses.end(), QM7BUS_STATUS_CONNECTION_ABORTED) +
                       std::count(c->statuses.begin(), c->statuses.end(), QM7BUS_STATUS_CONNECTION_BROKE) >= 2;
        }));
        EXPECT_FALSE(c->connected);
        std::lock_guard lk(c->mu);
        EXPECT_EQ(std::count(c->statuses.begin(), c->statuses.end(), QM7BUS_STATUS_RUNNING), 0);
    }
}

TEST(Client, PresenceSnapshotAndChanges) {
    BrokerThread broker(shared_pki());
    TestClient hmi(shared_pki(), "hmi", Mode::Threaded);
    ASSERT_EQ(hmi.start(broker.url()), 0);
    ASSERT_TRUE(hmi.wait_connected());
    {
        TestClient ua(shared_pki(), "ua", Mode::Threaded);
        ASSERT_EQ(ua.start(broker.url()), 0);
        ASSERT_TRUE(ua.wait_connected());
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lk(ua.mu);
            return !ua.presence.empty();
        }));
        std::lock_guard lk(ua.mu);
        // A new client first gets a snapshot; each presence entry is a pair of chain text.
        EXPECT_EQ(ua.presence[0].first, R"([{"special":1},{"group":"nodeagent-ui"},{"group":"update-listener"}])");
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(hmi.mu);
        return hmi.presence.size() >= 3;
    }));
    std::lock_guard lk(hmi.mu);
    EXPECT_EQ(hmi.presence[0].first, R"([{"special":1}])");
    // ua's arrival: its chain is in the first member of the pair, the second is empty.
    EXPECT_EQ(hmi.presence[1], std::make_pair(std::string(R"([{"ua":"/ECU/A"},{"group":"update-listener"}])"), std::string("[]")));
    // ua's departure: the same chain moves to the second member of the pair.
    EXPECT_EQ(hmi.presence[2], std::make_pair(std::string("[]"), std::string(R"([{"ua":"/ECU/A"},{"group":"update-listener"}])")));
}

TEST(Client, IdentityDataIsReadLocally) {
    Identity id(shared_pki(), "auth");
    bus_identity ident{};
    id.apply(ident);
    bus_address *chain = nullptr;
    bus_sender_data *items = nullptr;
    size_t count = 0;
    // Reads the chain and items from the identity alone; no broker is running in this test.
    ASSERT_EQ(qm7bus_get_identity_data(&ident, &chain, &items, &count), 0);
    char *text = nullptr;
    ASSERT_EQ(qm7bus_address_to_json(chain, &text), 0);
    EXPECT_STREQ(text, R"([{"group":"auth-permission"}])");
    std::free(text);
    bool pattern = false;
    for (size_t i = 0; i < count; ++i)
        pattern |= std::string(items[i].oid) == "1.3.6.1.4.1.61827.5.1" &&
                   std::string(reinterpret_cast<char *>(items[i].value), items[i].length) == std::string("\x0c\x06^/svc/", 8);
    EXPECT_TRUE(pattern);
    qm7bus_free_address(chain, 1);
    qm7bus_free_sender_data(items, count);
    // The agents' way: only the chain.
    ASSERT_EQ(qm7bus_get_identity_data(&ident, &chain, nullptr, nullptr), 0);
    qm7bus_free_address(chain, 1);
    bus_identity none{};
    // An empty identity fails and leaves the chain null.
    EXPECT_NE(qm7bus_get_identity_data(&none, &chain, nullptr, nullptr), 0);
    EXPECT_EQ(chain, nullptr);
}

} // namespace

namespace {

char *good_pass(bus_identity *id) {
    EXPECT_EQ(id->custom, reinterpret_cast<void *>(0x5eed)); // the identity's custom pointer comes along
    // Returns a fresh heap copy of the pass phrase.
    return strdup("s3cret pass");
}
char *bad_pass(bus_identity *) { return strdup("wrong"); }

TEST(Client, EncryptedKeyTakesItsPassPhrase) {
    TempDir dir;
    auto encrypted = dir.path() / "key.pem";
    // Makes an encrypted copy of dm's key with the pass phrase, paths shell-quoted for the command
    // line.
    std::string cmd = "openssl pkey -in " + shell_quote((shared_pki() / "dm" / "private.pem").string()) +
                      " -aes256 -passout pass:'s3cret pass' -out " + shell_quote(encrypted.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string key = read_file(encrypted);
    // Length size + 1 includes the NUL of the std::string.
    bus_pem_buffer key_buf{key.data(), static_cast<uint32_t>(key.size() + 1), 0, QM7BUS_FORMAT_PEM};
    BrokerThread broker(shared_pki());
    struct Case {
        qm7bus_password_cb cb;
        const char *fixed;
        int expected;
    } cases[] = {{good_pass, nullptr, 0}, {nullptr, "s3cret pass", 0}, {bad_pass, nullptr, QM7BUS_ERR_IDENTITY},
                 {nullptr, nullptr, QM7BUS_ERR_IDENTITY}};
    for (const auto &k : cases) {
        TestClient c(shared_pki(), "dm", Mode::Threaded);
        c.rec.identity.x509.private_key = &key_buf;
        c.rec.identity.x509.password_cb = k.cb;
        c.rec.identity.x509.password = const_cast<char *>(k.fixed);
        c.rec.identity.custom = reinterpret_cast<void *>(0x5eed);
        ASSERT_EQ(c.start(broker.url()), k.expected);
        if (k.expected == 0) {
            EXPECT_TRUE(c.wait_connected());
        } else {
            // A failed start still needs a stop to release the record.
            qm7bus_stop_client(&c.rec);
        }
    }
}

} // namespace

namespace {

// The debug hook reaches its output through these globals, so its lambda needs no captures.
std::mutex g_debug_mu;
std::vector<std::string> g_debug_lines;

TEST(Client, DebugOutputUntilFini) {
    qm7bus_ll_config config{};
    config.debug = [](const char *text) {
        std::lock_guard lk(g_debug_mu);
        g_debug_lines.emplace_back(text);
    };
    ASSERT_EQ(qm7bus_init_ll(&config), 0);
    {
        TestClient c(shared_pki(), "dm", Mode::Threaded);
        // Nothing listens on port 1, so connection attempts keep producing debug lines naming that
        // address.
        ASSERT_EQ(c.start("tcp://127.0.0.1:1"), 0);
        ASSERT_TRUE(eventually([] {
            std::lock_guard lk(g_debug_mu);
            return std::any_of(g_debug_lines.begin(), g_debug_lines.end(),
                               [](const std::string &l) { return l.find("127.0.0.1:1") != std::string::npos; });
        }));
    }
    // After fini the hook must not be called again.
    qm7bus_fini_ll();
    size_t seen;
    {
        std::lock_guard lk(g_debug_mu);
        seen = g_debug_lines.size();
    }
    TestClient c(shared_pki(), "dm", Mode::Threaded);
    ASSERT_EQ(c.start("tcp://127.0.0.1:1"), 0);
    // 200 ms of a client failing to connect, during which the line count must not grow.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lk(g_debug_mu);
    EXPECT_EQ(g_debug_lines.size(), seen);
}

} // namespace
