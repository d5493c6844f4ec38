// Files under /files/<name> from the configured directory: a strong ETag, Range and If-Range.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "families.h"

namespace mgmtserver {

namespace {

constexpr const char kPrefix[] = "/files/";

// A name of one path component that stays inside the directory.
bool plain_name(const std::string &name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Changes whenever the file's bytes may have changed: size, modification time and inode.
std::string strong_etag(const struct stat &st) {
    char text[96];
    std::snprintf(text, sizeof text, "\"%" PRIx64 "-%" PRIx64 "-%" PRIx64 "\"", static_cast<uint64_t>(st.st_size),
                  static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_mtim.tv_nsec),
                  static_cast<uint64_t>(st.st_ino));
    return text;
}

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

std::optional<std::pair<uint64_t, uint64_t>> parse_byte_range(const std::string &value, uint64_t size) {
    constexpr std::string_view unit = "bytes=";
    if (value.compare(0, unit.size(), unit) != 0)
        return std::nullopt;
    const std::string spec = value.substr(unit.size());
    const size_t dash = spec.find('-');
    if (dash == 0 || dash == std::string::npos || spec.find(',') != std::string::npos)
        return std::nullopt;
    const auto number = [](const std::string &s, uint64_t &out) {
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
    if (first >= size)
        return std::nullopt;
    return std::make_pair(first, last);
}

bool handle_files(Context &ctx, const httplib::Request &req, httplib::Response &res) {
    if (ctx.config.files_dir.empty() || req.method != "GET" || req.path.rfind(kPrefix, 0) != 0)
        return false;
    const std::string name = req.path.substr(sizeof kPrefix - 1);
    if (!plain_name(name)) {
        res.status = 404;
        return true;
    }
    auto file = std::make_shared<Fd>(::open((ctx.config.files_dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (file->fd < 0 || ::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        res.status = 404;
        return true;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const std::string etag = strong_etag(st);
    res.set_header("ETag", etag);
    res.set_header("Accept-Ranges", "bytes");

    uint64_t first = 0, length = size;
    res.status = 200;
    if (req.has_header("Range")) {
        const std::string if_range = req.get_header_value("If-Range");
        const auto range = parse_byte_range(req.get_header_value("Range"), size);
        // A stale If-Range gets the whole current file; a range outside it gets 416.
        if (if_range.empty() || if_range == etag) {
            if (!range) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return true;
            }
            first = range->first;
            length = range->second - range->first + 1;
            res.status = 206;
            res.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                std::to_string(range->second) + "/" + std::to_string(size));
        }
    }
    if (length == 0) {
        res.set_content("", "application/octet-stream");
        return true;
    }
    res.set_content_provider(length, "application/octet-stream",
                             [file, first](size_t offset, size_t want, httplib::DataSink &sink) {
                                 char buf[65536];
                                 const size_t n = std::min(want, sizeof buf);
                                 const ssize_t got = ::pread(file->fd, buf, n, static_cast<off_t>(first + offset));
                                 if (got <= 0)
                                     return false;
                                 return sink.write(buf, static_cast<size_t>(got));
                             });
    return true;
}

} // namespace mgmtserver
