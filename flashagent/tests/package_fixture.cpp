// Helpers of the package-file tests.
#include "package_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace pkgtest {

// A function-local static, built on first use and shared by every test in the process; SetUp
// clears it so no test sees another's messages.
std::map<std::string, std::string> &custom_messages() {
    static std::map<std::string, std::string> m;
    return m;
}

void ScratchDir::SetUp() {
    // mkdtemp replaces the six X in place and creates the directory; a failure stops the test
    // before its body runs.
    char tmpl[] = "/tmp/pkgtest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    custom_messages().clear();
}

// Removes the directory with everything the test wrote.
void ScratchDir::TearDown() { std::filesystem::remove_all(dir_); }

std::string ScratchDir::write(const std::string &name, const std::string &text) const {
    std::string p = path(name);
    // Parent directories are created, so names may contain subdirectories.
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete when its
    // path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
}

std::string ScratchDir::write(const std::string &name, const Bytes &bytes) const {
    return write(name, std::string(bytes.begin(), bytes.end()));
}

Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    // A missing file reads as empty; the extra parentheses keep the declaration from parsing as a
    // function.
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> list_dir(const std::filesystem::path &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // Sorted because directory order is unspecified.
    std::sort(names.begin(), names.end());
    return names;
}

// Returns std::system's value, which on POSIX is a wait status rather than the bare exit code.
int run(const std::string &command) { return std::system(command.c_str()); }

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    // The same n and seed always give the same bytes, and a shorter pattern is a prefix of a
    // longer one; each byte is bits 16–23 of a linear congruential state.
    uint32_t x = seed * 2654435761u + 1;
    for (auto &v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

namespace {
std::string hex2(unsigned v) {
    char s[3];
    snprintf(s, sizeof s, "%02X", v & 0xFF);
    return s;
}
}  // namespace

std::string hex_record(uint8_t type, uint16_t offset, const Bytes &data) {
    // The checksum is the two's complement of the byte sum of count, offset, type and data; e.g.
    // the end record ":00000001" sums to 1 and gets FF.
    unsigned sum = data.size() + (offset >> 8) + (offset & 0xFF) + type;
    std::string line = ":" + hex2(data.size()) + hex2(offset >> 8) + hex2(offset) + hex2(type);
    for (uint8_t b : data) {
        line += hex2(b);
        sum += b;
    }
    return line + hex2(0x100 - (sum & 0xFF));
}

std::string intel_hex(const std::vector<MemRun> &runs, size_t record_size, bool crlf) {
    const char *eol = crlf ? "\r\n" : "\n";
    std::string out;
    // -1 matches no upper address, so the first data record is always preceded by a type-4 record.
    int upper = -1;
    for (const MemRun &r : runs) {
        for (size_t off = 0; off < r.data.size();) {
            uint32_t addr = r.addr + off;
            if (static_cast<int>(addr >> 16) != upper) {
                upper = addr >> 16;
                out += hex_record(4, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)}) + eol;
            }
            // A record never crosses a 64 KiB boundary.
            size_t n = std::min({record_size, r.data.size() - off, static_cast<size_t>(0x10000 - (addr & 0xFFFF))});
            // For a run at 0x1FFF8 with record_size 16, the first record takes 8 bytes up to
            // 0x1FFFF; then a type-4 record for 0x0002 precedes the other 8 at offset 0.
            out += hex_record(0, addr & 0xFFFF, Bytes(r.data.begin() + off, r.data.begin() + off + n)) + eol;
            off += n;
        }
    }
    return out + hex_record(1, 0, {}) + eol;
}

std::string srec_record(char type, uint32_t addr, int addr_bytes, const Bytes &data) {
    // The count covers address bytes, data and checksum; the checksum is the ones' complement of
    // the sum's low byte.
    unsigned count = addr_bytes + data.size() + 1;
    unsigned sum = count;
    std::string line = std::string("S") + type + hex2(count);
    for (int k = addr_bytes - 1; k >= 0; --k) {
        line += hex2(addr >> (8 * k));
        sum += (addr >> (8 * k)) & 0xFF;
    }
    for (uint8_t b : data) {
        line += hex2(b);
        sum += b;
    }
    return line + hex2(~sum & 0xFF);
}

std::string srec(const std::vector<MemRun> &runs, int kind, size_t record_size) {
    std::string out = srec_record('0', 0, 2, {'t', 'e', 's', 't'}) + "\n";
    char type = static_cast<char>('0' + kind);
    for (const MemRun &r : runs)
        for (size_t off = 0; off < r.data.size(); off += record_size) {
            size_t n = std::min(record_size, r.data.size() - off);
            out += srec_record(type, r.addr + off, kind + 1, Bytes(r.data.begin() + off, r.data.begin() + off + n)) + "\n";
        }
    // kind 1, 2 and 3 give S1, S2 and S3 records with 2, 3 and 4 address bytes, and 10 minus kind
    // picks the terminator S9, S8 or S7.
    return out + srec_record(static_cast<char>('0' + 10 - kind), 0, kind + 1, {}) + "\n";
}

Bytes lay(const std::vector<MemRun> &runs) {
    uint32_t lo = UINT32_MAX, hi = 0;
    for (const MemRun &r : runs) {
        lo = std::min(lo, r.addr);
        hi = std::max<uint32_t>(hi, r.addr + r.data.size());
    }
    // Spans from the lowest start to the highest end, with gaps 0xFF; a later run overwrites an
    // earlier one where they overlap.
    Bytes out(hi - lo, 0xFF);
    for (const MemRun &r : runs)
        std::copy(r.data.begin(), r.data.end(), out.begin() + (r.addr - lo));
    return out;
}

}  // namespace pkgtest
