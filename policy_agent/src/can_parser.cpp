// The CAN signal decoder. Kept free of the policy agent's support code so that other programs can
// link it with their own log function.
#include "can_parser.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

std::atomic<can_parser_log_fn> log_fn{nullptr};
std::atomic<int> log_threshold{0};
std::atomic<bool> debug_lines{false};  // a function is set and the threshold reaches the debug level

inline bool wants(int level) {
    return level <= log_threshold.load(std::memory_order_relaxed) && log_fn.load(std::memory_order_relaxed);
}

__attribute__((format(printf, 3, 4))) void emit(int level, int line, const char *fmt, ...) {
    can_parser_log_fn fn = log_fn.load(std::memory_order_relaxed);
    if (!fn)
        return;
    va_list ap;
    va_start(ap, fmt);
    fn(level, __FILE_NAME__, line, fmt, ap);
    va_end(ap);
}

} // namespace

#define CAN_LOG(level, ...)                                                                            \
    do {                                                                                               \
        if (wants(level))                                                                              \
            emit((level), __LINE__, __VA_ARGS__);                                                      \
    } while (0)

extern "C" void can_parser_set_log(can_parser_log_fn fn, int threshold) {
    log_threshold.store(threshold, std::memory_order_relaxed);
    log_fn.store(fn, std::memory_order_relaxed);
    debug_lines.store(fn && threshold >= 5, std::memory_order_relaxed);
}

