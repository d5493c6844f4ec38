/*
 * Turns the discovery response objects into compact JSON text. The list writer emits the items
 * array and the schema. Each entity reference, and the capabilities object, goes through
 * append_object, which walks a field table of key and member pointer, so keys come out in table
 * order. Every string passes through append_json_string. It copies ASCII and escapes quotes,
 * backslashes and control characters. It keeps multi-byte sequences only when utf8_sequence_length
 * accepts them. An empty Text, or an absent list entry, becomes null.
 */
#include "json_writer.h"

#include <cstdint>

namespace diaggate {
namespace {

using org::qm7::sovd::CoreDiagGate::models::EntityReference;
using org::qm7::sovd::CoreDiagGate::models::kEntityReferenceFields;
using org::qm7::sovd::CoreDiagGate::models::Text;
using org::qm7::sovd::CoreDiagGate::models::responses::DiscoveredEntitiesWithSchema;
using org::qm7::sovd::CoreDiagGate::models::responses::DiscoveredEntityCapabilities;
using org::qm7::sovd::CoreDiagGate::models::responses::kDiscoveredEntityCapabilitiesFields;

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is not one.
size_t utf8_sequence_length(std::string_view s) {
    // byte(i) does no bounds check, so it is read only at index 0 or after continuation(i) has
    // confirmed the index lies inside s.
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const auto continuation = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
    // s must not be empty; append_json_string only passes text.substr(i) with i < text.size().
    const uint8_t b0 = byte(0);
    // Leads 0xC0 and 0xC1 are excluded because they could only encode code points below 0x80,
    // which is an overlong form.
    if (b0 >= 0xC2 && b0 <= 0xDF)
        return continuation(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!continuation(1) || !continuation(2))
            return 0;
        const uint8_t b1 = byte(1);
        // For example, E0 9F BF would encode U+07FF in three bytes (overlong), and ED A0 80 would
        // encode the surrogate U+D800; both are rejected.
        if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F))  // overlong, surrogate
            return 0;
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3))
            return 0;
        const uint8_t b1 = byte(1);
        // For example, F0 8F BF BF is overlong and F4 90 80 80 would be U+110000. Leads F5 to FF
        // fall through to the final return 0.
        if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F))  // overlong, beyond U+10FFFF
            return 0;
        return 4;
    }
    return 0;
}

// A Text that tests false is written as the JSON literal null rather than as an empty string.
void append_text(std::string &out, const Text &text) {
    if (text)
        append_json_string(out, *text);
    else
        out += "null";
}

template <class T, size_t N>
void append_object(std::string &out, const T &object,
                   const std::array<org::qm7::sovd::CoreDiagGate::models::TextField<T>, N> &fields) {
    out += '{';
    for (size_t i = 0; i < N; ++i) {
        if (i)
            out += ',';
        append_json_string(out, fields[i].key);
        out += ':';
        // Reads, through the member pointer, the Text field of object that this table entry names.
        append_text(out, object.*(fields[i].member));
    }
    out += '}';
}

}  // namespace

void append_json_string(std::string &out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const size_t n = utf8_sequence_length(text.substr(i));
            if (n == 0) {
                out += "\\ufffd";
                ++i;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
}

std::string to_json(const DiscoveredEntitiesWithSchema &list) {
    std::string out = "{\"items\":";
    // An absent items list is written as "items":null rather than as an empty array.
    if (!list.items) {
        out += "null";
    } else {
        out += '[';
        bool first = true;
        for (const auto &ref : *list.items) {
            if (!first)
                out += ',';
            first = false;
            if (ref)
                append_object(out, *ref, kEntityReferenceFields);
            else
                out += "null";
        }
        out += ']';
    }
    out += ",\"schema\":";
    append_text(out, list.schema);
    out += '}';
    return out;
}

std::string to_json(const DiscoveredEntityCapabilities &caps) {
    std::string out;
    out.reserve(512);
    append_object(out, caps, kDiscoveredEntityCapabilitiesFields);
    return out;
}

}  // namespace diaggate
