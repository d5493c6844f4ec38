// The CAN signal decoder with any signal description and any frame length: the frame is copied to a
// buffer of exactly its length, so a read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "can_parser.h"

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
    double v = 0;
    if (can_parse_signal(&s, len ? frame.get() : nullptr, len, &v) == 0) {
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
