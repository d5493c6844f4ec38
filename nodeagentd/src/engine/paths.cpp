// Node paths of the engine: every component (package, correlator, version, base, campaign id, policy
// reference) is escaped with url_encode here, so no outside text can leave its place in the tree. An
// empty component has no escaped form (the tree would read "a//b" as "a/b", one level up): the whole
// path is refused instead, and every read or write with it fails.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/alloc.h"
#include "core/helpers.h"
#include "core/log.h"
#include "engine/engine.h"
#include "runtime/update_records.h"

namespace {

const char *or_null(const char *s) { return s ? s : "<null>"; }

// Appends url_encode(value) to out; a value that needs no escape (the usual case) is copied as it is.
void append_escaped(std::string &out, const char *value) {
    bool plain = !(value[0] == '.' && (value[1] == '\0' || (value[1] == '.' && value[2] == '\0')));
    const char *p = value;
    for (; plain && *p; ++p)
        plain = url_escape_table[static_cast<unsigned char>(*p)] == static_cast<unsigned char>(*p);
    if (plain) {
        out.append(value, p);
        return;
    }
    char *escaped = url_encode(value);
    out += escaped;
    free(escaped);
}

// The path, or "" when a component is empty (logged once here; the tree refuses the empty path).
std::string build(const char *format, va_list args) {
    std::string out;
    out.reserve(96);
    for (const char *p = format; *p; ++p) {
        if (p[0] != '%' || (p[1] != 's' && p[1] != 'l')) {
            const char *end = p + 1;
            while (*end && *end != '%')
                ++end;
            out.append(p, end);
            p = end - 1;
            continue;
        }
        const char *value = va_arg(args, const char *);
        if (p[1] == 'l') {
            if (value)
                out += value;
        } else {
            if (!value)
                NA_LOG(LOG_FATAL(4), nullptr, "Assertion %s failed", "path component");
            if (!*value) {
                NA_LOG(LOG_ERROR, nullptr, "Refusing node path with an empty name after %s", out.c_str());
                return std::string();
            }
            append_escaped(out, value);
        }
        ++p;
    }
    return out;
}

}  // namespace

std::string engine_path(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = build(format, args);
    va_end(args);
    return s;
}

// package_log_tag's text, built in place: a set-up writes a few dozen package lines.
std::string engine_tag(const update_info *info) {
    const char *corr = info->correlator;
    if (corr) {
        const char *colon = strrchr(corr, ':');
        if (colon && colon[1])
            corr = colon + 1;
    }
    std::string s;
    s.reserve(64);
    s += '<';
    s += or_null(info->package);
    s += ':';
    s += or_null(info->target_version);
    s += '#';
    s += or_null(info->campaign);
    s += '@';
    s += or_null(corr);
    s += '>';
    return s;
}

std::string take_text(char *text) {
    std::string s = text ? text : "";
    free(text);
    return s;
}

// The string forms are built in place: a model rebuild makes about a hundred paths per package.
std::string state_path(const update_info *info, const char *suffix) {
    if (info->correlator)
        return engine_path("./FUMO/%s/Ext/State/%s%l", info->package, info->correlator, suffix);
    return engine_path("./FUMO/%s/Ext/State%l", info->package, suffix);
}
std::string package_path(const char *package, const char *suffix) { return engine_path("./FUMO/%s%l", package, suffix); }
std::string version_path(const char *package, const char *version, const char *suffix) {
    if (!version)
        NA_LOG(LOG_FATAL(4), nullptr, "Assertion %s failed", "version");
    return engine_path("./FUMO/%s/Ext/Versions/%s%l", package ? package : "", version, suffix);
}
std::string campaign_path(const char *campaign_id, const char *suffix) {
    return engine_path("./DevInfo/Ext/Vantrelli/Campaigns/%s%l", campaign_id, suffix);
}

extern "C" {

char *engine_node_path(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = build(format, args);
    va_end(args);
    return s.empty() ? nullptr : f_strdup(s.c_str());
}

char *campaign_node_path(const char *campaign_id, const char *suffix) {
    return engine_node_path("./DevInfo/Ext/Vantrelli/Campaigns/%s%l", campaign_id, suffix);
}

char *package_node_path(const char *package, const char *suffix) {
    return engine_node_path("./FUMO/%s%l", package, suffix);
}

char *state_root_path(const update_info *info, const char *suffix) {
    if (info->correlator)
        return engine_node_path("./FUMO/%s/Ext/State/%s%l", info->package, info->correlator, suffix);
    return engine_node_path("./FUMO/%s/Ext/State%l", info->package, suffix);
}

char *diff_node_path(const char *package, const char *version, const char *base, const char *suffix) {
    return engine_node_path("./FUMO/%s/Ext/Versions/%s/Diff/%s%l", package, version, base, suffix);
}

char *policy_check_node_path(const char *reference, const char *suffix) {
    return engine_node_path("./DADiz/PolicyRequest/%s%l", reference, suffix);
}

}  // extern "C"
