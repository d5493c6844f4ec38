// can_parse_signal over a table of signals (logging off), beside a plain 64-bit shift-and-mask
// extraction of the same signals from the same frames, in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "can_parser.h"

namespace {

// The physical value is offset + raw * factor, where raw is len bits taken from start in the given
// byte order.
struct sig {
    int32_t start;
    bool be;
    uint32_t len;
    double factor;
    int32_t offset;
};

// Typical signals of a classic CAN frame: flags, bytes, words, scaled values, both byte orders.
const sig table[] = {
    {0, false, 1, 1, 0},     {3, false, 4, 1, 0},      {8, false, 8, 0.5, -40}, {12, false, 10, 0.1, 0},
    {16, false, 16, 0.01, 0}, {32, false, 32, 1, 0},   {7, false, 32, 1, 0},     {40, false, 12, 0.25, -500},
    {8, true, 16, 1, 0},     {20, true, 12, 0.1, -100}, {63, false, 1, 1, 0},   {56, true, 24, 0.001, 0},
    {27, true, 5, 1, 0},     {48, false, 16, 0.05, -1600}, {0, false, 8, 1, 0},   {39, true, 20, 0.5, 0},
};
constexpr size_t n_sigs = sizeof table / sizeof table[0];

// 64 frames of 8 bytes from a linear congruential generator, using bits 16..23 of each state; the
// fixed seed gives every run and the check the same frames.
std::vector<std::vector<uint8_t>> make_frames() {
    std::vector<std::vector<uint8_t>> frames(64, std::vector<uint8_t>(8));
    uint32_t x = 12345;
    for (auto &f : frames)
        for (auto &b : f) {
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 16);
        }
    return frames;
}

// Little-endian puts d[0] in the lowest byte and shifts by start; big-endian puts d[0] in the
// highest byte, and for start 8 the shift is (7 - 1) * 8 + 0 = 48, leaving d[0] in bits 8..15 and
// d[1] in bits 0..7.
inline double shift_mask(const sig &s, const uint8_t *d) {
    uint64_t raw;
    if (!s.be) {
        uint64_t le = 0;
        for (int i = 7; i >= 0; --i)
            le = (le << 8) | d[i];
        raw = le >> s.start;
    } else {
        uint64_t be = 0;
        for (int i = 0; i < 8; ++i)
            be = (be << 8) | d[i];
        raw = be >> ((7 - s.start / 8) * 8 + s.start % 8);
    }
    // Shifting 1ull by 64 is undefined, so a length of 64 or more takes all ones; the cast below
    // then keeps only the low 32 bits.
    raw &= s.len >= 64 ? ~0ull : ((1ull << s.len) - 1);
    return s.offset + static_cast<double>(static_cast<uint32_t>(raw)) * s.factor;
}

// The same extraction behind a call per signal, as a decoding function of a program would be.
__attribute__((noinline)) double shift_mask_call(const sig &s, const uint8_t *d) { return shift_mask(s, d); }

// Keeps table order, so sigs[i] describes the same signal as table[i].
std::vector<can_signal> decoder_table() {
    std::vector<can_signal> out;
    for (const sig &s : table) {
        can_signal c{};
        c.start_bit = s.start;
        c.big_endian = s.be;
        c.bit_length = s.len;
        c.factor = s.factor;
        c.offset = s.offset;
        out.push_back(c);
    }
    return out;
}

// Both ways must agree before anything is timed.
bool same_results() {
    auto frames = make_frames();
    auto sigs = decoder_table();
    for (auto &f : frames)
        for (size_t i = 0; i < n_sigs; ++i) {
            double v;
            // Compares the doubles exactly, so both ways must produce bit-identical values for all
            // 64 frames and 16 signals.
            if (can_parse_signal(&sigs[i], f.data(), 8, &v) != 0 || v != shift_mask(table[i], f.data())) {
                std::fprintf(stderr, "signal %zu differs\n", i);
                return false;
            }
        }
    return true;
}

void BM_can_parse_signal(benchmark::State &state) {
    can_parser_set_log(nullptr, 0);
    auto frames = make_frames();
    auto sigs = decoder_table();
    size_t f = 0;
    for (auto _ : state) {
        // f & 63 cycles through the 64 frames, so each iteration decodes all 16 signals from the
        // next frame.
        const uint8_t *d = frames[f++ & 63].data();
        for (auto &s : sigs) {
            double v;
            benchmark::DoNotOptimize(can_parse_signal(&s, d, 8, &v));
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n_sigs));
}
BENCHMARK(BM_can_parse_signal);

void BM_shift_and_mask(benchmark::State &state) {
    auto frames = make_frames();
    size_t f = 0;
    for (auto _ : state) {
        const uint8_t *d = frames[f++ & 63].data();
        for (const sig &s : table) {
            double v = shift_mask(s, d);
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n_sigs));
}
BENCHMARK(BM_shift_and_mask);

void BM_shift_and_mask_per_call(benchmark::State &state) {
    auto frames = make_frames();
    size_t f = 0;
    for (auto _ : state) {
        const uint8_t *d = frames[f++ & 63].data();
        for (const sig &s : table) {
            double v = shift_mask_call(s, d);
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n_sigs));
}
BENCHMARK(BM_shift_and_mask_per_call);

} // namespace

// No benchmark runs when the two extractions disagree; the exit status is then 1.
int main(int argc, char **argv) {
    if (!same_results())
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
