// Verification of the new file while it is being written: a second thread reads back what the
// decoder has finished and hashes it, so that the final check only covers the tail.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "ovp_sha256.h"

// Reads length bytes at offset, as many as the file holds; returns the count read.
size_t pread_full(int fd, uint8_t *buffer, size_t length, size_t offset);

class ReadbackCheck {
  public:
    ReadbackCheck() = default;
    ReadbackCheck(const ReadbackCheck &) = delete;
    ReadbackCheck &operator=(const ReadbackCheck &) = delete;
    ~ReadbackCheck() { stop(); }

    // Takes fd (read-only, closed by this object) and the caller's buffer, which must outlive the
    // check, and starts the thread. expect is the digest the file's first bytes must have.
    // False when the thread cannot start; the fd is closed then.
    bool start(int fd, uint8_t *buffer, size_t buffer_size, const uint8_t expect[32]);

    // A write of length bytes at offset has reached the file. Bytes below the end of the latest
    // write count as final as long as the writes ascend; a write below that end makes the
    // result unknown.
    void written(size_t offset, size_t length);

    // Hashes the first length bytes (missing bytes read as 0xDD) and compares the digest:
    // 1 match, 0 mismatch, -1 unknown (not started, or writes out of order).
    int finish(size_t length);

    // Abandons the check and joins the thread.
    void stop();

    bool active() const { return thread_.joinable(); }

  private:
    void run();

    static constexpr size_t kPublishStep = 1u << 20;

    int fd_ = -1;
    uint8_t *buffer_ = nullptr;
    size_t buffer_size_ = 0;
    uint8_t expect_[32] = {};
    sha256_state sha_{};
    size_t hashed_ = 0;      // thread only
    size_t end_ = 0;         // writer only: end of the latest write
    size_t published_ = 0;   // writer only: last front handed to the thread
    bool out_of_order_ = false;

    std::mutex mutex_;
    std::condition_variable wake_;
    size_t front_ = 0;       // guarded: bytes below are final
    bool finishing_ = false; // guarded
    size_t goal_ = 0;        // guarded: set with finishing_
    std::thread thread_;
};
