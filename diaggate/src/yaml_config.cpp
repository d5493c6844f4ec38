/*
 * Reads the HTTP server configuration. read_config_file loads a size-limited regular file,
 * loadYamlConfig parses it with yaml-cpp into a flat map of scalar texts, and parse_port turns the
 * port entry into a number. loadYamlConfig reports failure as an empty map, so callers simply find
 * their keys missing.
 */
#include "yaml_config.h"

#include "basekit_util.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <iostream>

namespace diaggate {
namespace {

enum class ReadResult { ok, cannot_open, unusable };

// Reads a whole configuration file: a regular file of at most kMaxConfigFileBytes, opened without
// blocking, so that a FIFO or a device in its place cannot hold the server up.
ReadResult read_config_file(const std::string &path, std::string &text) {
    char *data = nullptr;
    size_t len = 0;
    const int rc = read_regular_file(path.c_str(), kMaxConfigFileBytes, &data, &len);
    // A positive code is treated as a failure to open. Any other code except READ_FILE_OK makes
    // the file unusable, and no message is printed for that.
    if (rc > 0)
        return ReadResult::cannot_open;
    if (rc != READ_FILE_OK)
        return ReadResult::unusable;
    text.assign(data, len);
    // The buffer from read_regular_file is released with free once its bytes have been copied into
    // text.
    free(data);
    return ReadResult::ok;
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
            // Assigning through operator[] overwrites, so a repeated key keeps the value it is
            // given last.
            entries[entry.first.Scalar()] = entry.second.Scalar();
        }
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &) {
        return {};
    }
    return entries;
}

// For example, " 8080" gives 8080 and "+80x" gives 80, while "-1", "0", "+" and "70000" give
// nothing.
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
        // The per-digit check stops as soon as the value passes 65535, so a long run of digits
        // cannot overflow. Leading zeros, as in "0008080", are still accepted.
        if (value > 65535)
            return std::nullopt;
    }
    // i == digits means no digit followed the optional sign.
    if (i == digits || negative || value == 0)
        return std::nullopt;
    return static_cast<uint16_t>(value);
}

}  // namespace diaggate
