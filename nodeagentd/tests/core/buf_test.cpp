/*
 * Exercises the growable byte buffer: its growth and capacity rules, appending and inserting
 * (including from the buffer's own bytes), how it ends the process on sizes that cannot fit,
 * reading from descriptors and files, and base64 decoding whole or in pieces. Heap buffers from
 * nodeagent_buf_add(nullptr, ...) and stack-held ones share the same calls, and nodeagent_free_buf
 * handles both. The death tests expect exit status 15 with the allocator's out-of-memory message.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/buf.h"
#include "support.h"

namespace {

// Builds the string from exactly len bytes and treats a null data pointer as empty, so a buffer
// that never allocated compares equal to "".
std::string contents(const nodeagent_buf_t *b) { return std::string(b->data ? b->data : "", b->len); }

TEST(Buffer, GrowthRules) {
    nodeagent_buf_t *b = nodeagent_buf_add(nullptr, "abc", 3);
    EXPECT_TRUE(b->flags & NODEAGENT_BUF_HEAP);
    EXPECT_EQ(b->len, 3u);
    // Adding 3 bytes to a new buffer gives capacity 6; the next add of 4 needs 7 bytes and the
    // test pins the result at 20.
    EXPECT_EQ(b->cap, 6u);
    nodeagent_buf_add(b, "defg", 4);
    EXPECT_EQ(b->cap, 20u);
    EXPECT_EQ(contents(b), "abcdefg");
    // Insert puts the bytes at the front and shifts the existing ones right.
    nodeagent_buf_insert(b, "xy", 2);
    EXPECT_EQ(contents(b), "xyabcdefg");
    nodeagent_free_buf(b);

    nodeagent_buf_t local{};
    nodeagent_buf_add(&local, "12345", 5);
    // An add of nothing still returns a new heap buffer; copying from nullptr afterwards leaves it
    // unchanged, as the "12345" check shows.
    nodeagent_buf_t *again = nodeagent_buf_add(nullptr, nullptr, 0);
    nodeagent_buf_copy(again, &local);
    nodeagent_buf_copy(again, nullptr);
    EXPECT_EQ(contents(again), "12345");
    nodeagent_free_buf(again);
    // Shrinks the block to exactly its length so that add_zero must grow; here the capacity grows
    // to exactly 6, one past the old length.
    local.data = static_cast<char *>(realloc(local.data, 5));
    local.cap = 5;
    nodeagent_buf_add_zero(&local);
    EXPECT_EQ(local.len, 6u);
    EXPECT_EQ(local.cap, 6u);
    EXPECT_EQ(local.data[5], 0);
    // Wipe zeroes the bytes but keeps len, so the buffer still reports 6 bytes.
    nodeagent_buf_wipe(&local);
    EXPECT_EQ(local.len, 6u);
    EXPECT_EQ(local.data[0], 0);
    // On a stack-held buffer, free releases only the data and zeroes data, len and cap, so the
    // struct can be reused.
    nodeagent_free_buf(&local);
    EXPECT_EQ(local.data, nullptr);
    EXPECT_EQ(local.cap + local.len, 0u);

    // The outputs are preset to non-null values so the checks prove get_data on a null buffer
    // clears both.
    char *d = reinterpret_cast<char *>(1);
    uint32_t n = 9;
    EXPECT_EQ(nodeagent_buf_get_data(nullptr, &d, &n), nullptr);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(n, 0u);
}

// Appending or inserting a buffer's own bytes reads them from where they are after growing.
TEST(Buffer, AddsBytesFromItself) {
    nodeagent_buf_t *b = nodeagent_buf_add(nullptr, "abc", 3);
    // Capacity equal to length forces the self-copy to reallocate; the source pointer then refers
    // to the old block, so the bytes must be read from the new one.
    b->data = static_cast<char *>(realloc(b->data, 3));
    b->cap = 3;  // full: the append must grow
    nodeagent_buf_copy(b, b);
    EXPECT_EQ(contents(b), "abcabc");
    nodeagent_buf_add(b, b->data + 1, 2);
    EXPECT_EQ(contents(b), "abcabcbc");
    // Trims the block again so that the insert also reallocates while its source, "bc" at offset
    // 6, lies inside the moving data.
    b->data = static_cast<char *>(realloc(b->data, b->len));
    b->cap = b->len;
    nodeagent_buf_insert(b, b->data + 6, 2);
    EXPECT_EQ(contents(b), "bcabcabcbc");
    nodeagent_free_buf(b);
    nodeagent_buf_t spare{};
    nodeagent_buf_add_z(&spare, "0123456789");
    // With spare room nothing moves in memory, but the tail shifts right over the source "456";
    // the expected text shows the bytes are taken before they are overwritten.
    ensure_dbuf(&spare, 16);  // room to spare: no reallocation
    nodeagent_buf_insert(&spare, spare.data + 4, 3);
    EXPECT_EQ(contents(&spare), "4560123456789");
    nodeagent_free_buf(&spare);
}

TEST(BufferDeathTest, GrowthBeyond32BitsEndsWithStatus15) {
    // The record claims 3 GB; growth is computed before any memory is touched.
    static char small[8];
    // A record claiming 3,000,000,000 bytes over an 8-byte array: the requested growth goes past
    // 32 bits, so the call ends the process before it touches the small array.
    nodeagent_buf_t big{small, 3000000000u, 3000000000u, 0, 0};
    EXPECT_EXIT(nodeagent_buf_add(&big, "x", 1), testing::ExitedWithCode(15), "^out of memory, reallocing to 9000000002!\n$");
    EXPECT_EXIT(nodeagent_buf_insert(&big, "x", 1300000000), testing::ExitedWithCode(15), "out of memory");
    // At UINT32_MAX even one more zero byte cannot be stored.
    nodeagent_buf_t full{small, UINT32_MAX, UINT32_MAX, 0, 0};
    EXPECT_EXIT(nodeagent_buf_add_zero(&full), testing::ExitedWithCode(15), "out of memory");
    // A length that wraps around in 64 bits (a negative length of an extension module) ends the
    // process the same way, before anything is copied.
    nodeagent_buf_t part{small, 8, 5, 0, 0};
    // SIZE_MAX - 3 is 18446744073709551612, the exact count the expected message prints.
    const size_t wrapping = SIZE_MAX - 3;
    EXPECT_EXIT(nodeagent_buf_add(&part, "x", wrapping), testing::ExitedWithCode(15),
                "^out of memory, mallocing 18446744073709551612 more!\n$");
    EXPECT_EXIT(nodeagent_buf_insert(&part, "x", wrapping), testing::ExitedWithCode(15), "out of memory");
    EXPECT_EXIT(ensure_dbuf(&part, wrapping), testing::ExitedWithCode(15), "out of memory");
}

TEST(Buffer, ReadsDescriptorsAndFiles) {
    testsupport::temp_dir dir;
    std::string path = dir.file("f");
    std::string payload(10000, 'q');
    int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_EQ(write(fd, payload.data(), payload.size()), static_cast<ssize_t>(payload.size()));
    // At end of file: 0 and an empty buffer without data.
    nodeagent_buf_t b{};
    // The write left the offset at end of file, so the read returns 0 and allocates nothing.
    EXPECT_EQ(read_to_dbuf(&b, fd, 0), 0);
    EXPECT_EQ(b.data, nullptr);
    // From position 4000: the rest, trimmed to its size.
    lseek(fd, 4000, SEEK_SET);
    // From offset 4000 of 10000 bytes, 6000 remain, and the capacity is trimmed to match the
    // length.
    nodeagent_buf_t *rest = dbuf_from_file(fd);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->len, 6000u);
    EXPECT_EQ(rest->cap, 6000u);
    nodeagent_free_buf(rest);
    // Beyond the end: empty.
    lseek(fd, 20000, SEEK_SET);
    rest = dbuf_from_file(fd);
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->len, 0u);
    nodeagent_free_buf(rest);
    close(fd);

    // A pipe cannot seek; closing the write end first gives the reader EOF after the 5000 bytes.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], payload.data(), 5000), 5000);
    close(p[1]);
    nodeagent_buf_t *piped = dbuf_from_file(p[0]);
    ASSERT_NE(piped, nullptr);
    EXPECT_EQ(contents(piped), payload.substr(0, 5000));
    nodeagent_free_buf(piped);
    close(p[0]);

    testsupport::log_capture cap;
    // An invalid descriptor returns null and logs the failed seek with the errno text and number.
    EXPECT_EQ(dbuf_from_file(-1), nullptr);
    EXPECT_NE(cap.text().find("Seeking -1 - Bad file descriptor (9)"), std::string::npos);
}

// Padding is optional, a lone trailing character decodes to nothing, spaces and line breaks are
// skipped, nothing after '=' is decoded, and '/' and '+' come from the standard alphabet.
TEST(Base64, DecodeVectors) {
    struct {
        const char *in, *out;
    } cases[] = {{"TWE=", "Ma"}, {"TWFu", "Man"}, {"TQ", "M"}, {"T", ""}, {"TW Fu", "Man"}, {"TW\nFu\r\n", "Man"},
                 {"", ""},       {"TWFu=TWFu", "Man"}, {"/+8=", "\xff\xef"}};
    for (auto &c : cases) {
        nodeagent_buf_t *b = base64_decode(c.in);
        EXPECT_EQ(contents(b), c.out) << c.in;
        nodeagent_free_buf(b);
    }
}

// Every pair of cut points splits the text into three calls, so a quantum or its padding can
// straddle any boundary; only the last call passes 1.
TEST(Base64, DecodeSplitInput) {
    const std::string text = "SGVsbG8sIHdvcmxkIQ==";  // "Hello, world!"
    for (size_t cut1 = 0; cut1 <= text.size(); ++cut1)
        for (size_t cut2 = cut1; cut2 <= text.size(); ++cut2) {
            base64_state st{};
            st.target = dbuf_new();
            base64_decode_part(text.data(), cut1, &st, 0);
            base64_decode_part(text.data() + cut1, cut2 - cut1, &st, 0);
            base64_decode_part(text.data() + cut2, text.size() - cut2, &st, 1);
            ASSERT_EQ(contents(st.target), "Hello, world!") << cut1 << "," << cut2;
            nodeagent_free_buf(st.target);
        }
}

}  // namespace
