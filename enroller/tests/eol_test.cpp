// enroller with the boot helper: the trigger starts eolkeeper's end-of-line run, which writes the
// tree from what enroller stored; the next enroller run then finds the unit provisioned, and its
// trigger reaches a boot helper started after it. In a network
// namespace of its own (see in-netns), with the real eolkeeper, tree tool and service stand-in.
#include "support.h"

#include <dirent.h>

using namespace enrtest;

namespace {

const std::string kMac = "02005e102030";
const std::string kServerUrl = "https://dm.example.invalid/omadm";

void script(const std::string &path, const std::string &body) { spit(path, "#!/bin/sh\n" + body, 0755); }

// True when one of the process's descriptors is the file.
bool holds_open(pid_t pid, const std::string &file) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        std::error_code rc;
        if (fs::read_symlink(e.path(), rc) == fs::path(file))
            return true;
    }
    return false;
}

} // namespace

TEST(EnrollerWithBootHelper, TriggerRunsEndOfLineThenReachesABootHelperStartedLater) {
    Unit unit("eol");
    unit.settings();
    const std::string &home = unit.home, &data = unit.data;
    // What the boot helper needs installed: certificate configuration, tree tool, supervisor list.
    spit(home + "/InVehicle-Certs/config/nodeagent.conf", "CERT_TYPE=\"NODEAGENT\"\n");
    spit(home + "/InVehicle-Certs/config/broker.conf", "CERT_TYPE=\"BROKER\"\nVALIDITY=\"10958\"\n");
    script(home + "/bin/treeforge", std::string("exec ") + TREEFORGE_BIN + " \"$@\"\n");
    spit(home + "/etc/vitalwatch.json", R"({"app_list": {}, "retry_wait": 1})");
    spit(unit.root + "/kek", std::string(32, 'k'), 0600);
    spit(home + "/etc/eolkeeper.json", R"({
  "work_dir": {"etc": "$ORVIX_DATA_DIR/etc", "certs": "$ORVIX_DATA_DIR/InVehicle-Certs"},
  "dm_tree": {
    "work_dir": "$ORVIX_DATA_DIR/InVehicle-Certs/dm_tree",
    "production_url": "",
    "dm_tree_node": {
      "broker_addr": "tcp://127.0.0.1:9133",
      "qm7bus_ca_file": "$ORVIX_DATA_DIR/InVehicle-Certs/pki/certs/ca/ca.pem",
      "qm7bus_cert_file": "$ORVIX_DATA_DIR/InVehicle-Certs/pki/certs/broker/cert.pem",
      "qm7bus_key_file": "$ORVIX_DATA_DIR/InVehicle-Certs/pki/certs/broker/private.pem"
    },
    "pki": {
      "server_key_file": "$ORVIX_DATA_DIR/misc/certs_server/server_key_file.pem",
      "server_cert_file": "$ORVIX_DATA_DIR/misc/certs_server/server_cert_file.pem",
      "server_ca_file": "$ORVIX_DATA_DIR/misc/certs_server/server_ca_file.pem",
      "signature_ca_file": "$ORVIX_DATA_DIR/misc/certs_server/signature_ca_file.pem"
    }
  },
  "vehicle_status": {"sn": ""}
})");

    Child keeper({EOLKEEPER_BIN, "-o", home, "-d", data, "-l", "3"}, unit.root + "/eolkeeper.log",
                 {"NODEAGENT_KEK_FILE=" + unit.root + "/kek", "ORVIX_HOME_DIR=" + home, "ORVIX_DATA_DIR=" + data});
    const std::string fifo = data + "/misc/ota_events/eolkeeper";
    ASSERT_TRUE(wait_for([&] { return holds_open(keeper.pid, fifo); }, std::chrono::seconds(300)))
        << slurp(unit.root + "/eolkeeper.log");

    // The service stand-in, as in the end-to-end cases.
    const std::string svc = unit.root + "/svc";
    spit(svc + "/creds", "APIKEY=KEY1\nSECRET=S3cret\n", 0600);
    const std::string &p = pki_dir();
    Child service({CLOUDSVC_BIN, "--cert", p + "/server.pem", "--key", p + "/server.key", "--ca-cert",
                   p + "/signer.pem", "--ca-key", p + "/signer.key", "--credentials", svc + "/creds", "--serverurl",
                   kServerUrl, "--log", svc + "/requests.log", "--port-file", svc + "/port"},
                  svc + "/out");
    ASSERT_TRUE(wait_for([&] { return fs::exists(svc + "/port"); }, std::chrono::seconds(120)));
    std::string port = slurp(svc + "/port");
    port.erase(port.find('\n'));
    const std::vector<std::string> enroll = {ENROLLER_BIN, "-o", home, "-d", data, "-L", unit.root + "/enroller.log",
                                             "-i", "eth9", "-u", "https://localhost:" + port, "-a", "KEY1", "-k",
                                             "S3cret"};
    {
        Child first(enroll);
        ASSERT_EQ(first.wait(std::chrono::seconds(60)), 0) << slurp(unit.root + "/enroller.log");
    }
    // The boot helper runs its end of line from the trigger and the files enroller left.
    // Done when eol.triggered is written and the triggering flag, removed after it, is gone.
    ASSERT_TRUE(wait_for(
        [&] { return fs::exists(data + "/misc/eol.triggered") && !fs::exists(data + "/misc/eol.triggering"); },
        std::chrono::seconds(120)))
        << slurp(unit.root + "/eolkeeper.log");
    const std::string tree = data + "/InVehicle-Certs/dm_tree";
    EXPECT_EQ(slurp(tree + "/DevInfo/DevId/value").substr(0, 33), "urn:vantrelli:device:" + kMac);
    EXPECT_EQ(slurp(tree + "/DMAcc/Vantrelli/AppAddr/lumivark/Addr/value").substr(0, kServerUrl.size()), kServerUrl);
    keeper.stop();

    // Provisioned now: the next run asks the service nothing. It runs before the boot helper this time,
    // with no trigger FIFO at all: it waits for the boot helper, which is triggered once it reads.
    fs::remove(fifo);
    unit.settings("trigger_wait_s=120\n");
    size_t before = slurp(svc + "/requests.log").size();
    Child second(enroll);
    ASSERT_TRUE(wait_for([&] { return slurp(unit.root + "/enroller.log").find("is not reading its trigger channel") !=
                                      std::string::npos; },
                         std::chrono::seconds(60)))
        << slurp(unit.root + "/enroller.log");
    Child later({EOLKEEPER_BIN, "-o", home, "-d", data, "-l", "3"}, unit.root + "/eolkeeper2.log",
                {"NODEAGENT_KEK_FILE=" + unit.root + "/kek", "ORVIX_HOME_DIR=" + home, "ORVIX_DATA_DIR=" + data});
    ASSERT_EQ(second.wait(std::chrono::seconds(120)), 0) << slurp(unit.root + "/enroller.log");
    EXPECT_TRUE(wait_for([&] { return slurp(unit.root + "/eolkeeper2.log").find("Orvix Boot triggered") !=
                                      std::string::npos; },
                         std::chrono::seconds(30)))
        << slurp(unit.root + "/eolkeeper2.log");
    EXPECT_EQ(slurp(svc + "/requests.log").size(), before);
    EXPECT_FALSE(fs::exists(data + "/misc/eol.triggering")) << slurp(unit.root + "/enroller.log");
}
