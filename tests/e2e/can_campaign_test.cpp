// A campaign with a flashed ECU: the server's package (sequence file, install description, image) is
// downloaded by nodeagentd and installed by flashagent over UDS on CAN into ecusim, next to ROM packages
// installed by romflasher. Every case runs under can-netns (its own network namespace, CAN hub and
// interface can0), so the whole unit runs inside it.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using namespace std::chrono_literals;
using e2e::file_has;
using e2e::read_file;

const char kEcu[] = "/ECU/ENGINE";  // the ECU's name in flashagent's configuration: its update-agent type

// The ECU: its version DID reads the image's first four bytes, where the image flashed before says 1.00.
std::string ecu_script(const std::string &extra = "") {
    return "ids 7E0 7E8\nsecurity 1 \"E2E-SIG\"\nmemory 08000000 10000\nmaxblock 1026\nroutine 0202 crc\n"
           "poke 08000000 ascii \"1.00\"\ndid F189 memory 08000000 4\n" +
           extra;
}

// flashagent's configuration: the version read with ReadDataByIdentifier F189, checked after the flash.
std::string flash_config() {
    return std::string("<ecus><config><mode>CAN</mode><name>") + kEcu +
           "</name><ReqID>7E0</ReqID><RespID>7E8</RespID><candev>can0</candev>"
           "<VERSION-LENGTH>4</VERSION-LENGTH><GET-VERSION><UDS><SEQ>22F189</SEQ></UDS></GET-VERSION>"
           "<SEC-LIB-PATH>" ECUSECALGO_DIR "</SEC-LIB-PATH>"
           "<CHECK-VERSION-POST-INSTALL>true</CHECK-VERSION-POST-INSTALL>"
           "<CHECK-VERSION-WAIT_TIME>0</CHECK-VERSION-WAIT_TIME></config></ecus>";
}

std::string step(int n, const std::string &request) {
    return "Flash_Seq_Num = " + std::to_string(n) + "\nSeq_Name = step" + std::to_string(n) +
           "\nSeq_Request_Data = " + request + "\nSeq_Prog_Type = PROGRAMMING\nSeq_Response_Check_Required = yes\n";
}

// CRC-32/ISO-HDLC, the check of the ECU's CRC routine, as the request's hex bytes.
std::string crc32_hex(const std::string &data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc = ~crc;
    char text[16];
    snprintf(text, sizeof text, "%02X %02X %02X %02X", crc >> 24, crc >> 16 & 0xFF, crc >> 8 & 0xFF, crc & 0xFF);
    return text;
}

// The flashed ECU's package: a binary image of version 2.00 (the text at its start), downloaded at
// 0x08000000 after security access, checked with the ECU's CRC routine (the image's CRC in the request).
e2e::package engine_package(int retries = -1) {
    e2e::package p{"engine-fw", kEcu, "urn:e2e:engine-fw:1", "2.00", 0, ""};
    p.image = "2.00";
    std::mt19937 random(38);
    while (p.image.size() < 24 * 1024)
        p.image += static_cast<char>(random());
    const std::string size = std::to_string(p.image.size());
    p.files = {
        {"SeqFileConfiguration", step(1, "0x10 02") + step(2, "0x27 01") + step(3, "0x27 02 Key") +
                                     step(4, "0x34 00 44 ADDRESS SIZE") + step(5, "0x36") + step(6, "0x37") +
                                     step(7, "0x31 01 02 02 " + crc32_hex(p.image)) + step(8, "0x11 01")},
        {"install.xml",
         "<?xml version=\"1.0\"?>\n<INSTALL><SECURITY-ACCESS><FW-SIGNATURE>E2E-SIG</FW-SIGNATURE><SECURITY-LEVEL>1"
         "</SECURITY-LEVEL></SECURITY-ACCESS><FILE><SOURCE-START-ADDRESS>08000000</SOURCE-START-ADDRESS>"
         "<UNCOMPRESSED-SIZE>" + size + "</UNCOMPRESSED-SIZE><FILENAME>engine-fw.img</FILENAME><COMPRESSED-SIZE>" +
             size + "</COMPRESSED-SIZE><CHECKSUM>00000000</CHECKSUM><HASH-SIGNATURE>00</HASH-SIGNATURE>"
                    "<ENCRYPT-COMPRESS-METHOD>0</ENCRYPT-COMPRESS-METHOD><DATAFORMAT>BINARY</DATAFORMAT></FILE></INSTALL>\n"},
    };
    p.retries = retries;
    return p;
}

const e2e::package rom_a{"rom-a", "/ECU/ROM", "urn:e2e:rom-a:1", "2.4", 48 * 1024, ""};
const e2e::package rom_b{"rom-b", "/ECU/ROM2", "urn:e2e:rom-b:1", "7.1", 96 * 1024, ""};

struct can_campaign : ::testing::Test {
    e2e::unit unit;

    void SetUp() override {
        if (!e2e::can_harness())
            GTEST_SKIP() << "runs under can-netns (the CAN harness; CTest starts it there, as root)";
        if (geteuid() != 0)
            GTEST_SKIP() << "the CAN campaign runs as root, in the CAN harness's network namespace";
        if (e2e::daemon_links_standin() && !getenv("E2E_FORCE"))
            GTEST_SKIP() << e2e::kEngineMissing;
    }
    // The daemon takes every message of the agents but, besides answers whose wait is gone (the flash
    // agent's come often: its version read over UDS takes a while, and the daemon sends the query again
    // meanwhile), the install progress the flash agent reports to the daemon as well as to the listeners:
    // orvix.update-report, a type the daemon does not know (2).
    void TearDown() override {
        EXPECT_EQ(unit.unexpected_refusals({{"(2) {\"type\":\"orvix.update-report\"", std::string("ua:") + kEcu}}),
                  std::vector<std::string>{});
    }

