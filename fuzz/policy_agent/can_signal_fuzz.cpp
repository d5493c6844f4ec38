// The CAN signal decoder with any signal description and any frame length: the frame is copied to a
// buffer of exactly its length, so a read past it is caught; the quiet and the logging decoder agree.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "can_parser.h"

static void quiet(int, const char *, int, const char *, va_list) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    struct {
        int32_t start_bit;
        uint8_t big_endian;
        uint32_t bit_length;
        double factor;
        int32_t offset;
    } d{};
    constexpr size_t head = sizeof d.start_bit + sizeof d.big_endian + sizeof d.bit_length + sizeof d.factor + sizeof d.offset;
    if (size < head)
        return 0;
    const uint8_t *p = data;
    std::memcpy(&d.start_bit, p, sizeof d.start_bit), p += sizeof d.start_bit;
    std::memcpy(&d.big_endian, p, sizeof d.big_endian), p += sizeof d.big_endian;
    std::memcpy(&d.bit_length, p, sizeof d.bit_length), p += sizeof d.bit_length;
    std::memcpy(&d.factor, p, sizeof d.factor), p += sizeof d.factor;
    std::memcpy(&d.offset, p, sizeof d.offset), p += sizeof d.offset;
    size_t len = size - head;
    std::unique_ptr<unsigned char[]> frame(new unsigned char[len ? len : 1]);
    std::memcpy(frame.get(), p, len);
    can_signal s{};
    s.start_bit = d.start_bit;
    s.big_endian = d.big_endian & 1;
    s.bit_length = d.bit_length % 64;  // mostly valid lengths, some above 32
    s.factor = d.factor;
    s.offset = d.offset;
    // The decoder with its debug lines on takes another way: both must agree.
    can_signal logged = s;
    double v = 0, lv = 0;
    can_parser_set_log(quiet, 5);
    int lrc = can_parse_signal(&logged, len ? frame.get() : nullptr, len, &lv);
    can_parser_set_log(nullptr, 0);
    int rc = can_parse_signal(&s, len ? frame.get() : nullptr, len, &v);
    if (rc != lrc || (rc == 0 && (std::memcmp(&v, &lv, sizeof v) != 0 ||
                                  std::memcmp(s.segments, logged.segments, sizeof s.segments) != 0)))
        __builtin_trap();
    if (rc == 0) {
        // Every segment the decoder kept lies inside the frame.
        for (const auto &seg : s.segments) {
            if (!seg.mask)
                break;
            if (seg.byte >= len)
                __builtin_trap();
        }
    }
    return 0;
}
