/*
 * Turns the server account's stored address into the URL of one service. get_server_url reads the
 * address from the tree: the recovery address for SU_RECOVERY, the main one for any other kind. It
 * hands the address to build_server_url, which parses it, makes its path a directory and resolves
 * a relative reference against it: a fixed one per kind, a device-id/password pair, or a custom
 * path that must stay below the address's parent directory. Each uri_record helper that takes a
 * record also frees it, so the steps chain by passing the result of one straight into the next.
 */
#include "session/server_url.h"

#include <openssl/crypto.h>
#include <string.h>
#include <strings.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "core/alloc.h"
#include "core/log.h"
#include "nodeagent_node.h"
#include "session/server_account.h"
#include "session/totp.h"
#include "tree/tree.h"

// Keeps the uriparser result together with its own copy of the text, because the parsed URI's
// ranges point into that text; both are freed together by uri_free.
struct uri_record {
    UriUriA uri;
    char *text;
};

namespace {

const char *reference_of(server_url_kind kind) {
    switch (kind) {
    case SU_DOWNLOAD: return "../download";
    case SU_UPLOAD: return "upload";
    case SU_GENERATE_ID: return "generate-id";
    case SU_REPORTS: return "../nodeagent/js/v1/sync/reports";
    case SU_ECU_INFO: return "../nodeagent/js/v1/sync/ecu-info";
    case SU_SECURITY_TOKEN: return "../nodeagent/js/v1/sync/security-token";
    case SU_CHECK_IN: return "../nodeagent/js/v1/sync/check-in";
    default: return nullptr;
    }
}

// Each segment is prefixed with '/', so a directory path whose last segment is empty comes out
// with a trailing slash; for example, segments "dm", "agent" and "" give "/dm/agent/".
std::string path_of(const UriUriA &uri) {
    std::string path;
    for (const UriPathSegmentA *s = uri.pathHead; s; s = s->next) {
        path += '/';
        path.append(s->text.first, static_cast<size_t>(s->text.afterLast - s->text.first));
    }
    return path;
}

}  // namespace

// Returns a new record that the caller frees with uri_free, or NULL with the uriparser code in
// *error (when error is given).
extern "C" uri_record *uri_parse(const char *text, int *error) {
    auto *r = static_cast<uri_record *>(f_malloc(sizeof(uri_record)));
    r->text = f_strdup(text);
    const char *error_pos = nullptr;
    int rc = uriParseSingleUriA(&r->uri, r->text, &error_pos);
    if (rc != URI_SUCCESS) {
        if (error)
            *error = rc;
        free(r->text);
        free(r);
        return nullptr;
    }
    return r;
}

extern "C" void uri_free(uri_record *r) {
    if (!r)
        return;
    uriFreeUriMembersA(&r->uri);
    free(r->text);
    free(r);
}

// With consume set, r is freed whether or not the conversion succeeds. The returned text is new,
// or NULL on failure.
extern "C" char *uri_to_string(uri_record *r, int consume) {
    if (!r)
        return nullptr;
    char *out = nullptr;
    int len = 0;
    int rc = uriToStringCharsRequiredA(&r->uri, &len);
    if (rc != URI_SUCCESS) {
        NA_LOG(LOG_ERROR, nullptr, "Error requesting URI char len: %d", rc);
    } else {
        out = static_cast<char *>(f_malloc(static_cast<size_t>(len) + 1));
        // The size given to uriToStringA counts the terminating NUL, hence len + 1.
        rc = uriToStringA(out, &r->uri, len + 1, nullptr);
        if (rc != URI_SUCCESS) {
            NA_LOG(LOG_ERROR, nullptr, "Error getting string value of URI: %d", rc);
            free(out);
            out = nullptr;
        }
    }
    if (consume)
        uri_free(r);
    return out;
}

