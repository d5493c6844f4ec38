// The read-back check of imgmend: a second thread hashes the new file behind the writes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ovp_sha256.h"
#include "readback.h"

namespace {

using Bytes = std::vector<uint8_t>;

class Readback : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/readback-test-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        path = tmpl;
        wfd = fd;
        std::mt19937 rng(7);
        image.resize(5 * 1024 * 1024 + 333);
        for (auto &b : image)
            b = (uint8_t)rng();
        sha256_state st;
        sha256_init(&st);
        sha256_update(&st, image.data(), image.size());
        sha256_final(&st, digest);
    }
    void TearDown() override {
        close(wfd);
        unlink(path.c_str());
    }
    // Writes data in pieces of `piece` bytes, in ascending order, telling the check.
    void write_all(ReadbackCheck &check, size_t piece, const Bytes *data = nullptr) {
        const Bytes &d = data ? *data : image;
        for (size_t off = 0; off < d.size(); off += piece) {
            size_t n = std::min(piece, d.size() - off);
            ASSERT_EQ(pwrite(wfd, d.data() + off, n, (off_t)off), (ssize_t)n);
            check.written(off, n);
        }
    }
    bool start(ReadbackCheck &check, const uint8_t *expect) {
        return check.start(open(path.c_str(), O_RDONLY | O_CLOEXEC), buffer.data(), buffer.size(), expect);
    }

    std::string path;
    int wfd = -1;
    Bytes image;
    Bytes buffer = Bytes(4096 + 17);
    uint8_t digest[32];
};

TEST_F(Readback, MatchesWhatWasWritten) {
    for (size_t piece : {size_t(4096), size_t(1000), size_t(3u << 20)}) {
        SCOPED_TRACE(piece);
        ReadbackCheck check;
        ASSERT_TRUE(start(check, digest));
        write_all(check, piece);
        EXPECT_EQ(check.finish(image.size()), 1);
        EXPECT_FALSE(check.active());
    }
}

TEST_F(Readback, DetectsADifferentFile) {
    {
        SCOPED_TRACE("one byte written wrong");
        Bytes wrong = image;
        wrong[4000000] ^= 1;
        ReadbackCheck check;
        ASSERT_TRUE(start(check, digest));
        write_all(check, 64 * 1024, &wrong);
        EXPECT_EQ(check.finish(image.size()), 0);
    }
    {
        SCOPED_TRACE("file shorter than the image");
        ASSERT_EQ(ftruncate(wfd, 0), 0);
        Bytes part(image.begin(), image.end() - 10);
        ReadbackCheck check;
        ASSERT_TRUE(start(check, digest));
        write_all(check, 64 * 1024, &part);
        EXPECT_EQ(check.finish(image.size()), 0);
    }
}

// A write below the end of an earlier one may change bytes already hashed: the answer is unknown
// and the caller checks the file itself.
TEST_F(Readback, UnknownAfterAWriteOutOfOrder) {
    ReadbackCheck check;
    ASSERT_TRUE(start(check, digest));
    write_all(check, 1u << 20);
    check.written(0, 10);
    EXPECT_EQ(check.finish(image.size()), -1);

    ReadbackCheck idle;
    EXPECT_EQ(idle.finish(image.size()), -1);
    EXPECT_FALSE(idle.start(-1, buffer.data(), buffer.size(), digest));
}

// Stopped halfway (a failed run), the thread ends and the object can start again.
TEST_F(Readback, StopsAndRestarts) {
    ReadbackCheck check;
    ASSERT_TRUE(start(check, digest));
    for (size_t off = 0; off < (3u << 20); off += 4096)
        check.written(off, 4096);
    check.stop();
    EXPECT_FALSE(check.active());
    ASSERT_TRUE(start(check, digest));
    write_all(check, 8192);
    EXPECT_EQ(check.finish(image.size()), 1);
}

}  // namespace
