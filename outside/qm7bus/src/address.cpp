// Address chains, their JSON form, the address check and sender identity data.
#include <json-c/json.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "capi.hpp"

namespace qm7 {

namespace {

// Calls Fn only on non-null pointers, so a json_ptr may hold the null result of a failed
// allocation.
template <auto Fn> struct c_deleter {
    template <class T> void operator()(T *p) const noexcept {
        if (p)
            Fn(p);
    }
};
using json_ptr = std::unique_ptr<json_object, c_deleter<json_object_put>>;

// A usable name is non-null, non-empty and at most 65535 bytes long. The JSON reader applies the
// same bounds.
bool valid_name(const char *name) { return name != nullptr && name[0] != '\0' && std::strlen(name) <= 0xffff; }

// calloc leaves next null. A special address (kind 1) keeps a null name, and any other kind gets a
// strdup copy; if that copy fails, the element is freed and null is returned.
bus_address *new_element(const Address &a) {
    auto *e = static_cast<bus_address *>(std::calloc(1, sizeof(bus_address)));
    if (!e)
        return nullptr;
    e->kind = a.kind;
    e->special = a.special;
    if (a.kind != 1) {
        e->name = strdup(a.name.c_str());
        if (!e->name) {
            std::free(e);
            return nullptr;
        }
    }
    return e;
}

} // namespace

// One bad element rejects the whole list: kind 1 needs special in 0..255, kinds 2 and 3 need a
// valid name, and any other kind fails. A null list gives an empty chain, not an error.
std::optional<Chain> chain_from_c(const bus_address *c) {
    Chain out;
    for (; c; c = c->next) {
        if (c->kind == 1) {
            if (c->special < 0 || c->special > 255)
                return std::nullopt;
            out.push_back(Address{1, c->special, {}});
        } else if ((c->kind == 2 || c->kind == 3) && valid_name(c->name)) {
            out.push_back(Address{c->kind, 0, c->name});
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// tail always points at the last next field, so elements keep chain order. On an allocation
// failure the partial list is freed and *out is set to null. An empty chain yields a null list and
// success.
int chain_to_c(const Chain &c, bus_address **out) {
    bus_address *head = nullptr;
    bus_address **tail = &head;
    for (const auto &a : c) {
        bus_address *e = new_element(a);
        if (!e) {
            qm7bus_free_address(head, 1);
            *out = nullptr;
            return QM7BUS_ERR_NO_MEMORY;
        }
        *tail = e;
        tail = &e->next;
    }
    *out = head;
    return QM7BUS_OK;
}

// Entries that calloc zeroed and nothing filled hold null pointers, which free ignores.
void free_items_c(bus_sender_data *items, size_t count) {
    if (!items)
        return;
    for (size_t i = 0; i < count; ++i) {
        std::free(items[i].oid);
        std::free(items[i].value);
    }
    std::free(items);
}

// *out stays null for an empty list or on failure. value gets one spare byte so that an empty
// value still gets a non-null buffer. length keeps the true size because values may hold zero
// bytes.
int items_to_c(const Items &items, bus_sender_data **out) {
    *out = nullptr;
    if (items.empty())
        return QM7BUS_OK;
    auto *arr = static_cast<bus_sender_data *>(std::calloc(items.size(), sizeof(bus_sender_data)));
    if (!arr)
        return QM7BUS_ERR_NO_MEMORY;
    for (size_t i = 0; i < items.size(); ++i) {
        arr[i].oid = strdup(items[i].oid.c_str());
        arr[i].value = static_cast<unsigned char *>(std::malloc(items[i].value.size() + 1));
        if (!arr[i].oid || !arr[i].value) {
            free_items_c(arr, items.size());
            return QM7BUS_ERR_NO_MEMORY;
        }
        std::memcpy(arr[i].value, items[i].value.data(), items[i].value.size());
        arr[i].length = items[i].value.size();
    }
    *out = arr;
    return QM7BUS_OK;
}

} // namespace qm7

using namespace qm7;

// Appends to the end of *chain, which may start null. Every check runs before any allocation, so a
// rejected call leaves the chain unchanged.
extern "C" QM7BUS_API int qm7bus_chain_address(bus_address **chain, int kind, const char *name, int copy) {
    (void)copy; // names are always copied, so a caller's short-lived text can never dangle
    if (!chain)
        return QM7BUS_ERR_INVALID;
    Address a;
    a.kind = kind;
    if (kind == 1) {
        auto v = reinterpret_cast<uintptr_t>(name);
        if (v < 4096) { // QM7BUS_SPECIAL_NAME(n); NULL is node 0
            a.special = static_cast<int>(v);
        } else {
            char *end = nullptr;
            errno = 0;
            // The whole text must be decimal digits: "12" gives 12, while "12x", "" and "300" are
            // rejected.
            long n = std::strtol(name, &end, 10);
            if (errno || end == name || *end != '\0' || n < 0 || n > 255)
                return QM7BUS_ERR_INVALID;
            a.special = static_cast<int>(n);
        }
        // Catches pointer-encoded values from 256 to 4095, which the first branch lets through.
        if (a.special > 255)
            return QM7BUS_ERR_INVALID;
    } else if (kind == 2 || kind == 3) {
        if (!valid_name(name))
            return QM7BUS_ERR_INVALID;
        a.name = name;
    } else {
        return QM7BUS_ERR_INVALID;
    }
    bus_address *e = nullptr;
    int rc = c_boundary([&]() -> int {
        e = new_element(a);
        return e ? QM7BUS_OK : QM7BUS_ERR_NO_MEMORY;
    });
    if (rc != QM7BUS_OK)
        return rc;
    bus_address **tail = chain;
    while (*tail)
        tail = &(*tail)->next;
    *tail = e;
    return QM7BUS_OK;
}

extern "C" QM7BUS_API void qm7bus_free_address(bus_address *chain, int deep) {
    (void)deep; // a chain always owns its names
    while (chain) {
        bus_address *next = chain->next;
        std::free(chain->name);
        std::free(chain);
        chain = next;
    }
}

// Round-trips through a Chain, so an invalid source is refused and *target is left untouched. A
// null source gives a null copy.
extern "C" QM7BUS_API int qm7bus_copy_address(const bus_address *chain, int deep, bus_address **target) {
    (void)deep;
    if (!target)
        return QM7BUS_ERR_INVALID;
    return c_boundary([&]() -> int {
        auto c = chain_from_c(chain);
        if (!c)
            return QM7BUS_ERR_INVALID;
        return chain_to_c(*c, target);
    });
}

// Example: special 5 then ua "x" gives [{"special":5},{"ua":"x"}]. The caller owns the strdup
// copy, because the library's text is freed with arr.
extern "C" QM7BUS_API int qm7bus_address_to_json(const bus_address *chain, char **json) {
    if (!json)
        return QM7BUS_ERR_INVALID;
    return c_boundary([&]() -> int {
        auto c = chain_from_c(chain);
        if (!c)
            return QM7BUS_ERR_INVALID;
        json_ptr arr(json_object_new_array());
        if (!arr)
            return QM7BUS_ERR_NO_MEMORY;
        for (const auto &a : *c) {
            json_object *o = json_object_new_object();
            if (!o)
                return QM7BUS_ERR_NO_MEMORY;
            // Attaching the object at once lets arr's deleter free it on any later early return.
            json_object_array_add(arr.get(), o);
            if (a.kind == 1)
                json_object_object_add(o, "special", json_object_new_int(a.special));
            else
                json_object_object_add(o, a.kind == 2 ? "ua" : "group",
                                       json_object_new_string_len(a.name.data(), static_cast<int>(a.name.size())));
        }
        const char *text = json_object_to_json_string_ext(arr.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
        char *copy = text ? strdup(text) : nullptr;
        if (!copy)
            return QM7BUS_ERR_NO_MEMORY;
        *json = copy;
        return QM7BUS_OK;
    });
}

// Each array element must have exactly one key: "special" with an integer from 0 to 255, or "ua"
// or "group" with a string of 1 to 65535 bytes and no zero byte. Any other shape returns
// QM7BUS_ERR_JSON and leaves *chain untouched.
extern "C" QM7BUS_API int qm7bus_json_to_address(const char *json, bus_address **chain) {
    if (!json || !chain)
        return QM7BUS_ERR_INVALID;
    return c_boundary([&]() -> int {
        json_tokener_error err;
        json_ptr root(json_tokener_parse_verbose(json, &err));
        if (!root || !json_object_is_type(root.get(), json_type_array))
            return QM7BUS_ERR_JSON;
        Chain c;
        size_t n = json_object_array_length(root.get());
        for (size_t i = 0; i < n; ++i) {
            json_object *o = json_object_array_get_idx(root.get(), i);
            if (!json_object_is_type(o, json_type_object) || json_object_object_length(o) != 1)
                return QM7BUS_ERR_JSON;
            json_object *v;
            if (json_object_object_get_ex(o, "special", &v)) {
                if (!json_object_is_type(v, json_type_int))
                    return QM7BUS_ERR_JSON;
                int64_t s = json_object_get_int64(v);
                if (s < 0 || s > 255)
                    return QM7BUS_ERR_JSON;
                c.push_back(Address{1, static_cast<int>(s), {}});
                continue;
            }
            int kind = json_object_object_get_ex(o, "ua", &v) ? 2 : json_object_object_get_ex(o, "group", &v) ? 3 : 0;
            if (!kind || !json_object_is_type(v, json_type_string))
                return QM7BUS_ERR_JSON;
            // The length comes from the JSON value, so an embedded zero byte reaches the check
            // below instead of cutting the name short.
            std::string name(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
            if (name.empty() || name.size() > 0xffff || name.find('\0') != std::string::npos)
                return QM7BUS_ERR_JSON;
            c.push_back(Address{kind, 0, std::move(name)});
        }
        return chain_to_c(c, chain);
    });
}

// Every required element must match some sender element of the same kind with the same number or
// name, in any order. Required [group "g"] admits a sender [ua "u", group "g"], while required [ua
// "u", special 1] rejects a sender that lacks special 1.
extern "C" QM7BUS_API int qm7bus_require_address(const bus_address *required, const bus_address *sender) {
    // An empty requirement admits nobody: a forgotten address must not open a check.
    if (!required)
        return QM7BUS_ERR_NO_MATCH;
    for (const bus_address *r = required; r; r = r->next) {
        bool found = false;
        for (const bus_address *s = sender; s && !found; s = s->next) {
            if (r->kind != s->kind)
                continue;
            if (r->kind == 1)
                found = r->special == s->special;
            else
                found = r->name && s->name && std::strcmp(r->name, s->name) == 0;
        }
        if (!found)
            return QM7BUS_ERR_NO_MATCH;
    }
    return QM7BUS_OK;
}

extern "C" QM7BUS_API int qm7bus_copy_sender_data(const bus_sender_data *items, size_t count,
                                                  bus_sender_data **copy) {
    // With count zero, items may be null; items_to_c then stores null in *copy and succeeds.
    if (!copy || (count && !items))
        return QM7BUS_ERR_INVALID;
    return c_boundary([&]() -> int {
        Items v;
        for (size_t i = 0; i < count; ++i) {
            // value may be null only when length is zero. Exactly length bytes are copied, so zero
            // bytes inside a value survive.
            if (!items[i].oid || (items[i].length && !items[i].value))
                return QM7BUS_ERR_INVALID;
            v.push_back(Item{items[i].oid, std::string(reinterpret_cast<const char *>(items[i].value), items[i].length)});
        }
        return items_to_c(v, copy);
    });
}

extern "C" QM7BUS_API void qm7bus_free_sender_data(bus_sender_data *items, size_t count) { free_items_c(items, count); }

// Returns fixed text, which the caller must not free; any unknown code gives "unknown error".
extern "C" QM7BUS_API const char *qm7bus_strerr(int code) {
    switch (code) {
    case QM7BUS_OK: return "success";
    case QM7BUS_ERR_INVALID: return "invalid argument";
    case QM7BUS_ERR_NO_MEMORY: return "out of memory";
    case QM7BUS_ERR_NOT_CONNECTED: return "not connected to the broker";
    case QM7BUS_ERR_QUEUE_FULL: return "send queue full";
    case QM7BUS_ERR_STOPPED: return "client stopped";
    case QM7BUS_ERR_URL: return "unusable broker URL";
    case QM7BUS_ERR_IDENTITY: return "unusable identity";
    case QM7BUS_ERR_BUSY: return "client already running";
    case QM7BUS_ERR_JSON: return "not an address chain in JSON";
    case QM7BUS_ERR_TOO_BIG: return "message too big";
    case QM7BUS_ERR_NO_MATCH: return "sender outside the required address";
    case QM7BUS_ERR_SYSTEM: return "system call failed";
    default: return "unknown error";
    }
}
