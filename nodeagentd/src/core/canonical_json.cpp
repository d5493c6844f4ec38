/*
 * Writes a json-c value as canonical text into a growable buffer by recursion: write_value
 * dispatches on the type, write_object sorts members by key before writing them, and write_string
 * checks strict UTF-8 while escaping. Each writer returns nonzero at the first invalid string,
 * non-finite number or unknown type, and canonical_json then discards the partly written buffer.
 * utf8_to_utf16 is a separate, lenient decoder that puts U+FFFD in place of malformed input
 * instead of failing.
 */
#include "core/canonical_json.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/buf.h"
#include "core/helpers.h"

namespace {

int write_value(nodeagent_buf_t *b, json_object *v);

// Bytes that need no escape are copied in runs by flush, one add per run, so only escaped bytes
// are written one at a time.
int write_string(nodeagent_buf_t *b, const char *s, size_t len) {
    nodeagent_buf_add(b, "\"", 1);
    uint32_t state = UTF8_ACCEPT;
    size_t run_start = 0;
    auto flush = [&](size_t end) {
        if (end > run_start)
            nodeagent_buf_add(b, s + run_start, end - run_start);
    };
    // Bytes from 0x80 only advance the strict automaton; an ASCII byte that arrives while a
    // sequence is still open fails the whole string.
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            state = utf8_step(state, c);
            if (state == UTF8_REJECT)
                goto fail;
            continue;
        }
        if (state != UTF8_ACCEPT)
            goto fail;  // a sequence cut short
        const char *esc = nullptr;
        char u[7];
        switch (c) {
        case '\b': esc = "\\b"; break;
        case '\t': esc = "\\t"; break;
        case '\n': esc = "\\n"; break;
        case '\f': esc = "\\f"; break;
        case '\r': esc = "\\r"; break;
        case '\\': esc = "\\\\"; break;
        case '"': esc = "\\\""; break;
        default:
            if (c < 0x20) {
                snprintf(u, sizeof u, "\\u%04x", c);
                esc = u;
            }
        }
        // flush(i) writes the pending run up to this byte, and run_start then skips past it.
        if (esc) {
            flush(i);
            nodeagent_buf_add_z(b, esc);
            run_start = i + 1;
        }
    }
    // Text that ends inside a multi-byte sequence fails as well, for example a lone trailing 0xC3.
    if (state != UTF8_ACCEPT)
        goto fail;
    flush(len);
    nodeagent_buf_add(b, "\"", 1);
    return 0;
// The closing quote is still written on failure, but canonical_json drops the whole buffer.
fail:
    nodeagent_buf_add(b, "\"", 1);
    return 1;
}

struct member {
    const char *key;
    json_object *value;
};

int write_object(nodeagent_buf_t *b, json_object *obj) {
    std::vector<member> members;
    // Members hold borrowed pointers into obj; no key or value is copied.
    json_object_object_foreach(obj, key, val) members.push_back({key, val});
    if (members.empty()) {
        nodeagent_buf_add(b, "{}", 2);
        return 0;
    }
    // Keys that pass the strict UTF-8 check below sort in code point order exactly as in byte
    // order; a key that fails makes the whole object fail, so its place does not matter.
    std::sort(members.begin(), members.end(), [](const member &x, const member &y) {
        return strcmp(x.key, y.key) < 0;
    });
    nodeagent_buf_add(b, "{", 1);
    int rc = 0;
    // The loop stops at the first failure, yet the closing brace is still added and rc carries the
    // failure up.
    for (size_t i = 0; i < members.size() && rc == 0; ++i) {
        if (i)
            nodeagent_buf_add(b, ",", 1);
        rc = write_string(b, members[i].key, strlen(members[i].key));
        if (rc == 0) {
            nodeagent_buf_add(b, ":", 1);
            rc = write_value(b, members[i].value);
        }
    }
    nodeagent_buf_add(b, "}", 1);
    return rc;
}

