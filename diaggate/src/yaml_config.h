// The HTTP server configuration file (YAML): a map of scalar keys to scalar values.
#ifndef DIAGGATE_YAML_CONFIG_H
#define DIAGGATE_YAML_CONFIG_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace diaggate {

// Largest configuration file the server reads.
inline constexpr size_t kMaxConfigFileBytes = 1024 * 1024;

// Every entry of the file's top-level map, key and value as text; a key given twice keeps its last
// value. A file that cannot be opened writes "Failed to open YAML file: <path>" to standard error.
// Empty when the file cannot be opened, is not a regular file of at most kMaxConfigFileBytes, cannot
// be read or parsed, or its top level is not a map of scalars. Never throws but std::bad_alloc.
[[nodiscard]] std::map<std::string, std::string> loadYamlConfig(const std::string &path);

// The port of "http_server_port": optional leading blanks, an optional sign, decimal digits, anything
// after the digits ignored. Nothing unless the number lies in 1..65535.
[[nodiscard]] std::optional<uint16_t> parse_port(const std::string &text);

}  // namespace diaggate

#endif