namespace {

__attribute__((noinline, cold)) int outside_frame(const can_signal *sig, size_t data_len) {
    CAN_LOG(2, "Signal outside the frame: start bit %d, length %u, %zu data bytes", sig->start_bit, sig->bit_length,
            data_len);
    return -1;
}

inline void put_segment(can_signal_segment &s, uint32_t byte, uint8_t mask, uint32_t right, uint32_t left) {
    s.byte = byte;
    s.mask = mask;
    s.right_shift = right;
    s.left_shift = left;
}

// Builds the segment table and gathers the raw value in one pass; the table is the record's work area,
// ended by a segment with mask 0 when there is room for one. The first segment starts at the start
// bit; every later one takes a whole byte (or what is left) of the next byte up (little-endian) or
// down (big-endian). The debug lines are compiled into a separate instance so that the common one
// keeps its values in registers.
template <bool Debug>
inline int decode(can_signal *sig, const unsigned char *data, size_t data_len, double *value) {
    uint32_t remaining = sig->bit_length;
    uint32_t raw = 0;
    int count = 0;
    if (remaining > 0) {
        const int64_t start = sig->start_bit;
        const int64_t dir = sig->big_endian ? -1 : 1;
        uint32_t bit = static_cast<uint32_t>(start & 7);
        int64_t byte = start >> 3;
        const int64_t last = byte + dir * static_cast<int64_t>((bit + remaining - 1) >> 3);
        // Every byte the signal touches lies between the first and the last one.
        if (!data || start < 0 || static_cast<uint64_t>(byte) >= data_len || last < 0 ||
            static_cast<uint64_t>(last) >= data_len)
            return outside_frame(sig, data_len);
        uint32_t shift = 0;
        while (remaining > 0) {
            uint32_t n = 8 - bit < remaining ? 8 - bit : remaining;
            uint8_t mask = static_cast<uint8_t>((0xFFu << bit) & (0xFFu >> (8 - bit - n)));
            put_segment(sig->segments[count++], static_cast<uint32_t>(byte), mask, bit, shift);
            raw |= ((static_cast<uint32_t>(data[byte]) & mask) >> bit) << shift;
            if constexpr (Debug) {
                CAN_LOG(5, "%s, byte %d, bits %d-%d mask %02x leftShift %d rightShift %d", dir < 0 ? "be" : "le",
                        static_cast<int>(byte), static_cast<int>(bit + n - 1), static_cast<int>(bit), mask,
                        static_cast<int>(bit), static_cast<int>(shift));
                CAN_LOG(5, "val %08x, %d:%02x mask=%02x, rightS=%d, leftS=%d", raw, static_cast<int>(byte), data[byte],
                        mask, static_cast<int>(bit), static_cast<int>(shift));
            }
            shift += n;
            remaining -= n;
            byte += dir;
            bit = 0;
        }
    }
    if (count < CAN_SIGNAL_MAX_SEGMENTS)
        sig->segments[count].mask = 0;
    *value = static_cast<double>(sig->offset) + static_cast<double>(raw) * sig->factor;
    return 0;
}

__attribute__((noinline)) int decode_logged(can_signal *sig, const unsigned char *data, size_t data_len, double *value) {
    return decode<true>(sig, data, data_len, value);
}

// The signal's bytes of a frame shorter than 8 bytes, the first one least significant.
__attribute__((noinline)) uint64_t short_frame_bytes(const unsigned char *data, int64_t byte, uint32_t span, bool be) {
    uint64_t gathered = 0;
    for (uint32_t i = 0; i <= span; ++i)
        gathered |= static_cast<uint64_t>(data[be ? byte - i : byte + i]) << (8 * i);
    return gathered;
}

// The same result and segment table without the debug lines: the bounds are checked once, the raw value
// is taken from one 64-bit load with a shift and a mask, and the table is written from the signal's
// geometry alone.
template <bool be> inline int decode_fast(can_signal *sig, const unsigned char *data, size_t data_len, double *value) {
    const uint32_t len = sig->bit_length;
    uint32_t raw = 0;
    int count = 0;
    if (len > 0) {
        const int64_t start = sig->start_bit;
        const uint32_t bit = static_cast<uint32_t>(start & 7);
        const int64_t byte = start >> 3;
        const uint32_t span = (bit + len - 1) >> 3;  // bytes after the first, at most 4
        const int64_t last = be ? byte - span : byte + span;
        if (!data || start < 0 || static_cast<uint64_t>(byte) >= data_len || last < 0 ||
            static_cast<uint64_t>(last) >= data_len)
            return outside_frame(sig, data_len);
        const uint64_t mask = (uint64_t{1} << len) - 1;
        const int64_t low = be ? last : byte;  // lowest byte index the signal touches
        if (data_len >= 8) {
            // Eight bytes that hold the signal, as far up as the frame allows.
            const int64_t base = low < static_cast<int64_t>(data_len) - 8 ? low : static_cast<int64_t>(data_len) - 8;
            uint64_t word;
            memcpy(&word, data + base, 8);
            uint32_t shift;
            if constexpr (be) {
                word = __builtin_bswap64(word);  // data[base] most significant
                shift = static_cast<uint32_t>(8 * (base + 7 - byte)) + bit;
            } else {
                shift = static_cast<uint32_t>(8 * (byte - base)) + bit;
            }
            raw = static_cast<uint32_t>((word >> shift) & mask);
        } else {
            raw = static_cast<uint32_t>((short_frame_bytes(data, byte, span, be) >> bit) & mask);
        }
        const uint32_t first = 8 - bit < len ? 8 - bit : len;
        put_segment(sig->segments[0], static_cast<uint32_t>(byte),
                    static_cast<uint8_t>((0xFFu << bit) & (0xFFu >> (8 - bit - first))), bit, 0);
        // Whole bytes in between, then the last byte with what is left.
        uint32_t shift = first;
        const int64_t dir = be ? -1 : 1;
        for (uint32_t i = 1; i < span; ++i, shift += 8)
            put_segment(sig->segments[i], static_cast<uint32_t>(byte + dir * i), 0xFF, 0, shift);
        if (span > 0)
            put_segment(sig->segments[span], static_cast<uint32_t>(last), static_cast<uint8_t>(0xFFu >> (8 - (len - shift))),
                        0, shift);
        count = static_cast<int>(span) + 1;
    }
    if (count < CAN_SIGNAL_MAX_SEGMENTS)
        sig->segments[count].mask = 0;
    *value = static_cast<double>(sig->offset) + static_cast<double>(raw) * sig->factor;
    return 0;
}

} // namespace

extern "C" int can_parse_signal(can_signal *sig, const unsigned char *data, size_t data_len, double *value) {
    if (!sig || !value)
        return -1;
    if (sig->bit_length > 32) {
        CAN_LOG(2, "Could not compute BitMask");
        return -1;
    }
    if (debug_lines.load(std::memory_order_relaxed))
        return decode_logged(sig, data, data_len, value);
    return sig->big_endian ? decode_fast<true>(sig, data, data_len, value) : decode_fast<false>(sig, data, data_len, value);
}
