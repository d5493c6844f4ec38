// Extension modules for the tests of the HTTP layer's hooks. One source, two builds:
//   hooks    the server check, the credential hooks, the curl connection hooks and the archive signer
//            check; what each does
//            (accept, decline, fail, supply, repeat) is set at run time through httpext_control,
//            and every call is counted
//   backend  (HTTPEXT_BACKEND) also a replacement HTTP back end that answers without a network,
//            with a text or (control "answer" "json") a JSON object, and keeps the URLs it was given
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>

#include "nodeagent_ext.h"
#include "nodeagent_http.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex lock;
std::map<std::string, std::string> behaviour; // hook -> behaviour
std::map<std::string, int> calls;             // hook -> calls
std::string repeat_seen;                      // the `repeat` values the post-auth hook was given
std::string trust_file;
std::string urls_seen; // the back end's requests, one URL a line

std::string behaviour_of(const char *hook, const char *fallback) {
    std::lock_guard<std::mutex> g(lock);
    ++calls[hook];
    const auto it = behaviour.find(hook);
    return it == behaviour.end() ? fallback : it->second;
}

// A chain of every certificate of a PEM file, as DER (only what the test files hold).
certificate_chain_t *read_chain(const std::string &path);

} // namespace

EXPORT const char *nodeagent_get_extension_api_version(void) { return NODEAGENT_EXTENSION_API_VERSION; }
EXPORT const char *nodeagent_get_extension_version(void) { return "httpext-test"; }

// Test control: behaviour of a hook ("accept", "decline", "fail", "supply", "repeat"); "trust-file"
// names the PEM file a supplying credential hook hands out; "reset" forgets everything.
EXPORT void httpext_control(const char *hook, const char *value) {
    std::lock_guard<std::mutex> g(lock);
    if (strcmp(hook, "reset") == 0) {
        behaviour.clear();
        calls.clear();
        repeat_seen.clear();
        urls_seen.clear();
    } else if (strcmp(hook, "trust-file") == 0) {
        trust_file = value;
    } else {
        behaviour[hook] = value;
    }
}

EXPORT int httpext_calls(const char *hook) {
    std::lock_guard<std::mutex> g(lock);
    return calls[hook];
}

EXPORT const char *httpext_repeat_seen(void) { return repeat_seen.c_str(); }

EXPORT const char *httpext_urls_seen(void) { return urls_seen.c_str(); }

EXPORT int nodeagent_verify_server_certificate(certificate_chain_t *, char **message) {
    if (behaviour_of("verify", "accept") == "accept")
        return 0;
    *message = strdup("refused by the test module");
    return 1;
}

// The archive signer check, in place of the daemon's own: "accept" (the default) takes any signer
// handed over as one DER certificate, "refuse" refuses with a text of its own.
EXPORT int nodeagent_verify_signing_certificate(const certificate_chain_t *signer, char **error) {
    const std::string b = behaviour_of("signer", "accept");
    if (b == "accept" && signer && signer->kind == CERTIFICATE_DER && signer->data && signer->length > 0 &&
        !signer->next)
        return 0;
    *error = strdup(b == "accept" ? "no signer certificate given" : "signer refused by the test module");
    return 1;
}

EXPORT int nodeagent_obtain_auth_material(nodeagent_tree_t *, const char *, int, uint32_t *supplied,
                                          certificate_chain_t **, certificate_chain_t **trust, crypto_key_t **) {
    const std::string b = behaviour_of("obtain", "decline");
    if (b == "fail")
        return 7;
    if (b == "supply" && (*supplied & NODEAGENT_AUTH_TRUST)) {
        *trust = read_chain(trust_file);
        *supplied = NODEAGENT_AUTH_TRUST;
        return 0;
    }
    *supplied = 0;
    return 0;
}

EXPORT void nodeagent_free_auth_material(uint32_t supplied, certificate_chain_t *, certificate_chain_t *trust,
                                         crypto_key_t *) {
    behaviour_of("free", "");
    if (supplied & NODEAGENT_AUTH_TRUST) {
        while (trust) {
            certificate_chain_t *next = trust->next;
            free(trust->data);
            free(trust);
            trust = next;
        }
    }
}

EXPORT int nodeagent_authenticate_curl_connection(void **state, nodeagent_tree_t *, const char *, void *,
                                                  struct curl_slist **, const char *, int, uint32_t *request_mask,
                                                  void *, void *) {
    const std::string b = behaviour_of("authenticate", "decline");
    if (b == "decline")
        return -6;
    if (b == "fail")
        return 9;
    *state = strdup("state");
    *request_mask = NODEAGENT_AUTH_TRUST; // the daemon loads the trust chain; the module does the rest
    return 0;
}

EXPORT int nodeagent_curl_connection_post_auth(void *state, void *, struct curl_slist *, int *repeat) {
    const std::string b = behaviour_of("post-auth", "accept");
    {
        std::lock_guard<std::mutex> g(lock);
        repeat_seen += static_cast<char>('0' + *repeat);
    }
    free(state); // the hook ends the use of what the authentication hook made
    // "fail" also asks for the repeat: the failure must win.
    if ((b == "repeat" || b == "fail") && *repeat == 0)
        *repeat = 1;
    if (b == "fail")
        return 3;
    return 0;
}

#ifdef HTTPEXT_BACKEND
namespace {
int fake_execute(nodeagent_http_context *ctx) {
    const bool json = behaviour_of("answer", "text") == "json";
    behaviour_of("execute", "");
    {
        std::lock_guard<std::mutex> g(lock);
        urls_seen += std::string(ctx->url) + "\n";
    }
    if (ctx->response_certificate(ctx, nullptr) != 0)
        return -3;
    ctx->response_status(ctx, 200);
    nodeagent_http_header_add(ctx->response_headers, "Content-Type", json ? "application/json" : "text/plain");
    const std::string body = json ? R"({"from":"extension"})" : "from the extension's back end";
    return ctx->response_body_data(ctx, body.data(), body.size()) == 0 ? 0 : -3;
}
char *fake_version(void) { return strdup("FAKE 1.0"); }
} // namespace

EXPORT int nodeagent_http_get_ops(http_ops *ops) {
    ops->execute = fake_execute;
    ops->version = fake_version;
    return 0;
}
#endif

namespace {
certificate_chain_t *read_chain(const std::string &path) {
    // The test hands over one DER file: enough for a trust chain of one certificate.
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return nullptr;
    std::string der;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        der.append(buf, n);
    fclose(f);
    auto *link = static_cast<certificate_chain_t *>(calloc(1, sizeof(certificate_chain_t)));
    link->kind = CERTIFICATE_DER;
    link->data = static_cast<uint8_t *>(malloc(der.size()));
    memcpy(link->data, der.data(), der.size());
    link->length = static_cast<uint32_t>(der.size());
    return link;
}
} // namespace
