// Files under /files/<name> from the configured directory: a strong ETag, Range and If-Range (and,
// for /dl/, the faults of download.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "families.h"

namespace mgmtserver {

namespace {

// The rest of the path after this prefix is the file name passed to serve_file.
constexpr const char kPrefix[] = "/files/";

// A name of one path component that stays inside the directory.
bool plain_name(const std::string &name) {
    // Rejects empty names, any leading dot (so ".", ".." and hidden files), any slash and any NUL
    // byte; with O_NOFOLLOW in serve_file this keeps the open inside files_dir.
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Owns one descriptor and closes it when destroyed, leaving a negative one alone, so serve_file
// can wrap the result of open before checking it; shared ownership lets the content provider keep
// it open after serve_file returns.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

// Changes whenever the file's bytes may have changed: size, modification time and inode.
std::string strong_etag(const struct stat &st) {
    char text[96];
    // Three hex numbers in quotes: size, modification time in nanoseconds and inode; a 255-byte
    // file at inode 16 modified at exactly 1 second gives "ff-3b9aca00-10".
    std::snprintf(text, sizeof text, "\"%" PRIx64 "-%" PRIx64 "-%" PRIx64 "\"", static_cast<uint64_t>(st.st_size),
                  static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_mtim.tv_nsec),
                  static_cast<uint64_t>(st.st_ino));
    return text;
}

// Accepts one "bytes=first-last" or "bytes=first-" range and returns inclusive offsets; suffix
// ranges ("-N"), comma lists and anything malformed give nullopt, which serve_file answers with
// 416. For size 100, "bytes=90-200" gives (90, 99) and "bytes=100-" gives nullopt.
std::optional<std::pair<uint64_t, uint64_t>> parse_byte_range(const std::string &value, uint64_t size) {
    constexpr std::string_view unit = "bytes=";
    if (value.compare(0, unit.size(), unit) != 0)
        return std::nullopt;
    const std::string spec = value.substr(unit.size());
    const size_t dash = spec.find('-');
    if (dash == 0 || dash == std::string::npos || spec.find(',') != std::string::npos)
        return std::nullopt;
    const auto number = [](const std::string &s, uint64_t &out) {
        // At most 19 digits keeps the value below 10^19, inside uint64_t, so stoull cannot
        // overflow.
        if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos)
            return false;
        out = std::stoull(s);
        return true;
    };
    uint64_t first = 0, last = size ? size - 1 : 0;
    if (!number(spec.substr(0, dash), first))
        return std::nullopt;
    const std::string tail = spec.substr(dash + 1);
    if (!tail.empty()) {
        if (!number(tail, last) || last < first)
            return std::nullopt;
        if (last >= size)
            last = size ? size - 1 : 0;
    }
    // Checked after the clamp: a start at or past the end is unsatisfiable, and for an empty file
    // every range is.
    if (first >= size)
        return std::nullopt;
    return std::make_pair(first, last);
}

bool handle_files(Context &ctx, const httplib::Request &req, httplib::Response &res) {
    if (ctx.config.files_dir.empty() || req.method != "GET" || req.path.rfind(kPrefix, 0) != 0)
        return false;
    serve_file(ctx, req, res, req.path.substr(sizeof kPrefix - 1), FileFaults{});
    return true;
}

namespace {

// Waits a little; false once the server stops or the client has gone.
bool pause(Context &ctx, httplib::DataSink &sink, int ms) {
    // Callers loop this to split a long wait into 20 ms steps, so a stop or a departed client ends
    // it within one step.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return !ctx.stopping && sink.is_writable();
}

} // namespace

void serve_file(Context &ctx, const httplib::Request &req, httplib::Response &res, const std::string &name,
                const FileFaults &k) {
    if (!plain_name(name)) {
        res.status = 404;
        return;
    }
    auto file = std::make_shared<Fd>(::open((ctx.config.files_dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    // Anything but an openable regular file, a directory included, is answered 404.
    if (file->fd < 0 || ::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        res.status = 404;
        return;
    }
    // The endless body ignores Range, ETag and every other knob: 64 KiB blocks of zeros in chunks
    // until a write fails or the server stops.
    if (k.endless) {
        res.set_chunked_content_provider("application/octet-stream", [&ctx](size_t, httplib::DataSink &sink) {
            static const std::string zeros(65536, '\0');
            while (!ctx.stopping && sink.write(zeros.data(), zeros.size())) {
            }
            return false;
        });
        return;
    }
    // This branch never reads the file and never looks at Range: the ETag is the file's own while
    // the body is the compressed zeros.
    if (k.gzip_zeros > 0) {
        // Zeros compress about a thousandfold: a small answer that decodes to a large body.
        res.set_header("ETag", strong_etag(st));
        res.set_header("Content-Encoding", "gzip");
        res.set_content(gzip_bytes(std::string(static_cast<size_t>(k.gzip_zeros), '\0')),
                        "application/octet-stream");
        return;
    }
    // A static gzip file is served as it lies: "Content-Encoding: gzip" whatever the client accepts,
    // with ranges over the compressed bytes and an ETag of its own.
    std::shared_ptr<const std::string> packed;
    if (k.gzip_file) {
        packed = std::make_shared<const std::string>(gzip_bytes(read_file(ctx.config.files_dir + "/" + name)));
        res.set_header("Content-Encoding", "gzip");
    }
    const uint64_t size = packed ? packed->size() : static_cast<uint64_t>(st.st_size);
    std::string etag = k.etag.empty() ? strong_etag(st) : k.etag;
    // Without an etag knob "-gz" goes before the closing quote, so "ff-3b9aca00-10" becomes
    // "ff-3b9aca00-10-gz" and the gzip form never shares a validator with the plain file.
    if (packed && k.etag.empty())
        etag.insert(etag.size() - 1, "-gz");
    // noetag only hides the header; If-Range is still compared with etag below.
    if (!k.noetag)
        res.set_header("ETag", etag);
    res.set_header("Accept-Ranges", "bytes");

    uint64_t first = 0, length = size;
    res.status = 200;
    if (req.has_header("Range")) {
        const std::string if_range = req.get_header_value("If-Range");
        const auto range = parse_byte_range(req.get_header_value("Range"), size);
        // A stale If-Range gets the whole current file; a range outside it gets 416.
        if (if_range.empty() || if_range == etag || k.any_range) {
            if (!range) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return;
            }
            // skew moves the start but not the end: asked 10-99 of 100 with skew=5 gives first 15,
            // length 85 and "bytes 15-99/100".
            first = std::min<uint64_t>(size, range->first + static_cast<uint64_t>(k.skew));
            length = range->second + 1 - first;
            res.status = 206;
            if (!k.nocr)
                res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(range->second) +
                                                    "/" + std::to_string(size));
        }
    }
    if (length == 0) {
        res.set_content("", "application/octet-stream");
        return;
    }
    // The provider's offset counts from 0 within this answer, so bytes come from first + offset of
    // the file or its gzip form.
    res.set_content_provider(length, "application/octet-stream",
                             [&ctx, file, packed, first, length, k](size_t offset, size_t want, httplib::DataSink &sink) {
                                 // Once offset reaches cut the provider returns false and the
                                 // connection ends mid-body; the clamp below makes offset land
                                 // exactly on cut.
                                 if (k.cut >= 0 && offset >= static_cast<uint64_t>(k.cut))
                                     return false;
                                 if (k.stall >= 0 && offset >= static_cast<uint64_t>(k.stall)) {
                                     // Holds for at most 3000 pauses of 20 ms, about 60 seconds,
                                     // ending early on stop or a departed client.
                                     for (int i = 0; i < 60000 / 20 && pause(ctx, sink, 20); ++i) {
                                     }
                                     return false;
                                 }
                                 char buf[65536];
                                 size_t n = std::min(want, sizeof buf);
                                 // For cut=1000 at offset 900 with want 4096, n becomes 100.
                                 for (int64_t limit : {k.cut, k.stall})
                                     if (limit >= 0)
                                         n = std::min<size_t>(n, static_cast<uint64_t>(limit) - offset);
                                 // Each piece is at most rate bytes after about one second of
                                 // pauses, so throughput stays near rate bytes per second.
                                 if (k.rate > 0) {
                                     n = std::min<size_t>(n, static_cast<size_t>(k.rate));
                                     for (int i = 0; i < 50; ++i)
                                         if (!pause(ctx, sink, 20))
                                             return false;
                                 }
                                 ssize_t got = 0;
                                 if (packed) {
                                     // at is clamped to the end of the gzip form, so memcpy stays
                                     // inside it and got 0 ends the answer.
                                     const uint64_t at = std::min<uint64_t>(first + offset, packed->size());
                                     got = static_cast<ssize_t>(std::min<uint64_t>(n, packed->size() - at));
                                     std::memcpy(buf, packed->data() + at, static_cast<size_t>(got));
                                 } else {
                                     got = ::pread(file->fd, buf, n, static_cast<off_t>(first + offset));
                                 }
                                 if (got <= 0)
                                     return false;
                                 if (!sink.write(buf, static_cast<size_t>(got)))
                                     return false;
                                 if (k.extra > 0 && offset + static_cast<size_t>(got) >= length) {
                                     const std::string more(static_cast<size_t>(k.extra), 'x');
                                     sink.write(more.data(), more.size());
                                 }
                                 return true;
                             });
}

} // namespace mgmtserver