extern "C" uri_record *uri_ensure_directory(uri_record *r) {
    if (!r)
        return nullptr;
    const UriPathSegmentA *tail = r->uri.pathTail;
    if (!tail || tail->text.first == tail->text.afterLast)
        return r;
    std::string_view whole = r->text;
    // The path ends before any query or fragment.
    size_t end = std::min(whole.find_first_of("?#"), whole.size());
    std::string text;
    text.reserve(whole.size() + 1);
    text.append(whole.substr(0, end)).append(1, '/').append(whole.substr(end));
    int error = 0;
    uri_record *d = uri_parse(text.c_str(), &error);
    if (!d)
        NA_LOG(LOG_ERROR, nullptr, "Failed to parse modified URL %s: %d", text.c_str(), error);
    uri_free(r);
    return d;
}

// Consumes base on every path and returns a new record, or NULL after logging the failing step.
extern "C" uri_record *uri_resolve_path(uri_record *base, const char *reference) {
    if (!base)
        return nullptr;
    int error = 0;
    uri_record *ref = uri_parse(reference, &error);
    if (!ref) {
        NA_LOG(LOG_ERROR, nullptr, "Failed to parse path %s as URI piece : %d", reference, error);
        uri_free(base);
        return nullptr;
    }
    uri_record *result = nullptr;
    UriUriA joined;
    int rc = uriAddBaseUriA(&joined, &ref->uri, &base->uri);
    if (rc != URI_SUCCESS) {
        NA_LOG(LOG_ERROR, nullptr, "Error appending path %s to URL : %d", reference, rc);
    } else {
        rc = uriNormalizeSyntaxA(&joined);
        if (rc != URI_SUCCESS) {
            NA_LOG(LOG_ERROR, nullptr, "Error normalizing URL : %d", rc);
        } else {
            // The joined URI points into the inputs: give it text of its own.
            int len = 0;
            if (uriToStringCharsRequiredA(&joined, &len) == URI_SUCCESS) {
                std::string text(static_cast<size_t>(len) + 1, '\0');
                if (uriToStringA(text.data(), &joined, len + 1, nullptr) == URI_SUCCESS) {
                    result = uri_parse(text.c_str(), &error);
                    if (!result)
                        NA_LOG(LOG_ERROR, nullptr, "Error re-parsing URL %s: %d", text.c_str(), error);
                }
            }
        }
        uriFreeUriMembersA(&joined);
    }
    uri_free(ref);
    uri_free(base);
    return result;
}

// Returns new text or NULL. The address is parsed and turned into a directory before the kind
// picks the reference resolved against it.
extern "C" char *build_server_url(const char *address, server_url_kind kind, const char *custom,
                                  const char *device_id, const char *password) {
    int error = 0;
    uri_record *base = uri_parse(address, &error);
    if (!base) {
        NA_LOG(LOG_ERROR, nullptr, "Failed to parse URL %s : %d", address, error);
        return nullptr;
    }
    base = uri_ensure_directory(base);
    if (!base)
        return nullptr;
    switch (kind) {
    case SU_RECOVERY: {
        // Recovery needs both values; without either of them no URL is built.
        if (!device_id || !password) {
            uri_free(base);
            return nullptr;
        }
        // The device id is a URN with a colon: "./" keeps it a relative path reference.
        std::string ref = std::string("./") + device_id + "/" + password;
        return uri_to_string(uri_resolve_path(base, ref.c_str()), 1);
    }
    case SU_CUSTOM: {
        if (!custom)
            NA_LOG(LOG_FATAL(10), nullptr, "Assertion %s failed", "custom");
        // Leading slashes would make the custom path absolute and skip the "../" step below.
        while (*custom == '/')
            ++custom;
        std::string parent = path_of(base->uri);  // ends with "/"
        // The directory above the main address: the custom service must stay below it.
        size_t cut = parent.size() >= 2 ? parent.rfind('/', parent.size() - 2) : std::string::npos;
        // Example: parent "/dm/agent/" gives a cut at index 3, so the parent becomes "/dm/". A
        // path with no directory above it falls back to "/".
        parent = cut == std::string::npos ? std::string("/") : parent.substr(0, cut + 1);
        uri_record *r = uri_resolve_path(base, (std::string("../") + custom).c_str());
        if (!r)
            return nullptr;
        std::string path = path_of(r->uri);
        // The custom path must lie strictly below the parent. Custom "svc" resolves to "/dm/svc"
        // and is accepted. Custom "../../x" climbs out to "/x", and an empty custom yields "/dm/"
        // itself, which is no longer than the parent; both are rejected.
        if (path.compare(0, parent.size(), parent) != 0 || path.size() <= parent.size()) {
            NA_LOG(LOG_ERROR, nullptr, "Custom service path %s leaves the server's base", custom);
            uri_free(r);
            return nullptr;
        }
        return uri_to_string(r, 1);
    }
    default:
        // Kinds with no fixed reference, such as SU_RECOVERY, are handled above; any other
        // unlisted kind returns the directory-form address itself.
        if (const char *ref = reference_of(kind))
            return uri_to_string(uri_resolve_path(base, ref), 1);
        return uri_to_string(base, 1);
    }
}

