// Reading the logger's JSON configuration.
#include <cstring>
#include <json-c/json.h>
#include <strings.h>

#include "basekit_log.h"
#include "internal.h"

namespace basekit {
namespace {
using json_ptr = std::unique_ptr<json_object, c_deleter<json_object_put>>;

// NULL for a missing key, and also when obj is not a JSON object, so such a document leaves every
// field as it was.
json_object *member(json_object *obj, const char *key) {
    json_object *v = nullptr;
    return json_object_object_get_ex(obj, key, &v) ? v : nullptr;
}
} // namespace

int loggit_parse_config(const char *text, LoggitConfig *cfg, bool *logpath_owned) noexcept {
    *logpath_owned = false;
    json_tokener_error err = json_tokener_success;
    json_ptr root(json_tokener_parse_verbose(text, &err));
    if (!root) {
        dbglog(LOGGIT_ERR, "Error parsing json %s", json_tokener_error_desc(err));
        return -1;
    }
    // Work on a copy so that a failure below leaves cfg unchanged, as the header promises.
    LoggitConfig out = *cfg;
    // A file without "compress" means no compression; only the built-in default compresses.
    out.compress = LOGGIT_COMPRESS_NONE;
    json_object *o = root.get();
    json_object *v;
    if ((v = member(o, "level")))
        out.level = json_object_get_int(v);
    if ((v = member(o, "rawlevel")))
        out.rawlevel = json_object_get_int(v);
    if ((v = member(o, "color")))
        out.color = json_object_get_boolean(v);
    // The name is compared ignoring case; unknown text is logged and leaves compress at none, set
    // above.
    if ((v = member(o, "compress"))) {
        const char *m = json_object_get_string(v);
        if (m && strcasecmp(m, "zstd") == 0)
            out.compress = LOGGIT_COMPRESS_ZSTD;
        else if (m && strcasecmp(m, "zip") == 0)
            out.compress = LOGGIT_COMPRESS_ZIP;
        else if (m && strcasecmp(m, "none") == 0)
            out.compress = LOGGIT_COMPRESS_NONE;
        else
            dbglog(LOGGIT_ERR, "Invalid compress %s", m ? m : "(null)");
    }
    // A negative value wraps, e.g. -1 becomes 4294967295.
    if ((v = member(o, "maxsize")))
        out.maxsize = static_cast<uint32_t>(json_object_get_int(v));
    if ((v = member(o, "maxfiles")))
        out.maxfiles = json_object_get_int(v);
    if ((v = member(o, "flushperiod")))
        out.flushperiod = json_object_get_int(v);
    // For a JSON null, p is NULL, so logpath becomes NULL and the logger writes to standard
    // output.
    if ((v = member(o, "logpath"))) {
        const char *p = json_object_get_string(v);
        char *copy = p ? strdup(p) : nullptr;
        if (p && !copy) {
            dbglog(LOGGIT_ERR, "Error malloc");
            return -1;
        }
        // Owned only when copied, so the caller frees only a string made here.
        out.logpath = copy;
        *logpath_owned = copy != nullptr;
    }
    *cfg = out;
    return 0;
}

} // namespace basekit
