// Helpers of the package-file tests: a scratch directory, image writers and the update-agent library's
// custom message as the tests see it.
#ifndef FLASHAGENT_TESTS_PACKAGE_FIXTURE_H
#define FLASHAGENT_TESTS_PACKAGE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace pkgtest {

using Bytes = std::vector<uint8_t>;

// The last custom message set per package name (the library's stand-in records them).
std::map<std::string, std::string> &custom_messages();

// A fresh directory per test, removed afterwards.
class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string &name) const { return (dir_ / name).string(); }
    std::string write(const std::string &name, const std::string &text) const;
    std::string write(const std::string &name, const Bytes &bytes) const;
    std::filesystem::path dir_;
};

Bytes read_file(const std::string &path);
// Names in the directory (to see that a failure left nothing behind).
std::vector<std::string> list_dir(const std::filesystem::path &dir);
// Runs a command line through the shell; its exit status.
int run(const std::string &command);

// A memory run to put in an image.
struct MemRun {
    uint32_t addr;
    Bytes data;
};
Bytes pattern(size_t n, uint8_t seed);

// Intel HEX text of the runs, records of at most record_size bytes, type-4 records where the upper
// address changes (the first one always written), an end record. CRLF line ends when crlf.
std::string intel_hex(const std::vector<MemRun> &runs, size_t record_size, bool crlf = false);
std::string hex_record(uint8_t type, uint16_t offset, const Bytes &data);
// S-record text: an S0 header, S1/S2/S3 data records of record_size bytes, the matching termination.
std::string srec(const std::vector<MemRun> &runs, int kind, size_t record_size);
std::string srec_record(char type, uint32_t addr, int addr_bytes, const Bytes &data);
// Lays the runs at their addresses from the lowest one, gaps 0xFF.
Bytes lay(const std::vector<MemRun> &runs);

}  // namespace pkgtest

#endif
