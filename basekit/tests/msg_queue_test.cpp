/*
 * Tests the message ring of basekit_queue through its C calls. Cases cover capacity and per-record
 * overhead, argument checks, timed waits on full and empty queues, wrapping to the start, sequence
 * numbers, compressed payloads, and many concurrent writers with one reader. A read takes two
 * steps: msg_queue_get hands out the oldest record without removing it, and msg_queue_pop removes
 * it, so consumers pop after each get. queue_ptr frees a queue with msg_queue_free when it leaves
 * scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "basekit_queue.h"
#include "basekit_util.h"

// Defined in the C program; returns 1 when a put, a get and a CRC check all work as seen from C.
extern "C" int c_consumer_queue_roundtrip(void);

namespace {

TEST(MsgQueue, UsableFromC) { EXPECT_EQ(c_consumer_queue_roundtrip(), 1); }

struct QueueDeleter {
    void operator()(msg_queue *q) const { msg_queue_free(q); }
};
using queue_ptr = std::unique_ptr<msg_queue, QueueDeleter>;

using Clock = std::chrono::steady_clock;
long long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

struct Got {
    bool ok = false;
    std::string name;
    std::string payload;
};
// Copies the name and payload out into strings; a null name becomes empty, as for a compressed put
// made without a name.
Got get(msg_queue *q, uint16_t timeout_ms = 0) {
    const char *name = nullptr;
    const void *p = nullptr;
    unsigned len = 0;
    Got g;
    g.ok = msg_queue_get(q, &name, &p, &len, timeout_ms) == 1;
    if (g.ok) {
        g.name = name ? name : "";
        g.payload.assign(static_cast<const char *>(p), len);
    }
    return g;
}

TEST(MsgQueue, CapacityOfA4096ByteQueue) {
    queue_ptr q(msg_queue_new(4096, 0));
    ASSERT_TRUE(q);
    // Each record costs 8 header bytes, the name with its NUL (2 for "a") and the payload. A
    // 4096-byte ring takes at most 4092 in total, so the largest payload is 4082.
    EXPECT_EQ(msq_queue_max_msg_length(q.get()), 4082);
    std::string big(4083, 'x');
    // Total 8 + 2 + 4083 = 4093: can never fit, refused at once even with a long time-out.
    auto t0 = Clock::now();
    EXPECT_EQ(msg_queue_put(q.get(), "a", big.data(), 4083, 5000), 0);
    EXPECT_LT(ms_since(t0), 1000);
    // Total 4092 fits an empty queue exactly.
    EXPECT_EQ(msg_queue_put(q.get(), "a", big.data(), 4082, 0), 1);
    Got g = get(q.get());
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.name, "a");
    EXPECT_EQ(g.payload.size(), 4082u);
    msg_queue_state_t st;
    ASSERT_EQ(msg_queue_state(q.get(), &st), 1);
    // The record was read but not popped, so it still fills the ring and free is 0.
    EXPECT_EQ(st.size, 4096u);
    EXPECT_EQ(st.seq, 1u);
    EXPECT_EQ(st.free, 0u);
}

TEST(MsgQueue, RefusesBadArgumentsAndStoresNothing) {
    queue_ptr q(msg_queue_new(256, 0));
    ASSERT_TRUE(q);
    // A zero-length payload, a null name, payload or queue, and a compressed put on a queue made
    // with level 0 all return 0. A 4-byte queue cannot be made at all.
    EXPECT_EQ(msg_queue_put(q.get(), "n", "x", 0, 0), 0);
    EXPECT_EQ(msg_queue_put(q.get(), nullptr, "x", 1, 0), 0);
    EXPECT_EQ(msg_queue_put(q.get(), "n", nullptr, 1, 0), 0);
    EXPECT_EQ(msg_queue_put(nullptr, "n", "x", 1, 0), 0);
    EXPECT_EQ(msg_queue_compress_put(q.get(), "n", "x", 1, 0), 0); // made without compression
    EXPECT_FALSE(get(q.get()).ok);
    EXPECT_EQ(msg_queue_pop(q.get()), 0); // empty: nothing changes
    EXPECT_EQ(msg_queue_state(q.get(), nullptr), 0);
    EXPECT_EQ(msg_queue_stats(nullptr, nullptr), 0);
    EXPECT_EQ(msg_queue_new(4, 0), nullptr);
    // A name longer than its 16-bit length field can describe.
    queue_ptr big(msg_queue_new(200000, 0));
    std::string long_name(70000, 'n');
    EXPECT_EQ(msg_queue_put(big.get(), long_name.c_str(), "x", 1, 0), 0);
    // 65534 characters plus the NUL make 65535, the most the 16-bit field holds.
    std::string max_name(65534, 'n');
    EXPECT_EQ(msg_queue_put(big.get(), max_name.c_str(), "x", 1, 0), 1);
    EXPECT_EQ(get(big.get()).name, max_name);
}

TEST(MsgQueue, TimedWaitsOnFullAndEmptyQueues) {
    queue_ptr q(msg_queue_new(64, 0));
    ASSERT_TRUE(q);
    auto t0 = Clock::now();
    // A time-out of 0 returns at once; 100 waits at least about that long, with 95 allowing for
    // clock granularity.
    EXPECT_FALSE(get(q.get(), 0).ok);
    EXPECT_FALSE(get(q.get(), 100).ok);
    EXPECT_GE(ms_since(t0), 95);

    std::string p(40, 'p'); // total 50 of the 60 usable
    ASSERT_EQ(msg_queue_put(q.get(), "n", p.data(), 40, 0), 1);
    t0 = Clock::now();
    // A second 50-byte record does not fit the 10 bytes left, with or without waiting.
    EXPECT_EQ(msg_queue_put(q.get(), "n", p.data(), 40, 0), 0);
    EXPECT_EQ(msg_queue_put(q.get(), "n", p.data(), 40, 100), 0);
    EXPECT_GE(ms_since(t0), 95);

    // A blocked writer goes on once the reader frees room; a blocked reader once a message comes.
    std::thread writer([&] { EXPECT_EQ(msg_queue_put(q.get(), "w", "second", 6, 5000), 1); });
    // Gives the writer time to block before the pop frees room.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(get(q.get()).ok);
    msg_queue_pop(q.get());
    Got g = get(q.get(), 5000);
    writer.join();
    EXPECT_EQ(g.payload, "second");
    msg_queue_pop(q.get());
    // Here the reader blocks first, and the message comes 20 ms later.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        msg_queue_put(q.get(), "w", "third", 5, 0);
    });
    g = get(q.get(), 5000);
    late.join();
    EXPECT_EQ(g.payload, "third");
}

TEST(MsgQueue, WrapsAndRestartsAtTheStart) {
    queue_ptr q(msg_queue_new(100, 0));
    ASSERT_TRUE(q);
    std::string p30(30, 'a'), p40(40, 'b');
    // Two records of 40 bytes (8 + 2 + 30) take 0..80; after the first is read, a 30-byte record does
    // not fit at the end (16 usable) and goes to the start (36 usable) behind a wrap marker.
    ASSERT_EQ(msg_queue_put(q.get(), "x", p30.data(), 30, 0), 1);
    ASSERT_EQ(msg_queue_put(q.get(), "y", p30.data(), 30, 0), 1);
    ASSERT_EQ(get(q.get()).name, "x");
    msg_queue_pop(q.get());
    // Name "z" and 20 payload bytes make 8 + 2 + 20 = 30 bytes.
    ASSERT_EQ(msg_queue_put(q.get(), "z", p40.data(), 20, 0), 1);
    msg_queue_state_t st;
    msg_queue_state(q.get(), &st);
    EXPECT_EQ(st.free, 16u); // as at the get of x: 20 contiguous bytes at the end, less the reserve
    EXPECT_EQ(get(q.get()).name, "y");
    msg_queue_pop(q.get());
    Got g = get(q.get());
    EXPECT_EQ(g.name, "z");
    EXPECT_EQ(g.payload, std::string(20, 'b'));
    // Two gets without a pop hand out the same message.
    EXPECT_EQ(get(q.get()).name, "z");
    msg_queue_pop(q.get());
    EXPECT_FALSE(get(q.get()).ok);

    // Emptied near the end: a record that does not fit there restarts both positions at the start and
    // may then use the whole ring.
    queue_ptr r(msg_queue_new(100, 0));
    std::string p60(60, 'c'), p86(86, 'd');
    ASSERT_EQ(msg_queue_put(r.get(), "x", p60.data(), 60, 0), 1);
    get(r.get());
    msg_queue_pop(r.get());
    // 8 + 2 + 86 = 96 bytes is the whole ring less the 4-byte reserve; it fits only because both
    // positions went back to the start.
    ASSERT_EQ(msg_queue_put(r.get(), "y", p86.data(), 86, 0), 1);
    EXPECT_EQ(get(r.get()).payload, p86);
}

// last_seq is 16 bits and wraps at 65536, while seq keeps counting. Each record offers and stores
// 4 payload bytes, so both byte counters reach 4 times the count, until msg_queue_stats_reset sets
// them to zero.
TEST(MsgQueue, SequenceNumbersWrapWhileTheCounterGoesOn) {
    queue_ptr q(msg_queue_new(64, 0));
    ASSERT_TRUE(q);
    msg_queue_state_t st{};
    for (uint32_t i = 0; i < 65540; ++i) {
        ASSERT_EQ(msg_queue_put(q.get(), "s", &i, sizeof i, 0), 1);
        ASSERT_TRUE(get(q.get()).ok);
        msg_queue_state(q.get(), &st);
        ASSERT_EQ(st.last_seq, i & 0xFFFF);
        msg_queue_pop(q.get());
    }
    EXPECT_EQ(st.seq, 65540u);
    msg_queue_stats_t stats;
    ASSERT_EQ(msg_queue_stats(q.get(), &stats), 1);
    EXPECT_EQ(stats.offered, 65540u * 4);
    EXPECT_EQ(stats.stored, 65540u * 4);
    EXPECT_EQ(msg_queue_stats_reset(q.get()), 1);
    msg_queue_stats(q.get(), &stats);
    EXPECT_EQ(stats.offered, 0u);
}

// Level 3 makes msg_queue_compress_put store the payload compressed, here with a null name. The
// reader gets the compressed bytes and decodes them with datcmp. Offered counts the input bytes
// and stored counts the compressed ones.
TEST(MsgQueue, CompressedPayloads) {
    queue_ptr q(msg_queue_new(4096, 3));
    ASSERT_TRUE(q);
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "repeated text " + std::to_string(i % 7) + "\n";
    ASSERT_EQ(msg_queue_compress_put(q.get(), nullptr, text.data(), static_cast<unsigned>(text.size()), 0), 1);
    Got g = get(q.get());
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.name, "");
    EXPECT_LT(g.payload.size(), text.size());
    datcmp_ctx *d = datcmp_init(DATCMP_UNCOMPRESS, 0);
    void *out = nullptr;
    size_t n = datcmp_uncompress(d, g.payload.data(), g.payload.size(), &out);
    EXPECT_EQ(std::string(static_cast<char *>(out), n), text);
    free(out);
    datcmp_free(d);
    msg_queue_stats_t stats;
    msg_queue_stats(q.get(), &stats);
    EXPECT_EQ(stats.offered, text.size());
    EXPECT_EQ(stats.stored, g.payload.size());
}

// Writers put numbered records of varying length; the one reader checks each is whole, seen once and in
// its writer's order, across many wraps of a small ring.
TEST(MsgQueue, ManyWritersOneReader) {
    constexpr int kWriters = 4;
    constexpr uint32_t kPerWriter = 20000;
    queue_ptr q(msg_queue_new(4096, 0));
    ASSERT_TRUE(q);
    std::atomic<int> refused{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            std::vector<uint8_t> rec(600);
            for (uint32_t i = 0; i < kPerWriter; ++i) {
                // Lengths run from 12 to 511 and differ per record and per writer, so records land
                // at varying ring offsets and wrap at many points.
                size_t len = 12 + (i * 37 + static_cast<uint32_t>(w) * 11) % 500;
                // Layout: bytes 0 to 3 hold the writer's record number, 4 to 7 a CRC of byte 8
                // onward, and the rest is filler that depends on position, record and writer.
                std::memcpy(rec.data(), &i, 4);
                for (size_t k = 8; k < len; ++k)
                    rec[k] = static_cast<uint8_t>(k * 31 + i + static_cast<uint32_t>(w));
                uint32_t crc = crcFast(rec.data() + 8, static_cast<int>(len - 8));
                std::memcpy(rec.data() + 4, &crc, 4);
                const char name[2] = {static_cast<char>('A' + w), 0};
                // A refused put is retried. With a 1 s time-out and an active reader, none should
                // be refused, which the end checks.
                while (msg_queue_put(q.get(), name, rec.data(), static_cast<unsigned>(len), 1000) != 1)
                    ++refused;
            }
        });
    }
    std::vector<uint32_t> next(kWriters, 0);
    uint32_t total = 0;
    bool ok = true;
    while (total < kWriters * kPerWriter && ok) {
        const char *name = nullptr;
        const void *p = nullptr;
        unsigned len = 0;
        if (!msg_queue_get(q.get(), &name, &p, &len, 5000)) {
            ADD_FAILURE() << "reader starved after " << total;
            break;
        }
        // The one-letter name tells which writer sent the record.
        int w = name[0] - 'A';
        uint32_t seq, crc;
        std::memcpy(&seq, p, 4);
        std::memcpy(&crc, static_cast<const uint8_t *>(p) + 4, 4);
        // A record is good only if it comes from a known writer, carries that writer's next number
        // and has a matching CRC. The first bad one stops the loop.
        ok = w >= 0 && w < kWriters && seq == next[static_cast<size_t>(w)] &&
             crc == crcFast(static_cast<const uint8_t *>(p) + 8, static_cast<int>(len - 8));
        EXPECT_TRUE(ok) << "writer " << w << " record " << seq << " expected " << next[static_cast<size_t>(w)];
        ++next[static_cast<size_t>(w)];
        ++total;
        msg_queue_pop(q.get());
    }
    for (auto &t : writers)
        t.join();
    EXPECT_EQ(total, kWriters * kPerWriter);
    EXPECT_EQ(refused.load(), 0);
    // The reader took every record before the writers were joined, so the queue must now be empty.
    EXPECT_FALSE(get(q.get()).ok);
}

} // namespace
