/*
 * Checks two helpers of yaml_config.h through tables of cases. parse_port must read a leading
 * decimal port number from a text. loadYamlConfig must turn a YAML file of plain key/value scalars
 * into a map, and give an empty map for any other shape, for a file above kMaxConfigFileBytes, or
 * for a file that cannot be opened.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "yaml_config.h"

namespace fs = std::filesystem;

namespace diaggate {
namespace {

// Leading blanks and one '+' are skipped, then decimal digits are read up to the first other
// character; 0, values above 65535, a '-' sign and no digits give no port. "0x50" gives none
// because its decimal prefix is 0.
TEST(ParsePort, DecimalPrefixWithinTheTcpRange) {
    struct Case {
        const char *text;
        std::optional<uint16_t> port;
    } cases[] = {
        {"8080", 8080},  {"18080abc", 18080}, {"  +80", 80},      {"\t443 ", 443},   {"65535", 65535},
        {"1", 1},        {"0", {}},          {"65536", {}},     {"-1", {}},        {"abc", {}},
        {"", {}},        {"+", {}},          {"0x50", {}},      {"99999999999999999999", {}},
        {"-0", {}},      {"00080", 80},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_port(c.text), c.port) << '"' << c.text << '"';
}

TEST(LoadYamlConfig, MapOfScalarsOrNothing) {
    // The process id in the name keeps test processes running at the same time from sharing one
    // file.
    const fs::path file = fs::temp_directory_path() / ("diaggate_yaml." + std::to_string(::getpid()) + ".yaml");
    using Map = std::map<std::string, std::string>;
    struct Case {
        const char *text;
        Map expected;
    } cases[] = {
        {"http_server_address: 127.0.0.1\nhttp_server_port: 8080\n",
         {{"http_server_address", "127.0.0.1"}, {"http_server_port", "8080"}}},
        {"a: 1\na: 2\nb: \"x y\"\n", {{"a", "2"}, {"b", "x y"}}},
        {"http_server_port: [1, 2]\n", {}},
        {"a: {b: c}\n", {}},
        {"a:\n", {}},
        {"- a\n- b\n", {}},
        {"just text\n", {}},
        {"a: [unclosed\n", {}},
        {"", {}},
    };
    for (const auto &c : cases) {
        // The temporary stream truncates the file and is closed at the end of this statement, so
        // the text is on disk before loadYamlConfig opens it.
        std::ofstream(file) << c.text;
        EXPECT_EQ(loadYamlConfig(file.string()), c.expected) << c.text;
    }
    // A file of the largest size is read; one byte more and it is not.
    const std::string entry = "a: 1\n#";
    // Six bytes of entry, kMaxConfigFileBytes - 7 filler bytes inside the YAML comment, and the
    // newline add up to exactly kMaxConfigFileBytes bytes.
    std::ofstream(file) << entry << std::string(kMaxConfigFileBytes - entry.size() - 1, 'x') << "\n";
    EXPECT_EQ(loadYamlConfig(file.string()), (Map{{"a", "1"}}));
    // One filler byte more gives kMaxConfigFileBytes + 1 bytes, and then even the valid first
    // entry is not returned.
    std::ofstream(file) << entry << std::string(kMaxConfigFileBytes - entry.size(), 'x') << "\n";
    EXPECT_EQ(loadYamlConfig(file.string()), Map{});
    fs::remove(file);
    // The file was just removed, so the open fails and the message on stderr is checked.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(loadYamlConfig(file.string()).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open YAML file: " + file.string() + "\n");
}

}  // namespace
}  // namespace diaggate
