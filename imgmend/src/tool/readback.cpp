/*
 * Hashes a file while it is still being written. The writer calls start, then written after each
 * write, then finish. A worker thread in run hashes the file in order, reading it back with
 * pread_full into the caller's buffer up to the front that written hands over under the mutex. A
 * write below the previous end stops all further hashing, so finish then returns unknown.
 */
#include "readback.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

// Retries on EINTR and stops at end of file or on any other error, so the count can be short.
size_t pread_full(int fd, uint8_t *buffer, size_t length, size_t offset) {
    size_t got = 0;
    while (got < length) {
        ssize_t n = pread(fd, buffer + got, length - got, (off_t)(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    return got;
}

bool ReadbackCheck::start(int fd, uint8_t *buffer, size_t buffer_size, const uint8_t expect[32]) {
    stop();
    fd_ = fd;
    buffer_ = buffer;
    buffer_size_ = buffer_size;
    std::memcpy(expect_, expect, sizeof expect_);
    sha256_init(&sha_);
    hashed_ = end_ = published_ = front_ = goal_ = 0;
    out_of_order_ = finishing_ = false;
    if (fd_ < 0 || !buffer_ || !buffer_size_) {
        stop();
        return false;
    }
    try {
        thread_ = std::thread(&ReadbackCheck::run, this);
    } catch (const std::system_error &) {
        stop();
        return false;
    }
    return true;
}

void ReadbackCheck::written(size_t offset, size_t length) {
    if (!active() || !length)
        return;
    if (offset < end_)
        out_of_order_ = true;
    end_ = offset + length;
    // Fronts go out only in steps of at least 1 MiB: writes of 512 KiB at 0 and at 512 KiB publish
    // a front of 1 MiB on the second call, and none on the first.
    if (out_of_order_ || end_ - published_ < kPublishStep)
        return;
    published_ = end_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        front_ = end_;
    }
    wake_.notify_one();
}

void ReadbackCheck::run() {
    for (;;) {
        size_t target;
        bool last;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return finishing_ || front_ > hashed_; });
            last = finishing_;
            target = last ? goal_ : front_;
        }
        while (hashed_ < target) {
            size_t want = std::min(buffer_size_, target - hashed_);
            size_t got = pread_full(fd_, buffer_, want, hashed_);
            // Missing bytes are padded with 0xDD and hashed anyway, so hashed_ always advances by
            // want and the loop ends.
            std::memset(buffer_ + got, 0xDD, want - got);
            sha256_update(&sha_, buffer_, want);
            hashed_ += want;
        }
        if (last)
            return;
    }
}

int ReadbackCheck::finish(size_t length) {
    if (!active())
        return -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
        // A goal of 0, here and in stop, ends the thread without further reads.
        goal_ = out_of_order_ ? 0 : length;
    }
    wake_.notify_one();
    thread_.join();
    // The result is known only when exactly length bytes were hashed, so a published front already
    // beyond length also yields -1.
    bool known = !out_of_order_ && hashed_ == length;
    uint8_t got[32];
    sha256_final(&sha_, got);
    stop();
    if (!known)
        return -1;
    return std::memcmp(got, expect_, sizeof got) == 0 ? 1 : 0;
}

void ReadbackCheck::stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finishing_ = true;
            goal_ = 0;
        }
        wake_.notify_one();
        thread_.join();
    }
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}
