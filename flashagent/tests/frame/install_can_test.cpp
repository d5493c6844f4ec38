// Installs through routine slot 3, as libagentcore calls it, into ecusim on the CAN hub: packages
// built in the test (sequence file, install description, image, security plug-in archive), the
// install states and results, the texts of failures, and hostile packages.
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <future>
#include <map>
#include <sstream>

#include "../package_fixture.h"
#include "frame_fixture.h"
#include "package_zip.h"

namespace fs = std::filesystem;

// The fixture header's version-read cases run in the frame's own test executable.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(UdsRead);

namespace {

const char kEcu[] = "ids 7E0 7E8\ndid F189 ascii \"1.0\"\nsecurity 1 \"SIG123\"\nmemory 08000000 10000\n"
                    "maxblock 1026\nroutine 0202 crc\n";

class Install : public FrameTest {
  protected:
    void SetUp() override {
        FrameTest::SetUp();
        // The test directory holds every package, the nested plug-in archive and the cache; cache_
        // becomes the library's extraction directory only once begin() assigns it to the ECU.
        dir_ = canharness::test_dir();
        cache_ = dir_ + "/cache";
        // A 5000-byte pattern; 5000 is 0x1388, the size the RequestDownload of
        // FlashesAnIntelHexImage carries.
        image_ = pkgtest::pattern(5000, 7);
    }
    // The usual package; plugin names the plug-in's directory ("" none); drop leaves a file out.
    std::string package(const std::string &plugin = ECUSECALGO_DIR, const std::string &drop = "") {
        // Entries go into the archive in this order, and drop is compared against the entry name,
        // so only "SeqFileConfiguration" or "install.xml" can be left out; the image is always
        // present.
        std::vector<Entry> files;
        if (drop != "SeqFileConfiguration")
            files.push_back({"SeqFileConfiguration", flash_sequence()});
        if (drop != "install.xml")
            files.push_back({"install.xml", install_xml(image_.size())});
        files.push_back({"app.hex", pkgtest::intel_hex({{0x08000000, image_}}, 32)});
        // An empty plugin leaves the security archive out entirely, which is how the no_plugin
        // failure case reaches the missing-algorithm path.
        if (!plugin.empty())
            files.push_back({"libecusecalgo.zip", plugin_archive(plugin)});
        // Every call rewrites the same dir_/pkg.zip because make_zip truncates, so a test that
        // needs two different packages must give them different paths.
        std::string p = dir_ + "/pkg.zip";
        make_zip(p, files);
        return p;
    }
    // The bytes of a "libecusecalgo.zip" that holds the plug-in of that directory.
    std::string plugin_archive(const std::string &plugin = ECUSECALGO_DIR) {
        // The plug-in goes into its own zip, whose bytes are then stored as an entry of the
        // package, so the package nests one archive inside another; sec.zip is reused by every
        // call.
        std::string sec = dir_ + "/sec.zip";
        make_zip(sec, {{"libecusecalgo.so", file_text(plugin + "/libecusecalgo.so")}});
        return file_text(sec);
    }
    // Starts the library on ecu1 (and the extra configuration) after a version read connected it.
    void begin(const std::string &more = "") {
        // Debug level 2 makes the library print the state-transition and NRC lines that the tests
        // search for in captured stdout.
        dbg_level = 2;
        ASSERT_TRUE(start(one_ecu(std::string(kF189) + more))) << log_;
        // Only a pointer to cache_'s characters is stored, so it stays valid only while the
        // fixture lives; TearDown deinitialises the handle before the fixture is destroyed.
        ecu()->cache_dir = cache_.c_str();
        // A successful read of "1.0" (the script's F189 answer) is the precondition every install
        // test starts from.
        ASSERT_EQ(read().version, "1.0");
    }
    struct Result {
        int rc;
        std::string log;
    };
    Result install(const std::string &pkg, const char *version = "2.0", const char *type = "ecu1") {
        // Fields in order: the type handler name, the package name that ua_standin keys its
        // messages and rollbacks on, the target version, and the package path; const_cast is
        // needed only because the request's version field is a non-const char pointer.
        ua_request req{type, "pkg", const_cast<char *>(version), pkg.c_str(), nullptr, 0};
        testing::internal::CaptureStdout();
        int rc = ecu_routines.slot[3](&req);
        std::string log = testing::internal::GetCapturedStdout();
        mark_log(log);
        return {rc, log};
    }
    // A cache directory that does not exist counts as empty, so the check passes both when nothing
    // was extracted and when the library removed its extraction directory.
    bool cache_empty() const { return !fs::exists(cache_) || fs::is_empty(cache_); }
    std::string dir_, cache_;
    pkgtest::Bytes image_;
};

TEST_F(Install, FlashesAnIntelHexImage) {
    EcuSim sim(kEcu);
    ASSERT_TRUE(sim.ready());
    begin();
    Result r = install(package());
    // Return code 3 marks a finished install, as opposed to 4 for a failed one and 2 for busy in
    // the tests below.
    EXPECT_EQ(r.rc, 3) << r.log;
    EXPECT_EQ(ua_standin::custom_message("pkg"), "");
    EXPECT_EQ(state_get(ecu()->state), UPDATE_COMPLETED);
    EXPECT_NE(r.log.find("Agent States transitioned from  UPDATE_PRE_INSTALL --> UPDATE_IN_PROGRESS"), std::string::npos);
    auto p = ua_standin::progress();
    ASSERT_FALSE(p.empty());
    // Progress reports must never go backwards and must end at exactly 100.
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
    EXPECT_EQ(p.back(), 100);
    EXPECT_TRUE(cache_empty()) << "the extraction directory stays";
    // The security library path is cleared once the install finishes.
    EXPECT_EQ(ecu()->sec_lib_path[0], '\0');
    sim.stop();
    std::string mem = sim.memory();
    ASSERT_GE(mem.size(), image_.size());
    EXPECT_EQ(pkgtest::Bytes(mem.begin(), mem.begin() + static_cast<long>(image_.size())), image_);
    // The reference converter agrees with what the ECU holds.
    std::string hex = dir_ + "/ref.hex";
    std::ofstream(hex) << pkgtest::intel_hex({{0x08000000, image_}}, 32);
    // When objcopy is unavailable the command fails and this cross-check is skipped rather than
    // failed.
    if (pkgtest::run("objcopy -I ihex -O binary " + hex + " " + dir_ + "/ref.bin") == 0) {
        EXPECT_EQ(read_file(dir_ + "/ref.bin"), mem.substr(0, image_.size()));
    }
    std::string log = sim.log();
    // In order: seed request and reply, key accepted, a RequestDownload for address 08000000 and
    // 0x1388 = 5000 bytes answered with the 0x0402 = 1026 maximum block length from kEcu's
    // maxblock, and the positive answer to routine 0202 from the sequence's CRC step.
    for (const char *line : {" 2701 -> 6701", " -> 6702\n", " 3400440800000000001388 -> 74200402\n", " -> 7101020200\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(Install, FlashesAnSrecordImageRecordByRecord) {
    EcuSim sim(kEcu);
    ASSERT_TRUE(sim.ready());
    begin();
    // Two S-records with a gap: 2000 bytes at 08000000 and 100 bytes at 08001000.
    pkgtest::Bytes a = pkgtest::pattern(2000, 1), b = pkgtest::pattern(100, 2);
    // This sequence has no CRC routine step, unlike flash_sequence().
    std::string seq = step(1, "0x10 02") + step(2, "0x27 01") + step(3, "0x27 02 Key") +
                      step(4, "0x34 00 44 ADDRESS SIZE") + step(5, "0x36") + step(6, "0x37") + step(7, "0x11 01");
    std::string xml = "<?xml version=\"1.0\"?>\n<I><SECURITY-ACCESS><FW-SIGNATURE>SIG123</FW-SIGNATURE>"
                      "<SECURITY-LEVEL>1</SECURITY-LEVEL></SECURITY-ACCESS><FILE><FILENAME>app.s37</FILENAME>"
                      "<DATAFORMAT>MOTOROLA_FORMAT</DATAFORMAT></FILE></I>";
    std::string pkg = dir_ + "/pkg.zip";
    make_zip(pkg, {{"SeqFileConfiguration", seq}, {"install.xml", xml},
                   {"app.s37", pkgtest::srec({{0x08000000, a}, {0x08001000, b}}, 3, 32)},
                   {"libecusecalgo.zip", plugin_archive()}});
    Result r = install(pkg);
    EXPECT_EQ(r.rc, 3) << r.log;
    sim.stop();
    std::string mem = sim.memory();
    // Simulated memory begins at 08000000, so the second record sits at offset 0x1000 and the dump
    // must reach at least 0x1000 + 100 bytes.
    ASSERT_GE(mem.size(), 0x1000u + b.size());
    EXPECT_EQ(pkgtest::Bytes(mem.begin(), mem.begin() + 2000), a);
    EXPECT_EQ(pkgtest::Bytes(mem.begin() + 0x1000, mem.begin() + 0x1000 + 100), b);
    // 2000 bytes at 1024 a block, then the second record after its own exit and download.
    std::string log = sim.log();
    // The first download asks for 0x7D0 = 2000 bytes and the second for 0x64 = 100 bytes at
    // 08001000, showing that each record gets its own RequestDownload.
    for (const char *line : {" 34004408000000000007D0 ->", " 3602", " 37 -> 77", " 3400440800100000000064 -> 74200402"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// The converted file goes out over the whole image with one counter: more than 255 blocks wrap it
// from FF to 00, and the ECU (which checks every counter) holds the image.
TEST_F(Install, BlockCounterWrapsOverTheBus) {
    // The appended maxblock 18 wins over kEcu's 1026: 18 minus the two header bytes leaves 16 data
    // bytes a block, which is what the 301-counter check below requires.
    EcuSim sim(std::string(kEcu) + "maxblock 18\n");
    ASSERT_TRUE(sim.ready());
    begin();
    // 300*16 + 5 = 4805 bytes gives 300 full blocks plus one block of 5, which is 301 TransferData
    // requests.
    image_ = pkgtest::pattern(300 * 16 + 5, 3);
    std::string xml = install_xml(image_.size());
    // Nine characters "INTEL-HEX" are replaced and the following '<' is kept, turning the
    // DATAFORMAT into INTEL-HEX-FILE.
    xml.replace(xml.find("INTEL-HEX<"), 9, "INTEL-HEX-FILE");
    std::string pkg = dir_ + "/pkg.zip";
    make_zip(pkg, {{"SeqFileConfiguration", flash_sequence()}, {"install.xml", xml},
                   {"app.hex", pkgtest::intel_hex({{0x08000000, image_}}, 32)}, {"libecusecalgo.zip", plugin_archive()}});
    Result r = install(pkg);
    EXPECT_EQ(r.rc, 3) << r.log;
    sim.stop();
    std::string mem = sim.memory();
    ASSERT_GE(mem.size(), image_.size());
    EXPECT_EQ(pkgtest::Bytes(mem.begin(), mem.begin() + static_cast<long>(image_.size())), image_);
    // The counters in the order the ECU took them: 01 … FF, 00, 01 … 2D (300 blocks of 16 bytes, one of 5).
    std::istringstream lines(sim.log());
    std::vector<int> counters;
    // Each sim log line has a prefix, a space, then the request hex; for " 3601..." the service is
    // 36 and the two hex digits after it are the block counter, 01.
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find(' ');
        if (at != std::string::npos && line.compare(at + 1, 2, "36") == 0)
            counters.push_back(std::stoi(line.substr(at + 3, 2), nullptr, 16));
    }
    ASSERT_EQ(counters.size(), 301u);
    // Counter i+1 masked to a byte: i = 254 gives FF, i = 255 gives 00, and i = 300 gives 301 &
    // 0xFF = 0x2D.
    for (size_t i = 0; i < counters.size(); ++i)
        EXPECT_EQ(counters[i], static_cast<int>((i + 1) & 0xFF)) << i;
    EXPECT_NE(sim.log().find(" 36FF"), std::string::npos);
    // A 7600 answer shows the ECU accepted the block whose counter had wrapped to 00.
    EXPECT_NE(sim.log().find(" -> 7600\n"), std::string::npos);
}

// A battery-management image: the ECU rejects the erase routine with generalReject, and the run goes
// on at the next RequestDownload, passing over the steps between.
TEST_F(Install, BatteryImageGeneralRejectSkipsToTheDownload) {
    // The ECU answers the request 3101FF00 with NRC 0x10.
    EcuSim sim(std::string(kEcu) + "nrc 3101FF00 10\n");
    ASSERT_TRUE(sim.ready());
    dbg_level = 2;
    std::string config = one_ecu(kF189);
    // Only the first "ecu1", inside the name element, is renamed; the install and read calls below
    // must then use BMS_MAIN as their type.
    config.replace(config.find("ecu1"), 4, "BMS_MAIN");
    ASSERT_TRUE(start(config)) << log_;
    ecu()->cache_dir = cache_.c_str();
    ASSERT_EQ(read("BMS_MAIN").version, "1.0");
    // The image is a 32-byte header followed by a 3000-byte body: the magic at 0, the check value
    // at 20, the body length big-endian at 26–27 (3000 = 0x0BB8, so 0x0B then 0xB8), and the last
    // word at 28.
    pkgtest::Bytes body = pkgtest::pattern(3000, 5);
    pkgtest::Bytes img(32, 0);
    const uint8_t head[] = {'B', 'O', 'L', 'M'}, check[] = {0x08, 0x00, 0x00, 0x00}, last[] = {0xCA, 0xFE, 0xBA, 0xBE};
    std::copy(head, head + 4, img.begin());
    std::copy(check, check + 4, img.begin() + 20);  // also the download address
    img[26] = static_cast<uint8_t>(body.size() >> 8);
    img[27] = static_cast<uint8_t>(body.size());
    std::copy(last, last + 4, img.begin() + 28);
    img.insert(img.end(), body.begin(), body.end());
    // Step 5 (3E 00) sits between the rejected routine and the RequestDownload; the test expects
    // it never to be sent.
    std::string seq = step(1, "0x10 02") + step(2, "0x27 01") + step(3, "0x27 02 Key") + step(4, "0x31 01 FF 00") +
                      step(5, "0x3E 00") + step(6, "0x34 00 44 ADDRESS SIZE") + step(7, "0x36") + step(8, "0x37") +
                      step(9, "0x11 01");
    std::string xml = "<?xml version=\"1.0\"?>\n<I><SECURITY-ACCESS><FW-SIGNATURE>SIG123</FW-SIGNATURE>"
                      "<SECURITY-LEVEL>1</SECURITY-LEVEL></SECURITY-ACCESS><FILE><FILENAME>bms.img</FILENAME>"
                      "<DATAFORMAT>VELQUORA_BBMS_FORMAT</DATAFORMAT></FILE></I>";
    std::string pkg = dir_ + "/pkg.zip";
    make_zip(pkg, {{"SeqFileConfiguration", seq}, {"install.xml", xml},
                   {"bms.img", std::string(img.begin(), img.end())}, {"libecusecalgo.zip", plugin_archive()}});
    Result r = install(pkg, "2.0", "BMS_MAIN");
    EXPECT_EQ(r.rc, 3) << r.log;
    EXPECT_NE(r.log.find("NRC: 0x10: generalReject"), std::string::npos) << r.log;
    sim.stop();
    std::string mem = sim.memory();
    ASSERT_GE(mem.size(), body.size());
    // Only the body reaches memory: the first 3000 bytes match it, so the header is not
    // downloaded.
    EXPECT_EQ(pkgtest::Bytes(mem.begin(), mem.begin() + static_cast<long>(body.size())), body);
    std::string log = sim.log();
    size_t reject = log.find(" 3101FF00 -> 7F3110\n");
    ASSERT_NE(reject, std::string::npos) << log;
    EXPECT_EQ(log.find(" 3E00 ->"), std::string::npos) << "the step between was passed over";
    // The RequestDownload must appear after the rejection, carrying address 08000000 and size
    // 0x0BB8.
    EXPECT_GT(log.find(" 3400440800000000000BB8 -> 742004", reject), reject) << log;
    // The exit carries the image's check value, length and last word.
    EXPECT_NE(log.find(" 3708000000" "00000BB8" "CAFEBABE -> 77\n"), std::string::npos) << log;
}

struct FailCase {
    const char *name;
    const char *script;  // added to the ECU's script
    // An empty string selects ECUSECALGO_DIR itself, since the field is appended to that
    // directory.
    const char *plugin;  // plug-in directory below the build's lib directory; "-" none
    // An empty message matches any custom message, because find("") is 0.
    const char *message; // custom message, or a part of it
    const char *log;
};
void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class InstallFailure : public Install, public ::testing::WithParamInterface<FailCase> {};

TEST_P(InstallFailure, EndsFailed) {
    const FailCase &c = GetParam();
    EcuSim sim(std::string(kEcu) + c.script);
    ASSERT_TRUE(sim.ready());
    begin();
    // "-" builds a package without any security archive.
    std::string plugin = std::string(c.plugin) == "-" ? "" : std::string(ECUSECALGO_DIR) + c.plugin;
    Result r = install(package(plugin));
    EXPECT_EQ(r.rc, 4) << r.log;
    EXPECT_EQ(state_get(ecu()->state), UPDATE_FAILED);
    EXPECT_NE(ua_standin::custom_message("pkg").find(c.message), std::string::npos)
        << ua_standin::custom_message("pkg");
    EXPECT_NE(r.log.find(c.log), std::string::npos) << r.log;
    // The extraction directory is removed on failure as well as on success.
    EXPECT_TRUE(cache_empty());
    sim.stop();
    // Only the cases named block_length* check that no TransferData was sent.
    if (std::string(c.name).starts_with("block_length")) {
        EXPECT_EQ(sim.log().find(" 36"), std::string::npos) << "no TransferData after a refused block length";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, InstallFailure,
    ::testing::Values(FailCase{"rpm_too_low", "nrc 31 82\n", "", "NRC: 0x82: rpmTooLow\n", "INSTALL"},
                      FailCase{"wrong_key", "", "/ecusecalgo-wrongkey", "NRC: 0x35: invalidKey\n", "invalidKey"},
                      FailCase{"no_symbol", "", "/ecusecalgo-nosym", "esr_calculate_key", "undefined symbol: esr_calculate_key"},
                      FailCase{"no_plugin", "", "-", "", "No Security Algorithm found!!"},
                      // A block length that leaves no room for data ends the run before any TransferData.
                      FailCase{"block_length_2", "maxblock 2\n", "", "maxNumberOfBlockLength 2 leaves no room",
                               "UPDATE_IN_PROGRESS --> UPDATE_FAILED"},
                      FailCase{"block_length_1", "maxblock 1\n", "", "maxNumberOfBlockLength 1 leaves no room",
                               "UPDATE_IN_PROGRESS --> UPDATE_FAILED"}),
    [](const auto &info) { return std::string(info.param.name); });

struct Refusal {
    const char *name;
    // This text is appended after the F189 elements in the ECU's configuration.
    const char *config;   // more configuration of ecu1
    const char *type;
    const char *version;
    const char *drop;     // a file left out of the package
    int rc;
    // May contain %s, which is replaced with the package path.
    const char *message;  // the custom message ("" none)
};
void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

class InstallRefusal : public Install, public ::testing::WithParamInterface<Refusal> {};

TEST_P(InstallRefusal, AnswersWithoutFlashing) {
    const Refusal &c = GetParam();
    EcuSim sim(kEcu);
    ASSERT_TRUE(sim.ready());
    begin(c.config);
    std::string pkg = package(ECUSECALGO_DIR, c.drop);
    // The link is taken down after the package is built, and the test waits until the library's
    // link_up flag drops, so the refusal comes from the library's own view of the transport.
    if (std::string(c.name) == "interface_down") {
        ASSERT_EQ(canharness::set_link("can0", false), 0);
        ASSERT_TRUE(eventually([&] { return flag_get(ecu()->link_up) == 0; }));
    }
    Result r = install(pkg, c.version, c.type);
    EXPECT_EQ(r.rc, c.rc) << r.log;
    char message[512];
    // A message longer than 511 characters would be cut short by the fixed buffer.
    snprintf(message, sizeof message, c.message, pkg.c_str());
    EXPECT_EQ(ua_standin::custom_message("pkg"), message);
    EXPECT_TRUE(cache_empty());
    EXPECT_EQ(ecu()->sec_lib_path[0], '\0');
    sim.stop();
    // version_mismatch does flash; it fails only afterwards, when the post-install read still gets
    // "1.0" from the script's F189.
    if (std::string(c.name) != "version_mismatch") {
        EXPECT_EQ(sim.log().find(" 34"), std::string::npos) << "nothing is downloaded";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, InstallRefusal,
    ::testing::Values(
        Refusal{"unknown_type", "", "ecu9", "2.0", "", 4,
                "Could not find registered ECU, Make sure type handler specified is correct"},
        Refusal{"version_leaves_directory", "", "ecu1", "../x", "", 4, "Invalid Argument recieved from UA Library"},
        Refusal{"already_at_version", "", "ecu1", "1.0", "", 3, ""},
        Refusal{"interface_down", "", "ecu1", "2.0", "", 4,
                "Transport is down, please make sure that interface is UP before communication starts"},
        Refusal{"no_sequence_file", "", "ecu1", "2.0", "SeqFileConfiguration", 4,
                "SeqFileConfiguration file is not in the %s, Ignoring installation"},
        Refusal{"no_install_description", "", "ecu1", "2.0", "install.xml", 4,
                "install.xml file is not in the %s, Ignoring installation"},
        Refusal{"version_mismatch", "<CHECK-VERSION-POST-INSTALL>true</CHECK-VERSION-POST-INSTALL>", "ecu1", "2.0", "",
                4, "Installed version(1.0) and deployed version(2.0) did not match!!"}),
    [](const auto &info) { return std::string(info.param.name); });

// Hostile packages: refused before anything is written outside the extraction directory.
TEST_F(Install, HostilePackagesAreRefused) {
    EcuSim sim(kEcu);
    ASSERT_TRUE(sim.ready());
    begin();
    // Nothing from any case may land in this directory, which every iteration checks.
    const std::string outside = dir_ + "/outside";
    fs::create_directories(outside);
    // A well-formed package, reused as the link target and as the group-writable copy.
    std::string good = package();
    struct Case {
        const char *name;
        std::vector<Entry> entries;  // empty: the package file itself is hostile
    } cases[] = {
        {"absolute", {{"SeqFileConfiguration", "x"}, {outside + "/abs", "evil"}}},
        {"dotdot", {{"SeqFileConfiguration", "x"}, {"../../outside/up", "evil"}}},
        {"symlink_entry", {{"l", outside, true}, {"l/through", "evil"}}},
        {"link_as_package", {}},
        {"group_writable", {}},
    };
    // All cases run against the same ECU in turn, so each install after a failure also shows the
    // library accepts a new install once the state is UPDATE_FAILED.
    for (const auto &c : cases) {
        std::string pkg = dir_ + "/" + c.name + ".zip";
        if (!c.entries.empty()) {
            make_zip(pkg, c.entries);
        } else if (std::string(c.name) == "link_as_package") {
            // The package path itself is a symbolic link to a valid package.
            fs::create_symlink(good, pkg);
        } else {
            fs::copy_file(good, pkg);
            // make_zip leaves packages at mode 0600; the copy differs only in being
            // group-writable.
            chmod(pkg.c_str(), 0660);
        }
        Result r = install(pkg);
        EXPECT_EQ(r.rc, 4) << c.name << r.log;
        EXPECT_EQ(state_get(ecu()->state), UPDATE_FAILED) << c.name;
        EXPECT_NE(ua_standin::custom_message("pkg").find("failed!!"), std::string::npos) << c.name;
        EXPECT_TRUE(fs::is_empty(outside)) << c.name;
        EXPECT_TRUE(cache_empty()) << c.name;
    }
}

TEST_F(Install, GroupMembersInstallOneAtATime) {
    EcuSim sim(kEcu);
    ASSERT_TRUE(sim.ready());
    dbg_level = 2;
    // Both ECUs name the same group G and share the identifiers 7E0/7E8, so both talk to the one
    // simulated ECU.
    std::string member = "<ATOMIC-UPDATE>G</ATOMIC-UPDATE>" + std::string(kF189);
    std::string config = one_ecu(member);
    // The second ECU is a copy of the first <config> block renamed to ecu2 and inserted before the
    // closing </ecus>.
    std::string second = config.substr(config.find("<config>"));
    second.replace(second.find("ecu1"), 4, "ecu2");
    config.insert(config.rfind("</ecus>"), second.substr(0, second.find("</ecus>")));
    ASSERT_TRUE(start(config)) << log_;
    for (int i = 0; i < 2; ++i)
        ecu(i)->cache_dir = cache_.c_str();
    ASSERT_EQ(read("ecu1").version, "1.0");
    ASSERT_EQ(read("ecu2").version, "1.0");
    std::string pkg = package();
    // Output from both threads goes into the one capture, which is ended only after both futures
    // have returned.
    testing::internal::CaptureStdout();
    auto call = [&](const char *type) {
        ua_request req{type, "pkg", const_cast<char *>("2.0"), pkg.c_str(), nullptr, 0};
        return ecu_routines.slot[3](&req);
    };
    auto first = std::async(std::launch::async, call, "ecu1");
    auto next = std::async(std::launch::async, call, "ecu2");
    int a = first.get(), b = next.get();
    std::string log = testing::internal::GetCapturedStdout();
    mark_log(log);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 3);
    EXPECT_NE(log.find(": Waiting for other package to be installed"), std::string::npos);
    // The two flashes did not interleave: the downloads come in two separate runs.
    sim.stop();
    std::string l = sim.log();
    size_t first_exit = l.find(" 1101 ->");
    ASSERT_NE(first_exit, std::string::npos);
    // The second DiagnosticSessionControl request (1002) must come after the first ECUReset
    // (1101), so the second ECU's session opens only once the first flash has ended.
    EXPECT_EQ(l.find(" 1002 ->", l.find(" 1002 ->") + 1) > first_exit, true);
}

TEST_F(Install, SecondCallWhileFlashingAnswersBusyAndReadsTheStoredVersion) {
    EcuSim sim(kEcu);
    ASSERT_TRUE(sim.ready());
    begin();
    std::string pkg = package();
    testing::internal::CaptureStdout();
    auto call = [&](const char *version) {
        ua_request req{"ecu1", "pkg", const_cast<char *>(version), pkg.c_str(), nullptr, 0};
        return ecu_routines.slot[3](&req);
    };
    auto running = std::async(std::launch::async, call, "2.0");
    // If the state is never seen, flashing stays false and the calls below are replaced by -1, so
    // the assertions fail without making a second request.
    bool flashing = eventually([&] { return state_get(ecu()->state) == UPDATE_IN_PROGRESS; });
    // While it flashes, the extraction directory and its security directory are private.
    struct stat dir_st {}, sec_st {};
    // Both the per-install directory (type and version joined by a dash) and its security
    // subdirectory must be mode 0700, with no group or other bits set.
    bool private_dirs = flashing && stat((cache_ + "/ecu1-2.0").c_str(), &dir_st) == 0 &&
                        stat((cache_ + "/ecu1-2.0/security").c_str(), &sec_st) == 0 &&
                        (dir_st.st_mode & 07777) == 0700 && (sec_st.st_mode & 07777) == 0700;
    int busy = flashing ? call("3.0") : -1;
    ua_request vr{"ecu1", "pkg", nullptr, nullptr, nullptr, 0};
    int read_rc = flashing ? ecu_routines.slot[0](&vr) : -1;
    std::string during = vr.version ? vr.version : "";
    int done = running.get();
    std::string log = testing::internal::GetCapturedStdout();
    mark_log(log);
    // Assertions come only after the running install is joined and stdout capture has ended, so an
    // early return cannot leave the capture open or a flash running.
    ASSERT_TRUE(flashing);
    EXPECT_TRUE(private_dirs);
    // A second install for an ECU that is already flashing answers 2.
    EXPECT_EQ(busy, 2);
    EXPECT_EQ(read_rc, 0);
    // A version read during the flash answers the stored "1.0", not the target.
    EXPECT_EQ(during, "1.0");
    EXPECT_EQ(done, 3);
    EXPECT_STREQ(ecu()->target_version, "2.0");  // the refused call left the target alone
}

}  // namespace