int write_value(nodeagent_buf_t *b, json_object *v) {
    switch (json_object_get_type(v)) {
    case json_type_null: nodeagent_buf_add_z(b, "null"); return 0;
    case json_type_boolean: nodeagent_buf_add_z(b, json_object_get_boolean(v) ? "true" : "false"); return 0;
    case json_type_int: nodeagent_buf_add_z(b, json_object_to_json_string(v)); return 0;
    case json_type_double: {
        // A parsed double keeps its source text ("1.50", "15e-1", "1E400") as its serialiser's
        // output: write a fresh value instead, so that equal numbers give equal text. JSON has no
        // text for NaN and the infinities, and -0 is equal to 0.
        double d = json_object_get_double(v);
        if (!std::isfinite(d))
            return 1;
        // -0.0 == 0 holds, so both zeros are written as +0.0.
        json_object *fresh = json_object_new_double(d == 0 ? 0.0 : d);
        if (!fresh)
            return 1;
        nodeagent_buf_add_z(b, json_object_to_json_string(fresh));
        // The serialiser text belongs to fresh, so it is copied into b before the put releases
        // fresh.
        json_object_put(fresh);
        return 0;
    }
    case json_type_string:
        return write_string(b, json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
    case json_type_array: {
        nodeagent_buf_add(b, "[", 1);
        size_t n = json_object_array_length(v);
        for (size_t i = 0; i < n; ++i) {
            if (i)
                nodeagent_buf_add(b, ",", 1);
            if (write_value(b, json_object_array_get_idx(v, i)) != 0)
                return 1;
        }
        nodeagent_buf_add(b, "]", 1);
        return 0;
    }
    case json_type_object: return write_object(b, v);
    }
    return 1;
}

}  // namespace

extern "C" {

// b starts zeroed so that the first add allocates; on success a NUL is appended and ownership of
// b.data passes to the caller.
char *canonical_json(struct json_object *value) {
    nodeagent_buf_t b{};
    if (write_value(&b, value) != 0) {
        nodeagent_free_buf(&b);
        return nullptr;
    }
    nodeagent_buf_add_zero(&b);
    return b.data;
}

// A code point below U+10000 gives one unit and a higher one a surrogate pair; with out NULL,
// capacity is not consulted and every unit is counted.
size_t utf8_to_utf16(const char *bytes, size_t length, uint16_t *out, size_t capacity) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(bytes);
    size_t produced = 0;
    auto emit = [&](uint32_t cp) {
        size_t units = cp >= 0x10000 ? 2 : 1;
        if (out) {
            if (produced + units > capacity)
                return;  // does not fit: skipped
            // Example: U+1F600 minus 0x10000 is 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 +
            // 0x200 = 0xDE00.
            if (units == 2) {
                out[produced] = static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10));
                out[produced + 1] = static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                out[produced] = static_cast<uint16_t>(cp);
            }
        }
        produced += units;
    };
    size_t i = 0;
    while (i < length) {
        unsigned char c = s[i];
        size_t need;
        uint32_t cp;
        if (c < 0x80) {
            emit(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            need = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            need = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            need = 3;
            cp = c & 0x07;
        } else {
            emit(0xFFFD);  // continuation byte or F8-FF as a lead
            ++i;
            continue;
        }
        // Collects up to need continuation bytes; k stops at the first byte that is missing or is
        // not a continuation.
        size_t k = 1;
        for (; k <= need; ++k) {
            if (i + k >= length || (s[i + k] & 0xC0) != 0x80)
                break;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Example: E2 82 41 gives one U+FFFD, and decoding resumes at 41, which becomes 'A'.
        if (k <= need) {
            emit(0xFFFD);  // cut short: resume at the offending byte
            i += k;
            continue;
        }
        i += need + 1;
        // minimum[need] catches overlong forms (C0 80 decodes to 0, below 0x80); surrogates and
        // values above U+10FFFF, such as those from an F5 lead, are refused too, and each such
        // sequence yields a single U+FFFD.
        static const uint32_t minimum[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[need] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            emit(0xFFFD);
        else
            emit(cp);
    }
    return produced;
}

}  // extern "C"
