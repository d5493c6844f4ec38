// The CAN signal decoder. Kept free of the policy agent's support code so that other programs can
// link it with their own log function.
#include "can_parser.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<can_parser_log_fn> log_fn{nullptr};
std::atomic<int> log_threshold{0};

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
}

extern "C" int can_parse_signal(can_signal *sig, const unsigned char *data, size_t data_len, double *value) {
    if (!sig || !value)
        return -1;
    if (sig->bit_length > 32) {
        CAN_LOG(2, "Could not compute BitMask");
        return -1;
    }
    std::memset(sig->segments, 0, sizeof sig->segments);
    int64_t pos = sig->start_bit;
    uint32_t remaining = sig->bit_length;
    uint32_t shift = 0;
    int count = 0;
    while (remaining > 0) {
        // A signal of at most 32 bits touches at most five bytes, so the table never overflows; the
        // frame bounds are what can be wrong.
        if (pos < 0 || static_cast<uint64_t>(pos / 8) >= data_len || !data || count == CAN_SIGNAL_MAX_SEGMENTS) {
            CAN_LOG(2, "Signal outside the frame: start bit %d, length %u, bit %lld of %zu data bytes",
                    sig->start_bit, sig->bit_length, static_cast<long long>(pos), data_len);
            return -1;
        }
        uint32_t byte = static_cast<uint32_t>(pos / 8);
        uint32_t bit = static_cast<uint32_t>(pos % 8);
        uint32_t n = 8 - bit < remaining ? 8 - bit : remaining;
        uint32_t end = bit + n;
        can_signal_segment &s = sig->segments[count++];
        s.byte = byte;
        s.mask = static_cast<uint8_t>((0xFFu << bit) & (0xFFu >> (8 - end)));
        s.right_shift = bit;
        s.left_shift = shift;
        CAN_LOG(5, "%s, byte %d, bits %d-%d mask %02x leftShift %d rightShift %d", sig->big_endian ? "be" : "le",
                static_cast<int>(byte), static_cast<int>(end - 1), static_cast<int>(bit), s.mask,
                static_cast<int>(bit), static_cast<int>(shift));
        shift += n;
        remaining -= n;
        pos = sig->big_endian ? (static_cast<int64_t>(byte) - 1) * 8 : pos + n;
    }
    uint32_t raw = 0;
    for (int i = 0; i < count; ++i) {
        const can_signal_segment &s = sig->segments[i];
        raw |= ((static_cast<uint32_t>(data[s.byte]) & s.mask) >> s.right_shift) << s.left_shift;
        CAN_LOG(5, "val %08x, %d:%02x mask=%02x, rightS=%d, leftS=%d", raw, static_cast<int>(s.byte), data[s.byte],
                s.mask, static_cast<int>(s.right_shift), static_cast<int>(s.left_shift));
    }
    *value = static_cast<double>(sig->offset) + static_cast<double>(raw) * sig->factor;
    return 0;
}
