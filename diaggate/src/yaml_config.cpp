#include "yaml_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <iostream>

namespace diaggate {
namespace {

enum class ReadResult { ok, cannot_open, unusable };

// Reads a whole configuration file: a regular file of at most kMaxConfigFileBytes. It is opened
// without blocking, so that a FIFO or a device in its place cannot hold the server up.
ReadResult read_config_file(const std::string &path, std::string &text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return ReadResult::cannot_open;
    struct stat st {};
    ReadResult result = ReadResult::unusable;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxConfigFileBytes) {
        // The file may grow while it is read: read one byte more than the limit to notice.
        text.resize(kMaxConfigFileBytes + 1);
        size_t filled = 0;
        for (;;) {
            const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            filled += static_cast<size_t>(n);
            if (n == 0 || filled == text.size()) {
                if (filled <= kMaxConfigFileBytes)
                    result = ReadResult::ok;
                break;
            }
        }
        text.resize(result == ReadResult::ok ? filled : 0);
        text.shrink_to_fit();
    }
    ::close(fd);
    return result;
}

}  // namespace

std::map<std::string, std::string> loadYamlConfig(const std::string &path) {
    std::string text;
    switch (read_config_file(path, text)) {
    case ReadResult::cannot_open:
        std::cerr << "Failed to open YAML file: " << path << std::endl;
        return {};
    case ReadResult::unusable:
        return {};
    case ReadResult::ok:
        break;
    }
    std::map<std::string, std::string> entries;
    try {
        const YAML::Node root = YAML::Load(text);
        if (!root.IsMap())
            return {};
        for (const auto &entry : root) {
            if (!entry.first.IsScalar() || !entry.second.IsScalar())
                return {};
            entries[entry.first.Scalar()] = entry.second.Scalar();
        }
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &) {
        return {};
    }
    return entries;
}

std::optional<uint16_t> parse_port(const std::string &text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    const size_t digits = i;
    long long value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        value = value * 10 + (text[i++] - '0');
        if (value > 65535)
            return std::nullopt;
    }
    if (i == digits || negative || value == 0)
        return std::nullopt;
    return static_cast<uint16_t>(value);
}

}  // namespace diaggate
