// Cases that wait seconds: the stall watchdog, and a resume past 2 GiB.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "http_fixture.h"
#include "mgmtserver/rawtls.h"

using namespace httptest;

TEST_F(HttpTest, SilentServerIsCancelledAfterTheFirstByteLimit) {
    mgmtserver::RawTlsResponder raw(srv_file("srvleaf-chain3.pem"), srv_file("srvleaf.key"));
    raw.set_answer("", mgmtserver::RawTlsResponder::After::Hold);
    raw.start();
    input_holder h;
    h.in.tree = tree;
    h.in.first_byte_timeout_ms = 2000;
    ASSERT_EQ(init_http(&h.in, raw.url("/silent").c_str()), 0);
    h.in.target_how = HTTP_TARGET_MEMORY;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(exec_http(&h.in, nullptr), 0);
    const auto spent = std::chrono::steady_clock::now() - t0;
    // At least the limit, and cancelled for it (the log says so); how much longer a busy machine took is
    // not the limit's doing.
    EXPECT_GE(spent, std::chrono::milliseconds(2000));
    EXPECT_NE(log.text().find("Cancelling request, as no bytes have been moved between"), std::string::npos);
    EXPECT_NE(log.text().find("max allowed is 2000"), std::string::npos);
    raw.stop();
}

// Offsets past 2 GiB: the cut, the seek and the counts are 64-bit (sparse files keep this cheap).
TEST_F(HttpTest, ResumePastTwoGiB) {
    const off_t big = (off_t(2) << 30) + 1000;
    const std::string remote = files + "/big.bin";
    int fd = open(remote.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, big), 0);
    ASSERT_EQ(pwrite(fd, "TAIL", 4, big - 4), 4);
    close(fd);
    std::string etag;
    {
        // The ETag only: the callback stops the transfer at the first piece.
        input_holder e;
        prepare(e.in, "/files/big.bin");
        e.in.target_how = HTTP_TARGET_CALLBACK;
        e.in.target.callback.fn = [](void *, const char *, size_t) { return 1; }; // stop at the first piece
        exec_http(&e.in, nullptr);
        ASSERT_NE(e.in.received_etag, nullptr);
        etag = e.in.received_etag;
        EXPECT_EQ(e.in.content_length, static_cast<uint64_t>(big));
    }
    const std::string local = dir.file("big.part");
    fd = open(local.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(ftruncate(fd, big - 500 + 100), 0); // longer than the resume point: cut back
    input_holder h;
    prepare(h.in, "/files/big.bin", HTTP_TARGET_FILE);
    h.in.target.file.fd = fd;
    h.in.target.file.open = 1;
    ASSERT_EQ(set_range_headers(&h.in, etag.c_str(), static_cast<uint64_t>(big - 500)), 0);
    ASSERT_EQ(exec_http(&h.in, nullptr), 0);
    EXPECT_EQ(h.in.http_code, 206);
    EXPECT_EQ(h.in.total_size, static_cast<uint64_t>(big));
    EXPECT_EQ(h.in.synced_bytes, big);
    EXPECT_EQ(h.in.body_size, big);
    struct stat st {};
    ASSERT_EQ(stat(local.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, big);
    char tail[4] = {};
    const int rfd = open(local.c_str(), O_RDONLY);
    ASSERT_EQ(pread(rfd, tail, 4, big - 4), 4);
    close(rfd);
    EXPECT_EQ(std::string(tail, 4), "TAIL");
}
