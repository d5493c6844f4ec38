// Buffered line reading and crash-safe output for the image converters and package parsers.
#include "file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace flashecu {

// Scans the held bytes for a line feed and only reads more when none is found, moving the held
// bytes to the front first; the buffer is max plus 65536 bytes.
LineReader::Status LineReader::next(std::string_view &line) {
    for (;;) {
        const char *nl = static_cast<const char *>(memchr(buf_.data() + start_, '\n', end_ - start_));
        if (nl) {
            size_t len = static_cast<size_t>(nl - (buf_.data() + start_));
            start_ += len + 1;
            // Set while the rest of an over-long line is dropped; the line feed that ends that
            // line clears it.
            if (skipping_) {
                skipping_ = false;
                continue;  // the rest of an over-long line
            }
            ++lineno_;
            if (len > max_)
                return TooLong;
            // The view points into buf_, so the next move or read invalidates it.
            line = std::string_view(buf_.data() + start_ - len - 1, len);
            return Line;
        }
        // No line feed within max bytes: with max 1024 and 1025 bytes held, TooLong is returned
        // once and the held bytes are dropped.
        if (end_ - start_ > max_) {
            // The line is longer than any we take: drop what is held and the rest of it.
            start_ = end_;
            if (!skipping_) {
                skipping_ = true;
                ++lineno_;
                return TooLong;
            }
        }
        // A last line without a line feed is returned whole; what remains of a skipped line counts
        // as nothing.
        if (eof_) {
            if (start_ == end_ || skipping_)
                return End;
            line = std::string_view(buf_.data() + start_, end_ - start_);
            start_ = end_;
            ++lineno_;
            return Line;
        }
        if (start_ > 0) {
            memmove(buf_.data(), buf_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        ssize_t r = read(fd_, buf_.data() + end_, buf_.size() - end_);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return Error;
        }
        // A zero read sets eof_, and the loop goes round once more to hand out what is held.
        if (r == 0)
            eof_ = true;
        end_ += static_cast<size_t>(r);
    }
}

// Only an uncommitted writer still has a descriptor; commit sets it to -1, so a committed file is
// never removed.
AtomicFile::~AtomicFile() {
    if (fd_ >= 0) {
        close(fd_);
        unlink(tmp_.c_str());
    }
}

bool AtomicFile::open(const std::string &final_path) {
    final_ = final_path;
    tmp_ = final_path + ".partXXXXXX";
    // The temporary file sits beside the final path, so rename stays within one file system.
    fd_ = mkostemp(tmp_.data(), O_CLOEXEC);
    if (fd_ < 0)
        return false;
    // Output is gathered in a 256 KiB buffer and written out when it would overflow.
    out_.reserve(1 << 18);
    return true;
}

// Loops until every buffered byte is written, since write may accept only part.
bool AtomicFile::flush() {
    size_t off = 0;
    while (off < out_.size()) {
        ssize_t w = ::write(fd_, out_.data() + off, out_.size() - off);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        off += static_cast<size_t>(w);
    }
    out_.clear();
    return true;
}

bool AtomicFile::write(const void *data, size_t len) {
    if (fd_ < 0)
        return false;
    // Counts every byte accepted, flushed or not; size() reports this length.
    written_ += len;
    if (out_.size() + len > out_.capacity() && !flush())
        return false;
    // A block at least the size of the buffer is written straight through rather than gathered.
    if (len >= out_.capacity()) {
        out_.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len);
        return flush();
    }
    out_.insert(out_.end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len);
    return true;
}

bool AtomicFile::fill(uint8_t byte, uint64_t count) {
    uint8_t block[4096];
    memset(block, byte, sizeof block);
    while (count > 0) {
        size_t n = count < sizeof block ? static_cast<size_t>(count) : sizeof block;
        if (!write(block, n))
            return false;
        count -= n;
    }
    return true;
}

// fd_ is cleared before closing, so the destructor neither closes twice nor unlinks a renamed
// file; on failure the temporary file is removed here.
bool AtomicFile::commit() {
    if (fd_ < 0 || !flush())
        return false;
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0 || rename(tmp_.c_str(), final_.c_str()) != 0) {
        unlink(tmp_.c_str());
        return false;
    }
    return true;
}

}  // namespace flashecu

#include "image_convert.h"

extern "C" int image_bin_path(const char *path, char *out, size_t size) {
    if (!path || !out || size == 0)
        return -1;
    const char *slash = strrchr(path, '/');
    // Looks for the dot only after the last slash: "dir.v2/app" becomes "dir.v2/app.bin" and
    // "fw/app.hex" becomes "fw/app.bin".
    const char *dot = strrchr(slash ? slash : path, '.');
    size_t stem = dot ? static_cast<size_t>(dot - path) : strlen(path);
    // The five extra bytes are ".bin" and its terminator.
    if (stem + 5 > size)
        return -1;
    memcpy(out, path, stem);
    memcpy(out + stem, ".bin", 5);
    return 0;
}
