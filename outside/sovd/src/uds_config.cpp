#include "uds_config.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <memory>

namespace sovd {
namespace {

struct json_put {
    void operator()(json_object *o) const noexcept { json_object_put(o); }
};
using json_ptr = std::unique_ptr<json_object, json_put>;

// A member that is present and holds text; any other value counts as missing.
const char *text_member(json_object *obj, const char *key) {
    json_object *value = nullptr;
    if (!json_object_object_get_ex(obj, key, &value) || !json_object_is_type(value, json_type_string))
        return nullptr;
    return json_object_get_string(value);
}

bool has_texts(json_object *obj, std::initializer_list<const char *> keys) {
    for (const char *key : keys)
        if (!text_member(obj, key))
            return false;
    return true;
}

bool transport_complete(json_object *element, std::string_view type) {
    json_object *transport = nullptr;
    if (type == "CANFD")
        return true;
    if (type == "IOC")
        return json_object_object_get_ex(element, "ioc", &transport) &&
               has_texts(transport, {"bus-id", "func-addr", "phy-req-id", "phy-resp-id"});
    if (type == "DOIP")
        return json_object_object_get_ex(element, "doip", &transport) && has_texts(transport, {"sa", "ta", "gw-ip"});
    // Any other type text is a CAN ECU.
    return json_object_object_get_ex(element, "can", &transport) &&
           has_texts(transport, {"ifname", "func-addr", "phy-req-id", "phy-resp-id"});
}

bool version_usable(json_object *element) {
    json_object *version = nullptr;
    if (!json_object_object_get_ex(element, "ecu_version", &version) || !json_object_is_type(version, json_type_object))
        return true;
    return !(json_object_object_get_ex(version, "uds", nullptr) && json_object_object_get_ex(version, "j1939", nullptr));
}

}  // namespace

std::optional<std::vector<Ecu>> parse_uds_config(std::string_view json_text) {
    json_tokener *tok = json_tokener_new();
    if (!tok)
        return std::nullopt;
    json_ptr root(json_tokener_parse_ex(tok, json_text.data(), static_cast<int>(json_text.size())));
    bool complete = json_tokener_get_error(tok) == json_tokener_success;
    json_tokener_free(tok);
    json_object *configs = nullptr;
    if (!root || !complete || !json_object_object_get_ex(root.get(), "configs", &configs) ||
        !json_object_is_type(configs, json_type_array))
        return std::nullopt;

    std::vector<Ecu> ecus;
    for (size_t i = 0, n = json_object_array_length(configs); i < n; ++i) {
        json_object *element = json_object_array_get_idx(configs, i);
        const char *type = text_member(element, "type");
        const char *address = text_member(element, "targetAddress");
        const char *name = text_member(element, "name");
        if (!type || !address || !name)
            continue;
        if (!transport_complete(element, type) || !version_usable(element))
            continue;
        ecus.push_back(Ecu{name});
    }
    return ecus;
}

std::optional<std::vector<Ecu>> load_uds_config(const std::string &path) {
    // Opened without blocking and read only when it is a regular file of bounded size: a FIFO or a
    // device named by the configuration must not hold up or swamp the server.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::string text;
    bool whole = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxUdsConfigBytes) {
        // One byte more than the size: a file that changes while it is read is tried again next time.
        text.resize(static_cast<size_t>(st.st_size) + 1);
        const ssize_t n = ::read(fd, text.data(), text.size());
        whole = n == st.st_size;
        text.resize(whole ? static_cast<size_t>(n) : 0);
    }
    ::close(fd);
    if (!whole)
        return std::nullopt;
    return parse_uds_config(text);
}

}  // namespace sovd