// Only a signed node is read. The caller frees the id, and NULL is returned after an error line.
extern "C" char *get_server_id(nodeagent_tree_t *tree) {
    char *id = nodeagent_node_find_chr_ck(tree, NODEAGENT_NODE_SIGNED, "./DMAcc/Vantrelli/ServerID", 0);
    if (!id)
        NA_LOG(LOG_ERROR, tree, "Failed to determine server ID");
    return id;
}

// Returns new text or NULL. A missing server id leaves the account path empty, so the type lookup
// is skipped and the "<null>" type is logged.
extern "C" char *get_server_url(nodeagent_tree_t *tree, server_url_kind kind, const char *custom) {
    char *srv = get_server_id(tree);
    const std::string account = server_account_string(srv, "AppAddr", nullptr);
    char *type = !account.empty() ? nodeagent_node_find_chr(tree, (account + "/AddrType").c_str(), 0) : nullptr;
    if (!type || strcasecmp(type, "URI") != 0) {
        NA_LOG(LOG_ERROR, tree, "Can't handle address of type %s", type ? type : "<null>");
        free(type);
        free(srv);
        return nullptr;
    }
    free(type);
    char *address = nodeagent_node_find_chr_ck(tree, NODEAGENT_NODE_SIGNED,
                                               (account + (kind == SU_RECOVERY ? "/Recovery" : "/Addr")).c_str(), 0);
    if (!address) {
        NA_LOG(LOG_ERROR, tree, "Server address not found");
        free(srv);
        return nullptr;
    }
    char *result = nullptr;
    // An empty address node gives NULL without its own log line.
    if (*address) {
        if (kind == SU_RECOVERY) {
            const std::string key_path = server_account_string(srv, "AppAuth", "OTPKey");
            nodeagent_buf_t *key = nodeagent_node_find_bin_ck(
                tree, NODEAGENT_NODE_ENCRYPTED | NODEAGENT_NODE_SIGNED | NODEAGENT_NODE_SENSITIVE, key_path.c_str(), 0);
            if (!key) {
                NA_LOG(LOG_ERROR, tree, "Can't load OTP key material");
            } else {
                char *password = calc_totp(key->data, key->len);
                device_id_t *dev = get_my_device_id(tree);
                if (password && dev && dev->device_id)
                    result = build_server_url(address, kind, custom, dev->device_id, password);
                free_device_id(dev);
                // The one-time password is overwritten before its memory is released.
                if (password)
                    OPENSSL_cleanse(password, strlen(password));
                free(password);
                nodeagent_free_buf(key);
            }
        } else {
            result = build_server_url(address, kind, custom, nullptr, nullptr);
        }
    }
    free(address);
    free(srv);
    return result;
}
