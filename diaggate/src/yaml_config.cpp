#include "yaml_config.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <iostream>

namespace diaggate {

std::map<std::string, std::string> loadYamlConfig(const std::string &path) {
    std::ifstream in(path);
    if (!in) {
        std::cerr << "Failed to open YAML file: " << path << std::endl;
        return {};
    }
    std::map<std::string, std::string> entries;
    try {
        const YAML::Node root = YAML::Load(in);
        if (!root.IsMap())
            return {};
        for (const auto &entry : root) {
            if (!entry.first.IsScalar() || !entry.second.IsScalar())
                return {};
            entries[entry.first.Scalar()] = entry.second.Scalar();
        }
    } catch (const YAML::Exception &) {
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
