// The ECUs of a UDS configuration file, as the remote diagnostics client library accepts them.
#ifndef SOVD_UDS_CONFIG_H
#define SOVD_UDS_CONFIG_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sovd {

struct Ecu {
    std::string name;
};

// Largest UDS configuration file that is read.
inline constexpr size_t kMaxUdsConfigBytes = 1024 * 1024;

// Names of the ECUs in the file's "configs" array, in file order. An element the diagnostics client
// would skip (missing type, targetAddress or name, a transport object without its required texts, a
// version object with both "uds" and "j1939") is skipped here as well. Nothing when the file cannot be
// read (or is not a regular file of at most kMaxUdsConfigBytes) or parsed, or has no "configs" array.
[[nodiscard]] std::optional<std::vector<Ecu>> load_uds_config(const std::string &path);

// The same from JSON text already in memory.
[[nodiscard]] std::optional<std::vector<Ecu>> parse_uds_config(std::string_view json_text);

}  // namespace sovd

#endif