    // The unit with ecusim and flashagent on can0, the ROM agents of the ROM packages, the policy agent
    // and the HMI; then the daemon.
    void run(const std::vector<e2e::package> &packages, const std::string &ecu_extra = "") {
        e2e::campaign_script script;
        script.packages = packages;
        // Without latest-inst: the server leaves marking its instructions as the latest to the client
        // (after each session). mgmtserver announcing latest-inst never marks them itself, and an ECU that
        // reports a version (1.00 here, where a ROM agent reports none) clears the mark, so the package
        // would wait for instructions for ever while nothing else holds the session off.
        script.features = "escaped-node-path,timed-reports";
        unit.start_broker();
        unit.start_server(script);
        unit.write_tree();
        unit.start_ecusim(ecu_script(ecu_extra));
        unit.start_flashagent("flashagent", {kEcu}, flash_config());
        for (const auto &p : packages)
            if (p.type != kEcu)
                unit.start_romflasher(p.name, p.type);
        unit.start_rulesd();
        unit.start_panelapp();
        unit.start_daemon();
    }

    // After the campaign: the version the ECU reports to the DM client (flashagent reads it over UDS),
    // then ecusim's memory from 0x08000000 against the image and its request log.
    void expect_flashed(const e2e::package &p) {
        ASSERT_EQ(unit.stop_daemon(), 0) << unit.diagnostics();
        const std::string answer = unit.query_package(kEcu, p.name);
        EXPECT_NE(answer.find("\"version\":\"" + p.version + "\""), std::string::npos) << answer << unit.diagnostics();
        unit.ecusim->stop(SIGTERM, 300s);
        const std::string memory = read_file(unit.ecusim_dir + "/memory.bin");
        ASSERT_GE(memory.size(), p.image.size());
        EXPECT_TRUE(memory.compare(0, p.image.size(), p.image) == 0) << "the ECU's memory differs from the image";
        // Before the flash the ECU said 1.00 (31 2E 30 30) from the image flashed before; afterwards
        // 2.00 (32 2E 30 30) from the flashed image.
        const std::string log = read_file(unit.ecusim_dir + "/requests.log");
        const size_t before = log.find("22F189 -> 62F189312E3030"), download = log.find(" 34004408000000"),
                     after = log.rfind("22F189 -> 62F189322E3030");
        EXPECT_NE(before, std::string::npos) << log;
        EXPECT_NE(after, std::string::npos) << log;
        EXPECT_TRUE(before < download && download < after) << log;
    }
};

// The happy path: one flashed ECU and two ROM packages; every package's last status record says 251,
// ended and campaign ended; the ECU then reports the new version and holds the image.
TEST_F(can_campaign, AFlashedEcuAndTwoRomPackagesEndTheCampaign) {
    const std::vector<e2e::package> packages = {engine_package(), rom_a, rom_b};
    ASSERT_NO_THROW(run(packages));
    ASSERT_TRUE(e2e::eventually([&] { return e2e::campaign_ended(unit.arrivals, packages); }, 600s))
        << unit.diagnostics();
    for (const auto &p : {rom_a, rom_b})
        for (const char *command : {"query-package", "prepare-update", "ready-update", "confirm-update"})
            EXPECT_TRUE(file_has(unit.dir + "/" + p.name + ".err", p.type + ": " + command + " " + p.name))
                << p.name << " " << command << "\n" << unit.diagnostics();
    expect_flashed(packages[0]);
}

// A failing flash with a retry budget of 2: the ECU refuses the first RequestDownload
// (uploadDownloadNotAccepted), the agent reports the failure, the daemon tries again and the second
// attempt flashes the image. The records show one failed attempt, then the installation.
TEST_F(can_campaign, AFailedFlashIsRetriedAndTheSecondAttemptInstalls) {
    const std::vector<e2e::package> packages = {engine_package(2)};
    ASSERT_NO_THROW(run(packages, "nrc 3400 70 1\n"));
    ASSERT_TRUE(e2e::eventually([&] { return e2e::campaign_ended(unit.arrivals, packages); }, 600s))
        << unit.diagnostics();
    std::vector<std::string> states;  // the engine's update states as the server took them, each change once
    for (const auto &s : e2e::read_statuses(unit.statuses)) {
        if (s.kind != "report")
            continue;
        const std::string state = e2e::json_member(s.record, "updateState");
        if (states.empty() || states.back() != state)
            states.push_back(state);
        if (state == "451") {
            EXPECT_NE(s.record.find("NRC: 0x70"), std::string::npos) << s.record;
        }
    }
    EXPECT_EQ(std::count(states.begin(), states.end(), "451"), 1) << unit.diagnostics();
    const auto failed = std::find(states.begin(), states.end(), "451");
    EXPECT_NE(std::find(failed, states.end(), "251"), states.end()) << "no installation after the failure";
    expect_flashed(packages[0]);
    const std::string log = read_file(unit.ecusim_dir + "/requests.log");
    const size_t refused = log.find(" 3400440800000000006000 -> 7F3470");
    EXPECT_NE(refused, std::string::npos) << log;
    EXPECT_NE(log.find(" 3400440800000000006000 -> 742004", refused), std::string::npos) << log;
}

}  // namespace
