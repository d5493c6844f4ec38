// Buffered line reading and crash-safe output for the image converters and package parsers.
#ifndef FLASHAGENT_BIN_CONVERTER_FILE_IO_H
#define FLASHAGENT_BIN_CONVERTER_FILE_IO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace flashecu {

// Largest .bin an Intel HEX conversion writes (HEX_BIN_MAX_SIZE; lowered by the fuzz targets).
extern uint64_t hex_bin_limit;
// Largest sum of the converted images of one install description (INSTALL_IMAGES_MAX_SIZE; lowered
// by tests and fuzz targets).
extern uint64_t install_images_limit;

// Value of each character as a hexadecimal digit, -1 for any other character.
struct HexDigits {
    int8_t v[256];
    constexpr HexDigits() : v() {
        for (int c = 0; c < 256; ++c)
            v[c] = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    }
};
inline constexpr HexDigits kHexDigits{};

inline int hex_digit(char c) { return kHexDigits.v[static_cast<unsigned char>(c)]; }

// Byte of the two digits at p, -1 when either is not hexadecimal.
inline int hex_pair(const char *p) {
    int hi = hex_digit(p[0]), lo = hex_digit(p[1]);
    return (hi | lo) < 0 ? -1 : (hi << 4 | lo);
}

// Reads a file descriptor line by line through one buffer. A line is returned without its line feed
// (a carriage return stays); a last line without a line feed is returned like any other.
class LineReader {
public:
    enum Status { Line, End, Error, TooLong };
    LineReader(int fd, size_t max_line) : fd_(fd), max_(max_line), buf_(max_line + 65536) {}
    // The view stays valid until the next call. A line over max_line characters gives TooLong once;
    // the next call goes on after it.
    Status next(std::string_view &line);
    // Number of the line last returned, from 1.
    unsigned line_number() const { return lineno_; }

private:
    int fd_;
    size_t max_;
    std::vector<char> buf_;
    size_t start_ = 0, end_ = 0;
    bool eof_ = false;
    bool skipping_ = false;
    unsigned lineno_ = 0;
};

// A file written under a temporary name beside its final path and renamed there by commit(). Until
// then nothing exists at the final path that this writer made; destroying an uncommitted writer
// removes the temporary file.
class AtomicFile {
public:
    AtomicFile() = default;
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;
    ~AtomicFile();
    [[nodiscard]] bool open(const std::string &final_path);
    [[nodiscard]] bool write(const void *data, size_t len);
    [[nodiscard]] bool fill(uint8_t byte, uint64_t count);
    [[nodiscard]] bool commit();
    uint64_t size() const { return written_; }

private:
    [[nodiscard]] bool flush();
    int fd_ = -1;
    std::string tmp_, final_;
    std::vector<uint8_t> out_;
    uint64_t written_ = 0;
};

}  // namespace flashecu

#endif
