/*
 * Tests the UDS configuration reader and the two discovery handlers that serve its ECUs. The
 * parsing tests give JSON text directly to parse_uds_config. The file tests build a per-process
 * temporary directory holding files at and just past kMaxUdsConfigBytes, a directory and a FIFO.
 * The Handlers fixture writes a two-ECU configuration and points the registry at it before each
 * test; this also drops any cached table, so each test starts from a fresh read. The last test
 * runs lookups from eight threads while one thread keeps resetting the locations.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <vector>

#include "sovd/discovery_api.h"
#include "uds_config.h"

namespace fs = std::filesystem;
using namespace org::qm7::sovd::CoreDiagGate::api;
using namespace org::qm7::sovd::CoreDiagGate::api::DiscoveryApiResources;

namespace {

std::vector<std::string> names(const std::optional<std::vector<sovd::Ecu>> &ecus) {
    std::vector<std::string> out;
    // value() throws when the parse gave nothing, so a test that expects names fails loudly
    // instead of comparing against an empty list.
    for (const auto &e : ecus.value())
        out.push_back(e.name);
    return out;
}

TEST(UdsConfig, KeepsTheEcusTheDiagnosticsClientAccepts) {
    // FOO_AS_CAN passes because an unknown type is checked as CAN. NO_RESP_ID lacks phy-resp-id,
    // DOIP_NO_IP lacks gw-ip, and BOTH_VERSIONS has both uds and j1939. The unnamed element, the
    // numeric targetAddress, the missing type and the plain string all fail the text-member
    // lookups.
    const char *text = R"({"configs":[
      {"type":"CAN","targetAddress":"0x7E0","name":"ENGINE",
       "can":{"ifname":"can0","func-addr":"0x7DF","phy-req-id":"0x7E0","phy-resp-id":"0x7E8"}},
      {"type":"FOO","targetAddress":"0x7E1","name":"FOO_AS_CAN",
       "can":{"ifname":"can0","func-addr":"0x7DF","phy-req-id":"0x7E1","phy-resp-id":"0x7E9"}},
      {"type":"CAN","targetAddress":"0x7E2","name":"NO_RESP_ID",
       "can":{"ifname":"can0","func-addr":"0x7DF","phy-req-id":"0x7E2"}},
      {"type":"CANFD","targetAddress":"0x10","name":"FD"},
      {"type":"DOIP","targetAddress":"0x20","name":"GATEWAY","doip":{"sa":"0x0E80","ta":"0x1010","gw-ip":"10.0.0.2"}},
      {"type":"DOIP","targetAddress":"0x21","name":"DOIP_NO_IP","doip":{"sa":"0x0E80","ta":"0x1010"}},
      {"type":"IOC","targetAddress":"0x30","name":"IOC","ioc":{"bus-id":"1","func-addr":"1","phy-req-id":"2","phy-resp-id":"3"}},
      {"type":"CANFD","targetAddress":"0x40","name":"BOTH_VERSIONS","ecu_version":{"uds":[],"j1939":{}}},
      {"type":"CANFD","targetAddress":"0x41","name":"UDS_VERSION","ecu_version":{"uds":[]}},
      {"type":"CANFD","targetAddress":"0x50"},
      {"type":"CANFD","targetAddress":81,"name":"NUMERIC_ADDRESS"},
      {"targetAddress":"0x52","name":"NO_TYPE"},
      "not an object"
    ]})";
    EXPECT_EQ(names(sovd::parse_uds_config(text)),
              (std::vector<std::string>{"ENGINE", "FOO_AS_CAN", "FD", "GATEWAY", "IOC", "UDS_VERSION"}));
}

TEST(UdsConfig, RefusesFilesWithoutAConfigsArray) {
    // The first two texts do not parse completely. The rest either have no object root holding
    // "configs" or hold it with the wrong type.
    for (const char *text : {"", "{", "[]", R"({"configs":{}})", R"({"other":[]})"})
        EXPECT_FALSE(sovd::parse_uds_config(text).has_value()) << text;
    // An empty array is a valid file that gives an empty list, not nothing. The handlers then list
    // no components instead of answering 500.
    EXPECT_TRUE(sovd::parse_uds_config(R"({"configs":[]})").value().empty());
    EXPECT_FALSE(sovd::load_uds_config("/nonexistent/uds.json").has_value());
}

// What stands at the configured path may be anything: only a regular file of bounded size is read,
// and nothing blocks or grows without bound.
TEST(UdsConfig, ReadsOnlyBoundedRegularFiles) {
    const fs::path dir = fs::temp_directory_path() / ("sovd_files." + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string good = R"({"configs":[{"type":"CANFD","targetAddress":"0x10","name":"FD"}]})";
    std::ofstream(dir / "good.json") << good;
    // limit.json is exactly kMaxUdsConfigBytes long and is accepted because the size check uses
    // <=. over.json is one byte longer and is refused before any read.
    std::ofstream(dir / "limit.json") << good << std::string(sovd::kMaxUdsConfigBytes - good.size(), ' ');
    std::ofstream(dir / "over.json") << good << std::string(sovd::kMaxUdsConfigBytes - good.size() + 1, ' ');
    fs::create_directory(dir / "dir.json");
    // The reader opens with O_NONBLOCK, so opening this FIFO does not wait for a writer; the
    // regular-file check then refuses it.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    EXPECT_EQ(names(sovd::load_uds_config((dir / "good.json").string())), std::vector<std::string>{"FD"});
    EXPECT_EQ(names(sovd::load_uds_config((dir / "limit.json").string())), std::vector<std::string>{"FD"});
    for (const char *bad : {"over.json", "dir.json", "fifo.json"})
        EXPECT_FALSE(sovd::load_uds_config((dir / bad).string()).has_value()) << bad;
    // A character device fails the regular-file check, so its endless content is never read.
    EXPECT_FALSE(sovd::load_uds_config("/dev/zero").has_value());
    fs::remove_all(dir);
}

class Handlers : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and the test name keep concurrent runs and separate tests from sharing a file.
        dir_ = fs::temp_directory_path() / ("sovd_test." + std::to_string(::getpid()) + "." +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        write(R"({"configs":[
          {"type":"CANFD","targetAddress":"0x7E0","name":"ENGINE"},
          {"type":"CANFD","targetAddress":"0x7E1","name":"Bms"}]})");
        // Resetting the locations also clears the cached table and the failure flag, so the file
        // just written is the one read.
        DiagTunnelHelper::setConfigLocations(uds_path(), (dir_ / "broker.json").string());
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string uds_path() const { return (dir_ / "uds.json").string(); }
    void write(const std::string &text) const { std::ofstream(uds_path()) << text; }

    fs::path dir_;
    EntityCollection_Resource collections_;
    EntityCollectionEntityId_Resource entities_;
};

TEST_F(Handlers, ListsTheConfiguredEcusAsComponents) {
    std::string collection = "components";
    bool schema = false;
    auto [status, list] = collections_.handler_GET(collection, schema);
    EXPECT_EQ(status.code, 200);
    ASSERT_TRUE(list && list->items);
    ASSERT_EQ(list->items->size(), 2u);
    // ECUs keep their file order, so Bms is second.
    EXPECT_EQ((*list->items)[1]->id, "Bms");
    EXPECT_EQ((*list->items)[1]->href, "/v1/components/Bms");
    EXPECT_EQ(list->schema, "");

    schema = true;
    EXPECT_NE(collections_.handler_GET(collection, schema).second->schema, "");
}

TEST_F(Handlers, AnswersNotFoundWithAnObject) {
    struct Case {
        std::string collection, id;
    } cases[] = {{"apps", ""}, {"Components", ""}, {"components", "GEARBOX"}, {"apps", "ENGINE"}, {"components", "%45NGINE"}};
    for (auto c : cases) {
        if (c.id.empty()) {
            bool schema = true;
            auto [status, list] = collections_.handler_GET(c.collection, schema);
            EXPECT_EQ(status.code, 404) << c.collection;
            // Each handler creates its answer object before any check, so even a 404 carries one.
            EXPECT_TRUE(list);
        } else {
            auto [status, caps] = entities_.handler_GET(c.collection, c.id);
            EXPECT_EQ(status.code, 404) << c.collection << "/" << c.id;
            ASSERT_TRUE(caps);
            EXPECT_EQ(caps->id, "");
        }
    }
}

TEST_F(Handlers, FindsAnEntityWithoutRegardToCase) {
    // "bms" matches "Bms" through strcasecmp, and the answer uses the configured spelling.
    std::string collection = "components", id = "bms";
    auto [status, caps] = entities_.handler_GET(collection, id);
    EXPECT_EQ(status.code, 200);
    EXPECT_EQ(caps->id, "Bms");
    EXPECT_EQ(caps->faults, "/v1/components/Bms/faults");
    // The handler never sets locks, so it stays empty.
    EXPECT_EQ(caps->locks, "");
}

TEST_F(Handlers, UnreadableConfigurationIsAServerErrorUntilItIsFixed) {
    fs::remove(uds_path());
    // The file is removed and the locations are reset, so no table is cached. A failed load caches
    // nothing, so the call after the write reads the file again and succeeds.
    DiagTunnelHelper::setConfigLocations(uds_path(), "");
    std::string collection = "components", id = "ENGINE";
    EXPECT_EQ(entities_.handler_GET(collection, id).first.code, 500);
    write(R"({"configs":[{"type":"CANFD","targetAddress":"0x7E0","name":"ENGINE"}]})");
    EXPECT_EQ(entities_.handler_GET(collection, id).first.code, 200);
}

TEST_F(Handlers, ManyThreadsAtOnceWhileTheLocationsChange) {
    // Atomic because all eight threads increment it.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                std::string collection = "components", id = "ENGINE";
                bool schema = (i % 2) != 0;
                // Thread 0 drops the cached table every 20th round while other threads still hold
                // shared_ptr copies of it. The path never changes, so each reload must again give
                // two ECUs; any other count or a non-200 status counts as a failure.
                if (t == 0 && i % 20 == 0)
                    DiagTunnelHelper::setConfigLocations(uds_path(), "");
                if (entities_.handler_GET(collection, id).first.code != 200 ||
                    collections_.handler_GET(collection, schema).second->items->size() != 2)
                    ++failures;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
}

}  // namespace
