// The provisioning attempts: request, token, signing, stored certificates.
#include "enroller.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <json-c/json.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "basekit_log.h"
#include "certkit_ossl.h"

namespace enroller {

namespace {

// The request configuration up to its subject: the request, its extensions and the subject's fixed
// entries. The common name follows, then the extension section that ends the file.
constexpr const char *kRequestTemplate = "[req]\n"
                                         "default_bits = 2048\n"
                                         "default_md = default\n"
                                         "prompt = no\n"
                                         "distinguished_name = dn\n"
                                         "string_mask = utf8only\n"
                                         "req_extensions = ext\n"
                                         "req_extensions = v3_req\n"
                                         "\n"
                                         "[v3_req]\n"
                                         "basicConstraints = CA:FALSE\n"
                                         "keyUsage = nonRepudiation, digitalSignature, keyEncipherment\n"
                                         "\n"
                                         "[dn]\n"
                                         "OU = qm7_device\n"
                                         "O = Vantrelli\n";

struct json_put {
    void operator()(json_object *o) const noexcept { json_object_put(o); }
};
using json_ptr = std::unique_ptr<json_object, json_put>;

// Parses the whole text as one JSON document; null when it is not one.
json_ptr parse_document(std::string_view body) {
    if (body.size() > kReplyMax)
        return nullptr;
    json_tokener *tok = json_tokener_new();
    if (!tok)
        return nullptr;
    json_ptr obj(json_tokener_parse_ex(tok, body.data(), static_cast<int>(body.size())));
    bool whole = json_tokener_get_error(tok) == json_tokener_success;
    if (whole) {
        size_t used = json_tokener_get_parse_end(tok);
        whole = body.find_first_not_of(" \t\r\n", used) == std::string_view::npos;
    }
    json_tokener_free(tok);
    if (!whole)
        obj.reset();
    return obj;
}

const char *string_member(json_object *obj, const char *key) {
    json_object *v = nullptr;
    if (!obj || !json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, key, &v) ||
        !json_object_is_type(v, json_type_string))
        return nullptr;
    return json_object_get_string(v);
}

std::string now_text() {
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min, tm.tm_sec);
    return buf;
}

using x509_ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using bio_ptr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// A stack that holds its certificates without owning them, and one that owns them too.
struct x509_stack_free {
    void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_free(s); }
};
struct x509_stack_pop_free {
    void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_pop_free(s, X509_free); }
};
using x509_view_stack = std::unique_ptr<STACK_OF(X509), x509_stack_free>;
using x509_stack = std::unique_ptr<STACK_OF(X509), x509_stack_pop_free>;

// The certificates of a Base64-encoded PEM text, in their order; text around and between them is
// not part of the result. False when the text is not Base64, a PEM block in it is damaged or it holds
// no certificate.
bool decode_certs(const char *b64, std::vector<x509_ptr> &out) {
    char *text = nullptr;
    if (openssl_base64_decode_buffer(b64, &text) != 0)
        return false;
    bio_ptr bio(BIO_new_mem_buf(text, -1), BIO_free);
    out.clear();
    while (bio) {
        X509 *x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!x)
            break;
        out.emplace_back(x, X509_free);
    }
    // Reading ends well only where no further PEM block starts.
    unsigned long err = ERR_peek_last_error();
    bool whole = bio && ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    bio.reset();
    free(text);
    return whole && !out.empty();
}

// The PEM text of certificates, one after the other; empty when one cannot be written.
std::string pem_text(const std::vector<X509 *> &certs) {
    bio_ptr mem(BIO_new(BIO_s_mem()), BIO_free);
    for (X509 *x : certs)
        if (!mem || PEM_write_bio_X509(mem.get(), x) != 1)
            return {};
    char *data = nullptr;
    long n = BIO_get_mem_data(mem.get(), &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string time_text(const ASN1_TIME *t) {
    bio_ptr mem(BIO_new(BIO_s_mem()), BIO_free);
    char *data = nullptr;
    if (!mem || ASN1_TIME_print(mem.get(), t) != 1)
        return "?";
    long n = BIO_get_mem_data(mem.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// What a reply's certificates come to: the unit's certificate with its intermediates, and the CA
// certificates, as stored.
struct Checked {
    std::string cert_pem, ca_pem;
};

std::string subject_text(X509 *x) {
    char *s = X509_NAME_oneline(X509_get_subject_name(x), nullptr, 0);
    std::string out = s ? s : "?";
    OPENSSL_free(s);
    return out;
}

bool is_time_error(int err) {
    return err == X509_V_ERR_CERT_NOT_YET_VALID || err == X509_V_ERR_CERT_HAS_EXPIRED ||
           err == X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD || err == X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD;
}

// Verifies cert against the CA certificates as trust anchors (each of them, root or not), with the
// other certificates of the reply's cert as untrusted intermediates, dates of every link included.
// True with the verified chain in chain (leaf first); otherwise logs why.
bool verify_chain(X509 *cert, const std::vector<x509_ptr> &certs, const std::vector<x509_ptr> &cas,
                  x509_stack &chain) {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    x509_view_stack untrusted(sk_X509_new_null());
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> vctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    bool ready = store && untrusted && vctx;
    // The unit's certificate is never its own anchor, even when ca holds it too.
    for (const auto &ca : cas)
        ready = ready && (X509_cmp(ca.get(), cert) == 0 || X509_STORE_add_cert(store.get(), ca.get()) == 1);
    for (const auto &c : certs)
        ready = ready && (c.get() == cert || sk_X509_push(untrusted.get(), c.get()) > 0);
    // A CA certificate of the reply is an anchor even when it is not self-signed: the service may send
    // the issuing CA without its root.
    ready = ready && X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN) == 1 &&
            X509_STORE_CTX_init(vctx.get(), store.get(), cert, untrusted.get()) == 1;
    if (!ready) {
        ERR_clear_error();
        dbglog(LOGGIT_ERR, "Received certificate could not be checked\n");
        return false;
    }
    const bool verified = X509_verify_cert(vctx.get()) == 1;
    ERR_clear_error();
    if (verified) {
        chain.reset(X509_STORE_CTX_get1_chain(vctx.get()));
        return chain != nullptr;
    }
    const int err = X509_STORE_CTX_get_error(vctx.get()), depth = X509_STORE_CTX_get_error_depth(vctx.get());
    X509 *at = X509_STORE_CTX_get_current_cert(vctx.get());
    if (is_time_error(err) && at) {
        const std::string from = time_text(X509_get0_notBefore(at)), until = time_text(X509_get0_notAfter(at));
        if (depth == 0)
            dbglog(LOGGIT_ERR, "Received certificate is outside its validity period (%s to %s)\n", from.c_str(),
                   until.c_str());
        else
            dbglog(LOGGIT_ERR, "Received CA certificate %s is outside its validity period (%s to %s)\n",
                   subject_text(at).c_str(), from.c_str(), until.c_str());
    } else {
        dbglog(LOGGIT_ERR, "Received certificate is not issued by the received CA: %s (%s)\n",
               X509_verify_cert_error_string(err), at ? subject_text(at).c_str() : "?");
    }
    return false;
}

// A certificate is only of use to the unit when it carries the public key of the unit's own key,
// chains through the intermediates sent with it to one of the CA certificates that come with it, and
// every link of that chain is valid now: the next start takes whatever is stored as provisioned. The
// other certificates of cert must all be links of that chain; they are stored after the unit's
// certificate in the chain's order, whatever order they came in. True with the texts to store
// (exactly the certificates that were checked); otherwise logs why.
bool check_certs(const std::vector<x509_ptr> &certs, const std::vector<x509_ptr> &cas, const std::string &key_path,
                 Checked &out) {
    bio_ptr kb(BIO_new_file(key_path.c_str(), "r"), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    X509 *cert = nullptr;
    for (const auto &c : certs) {
        if (key && X509_check_private_key(c.get(), key.get()) == 1) {
            cert = c.get();
            break;
        }
    }
    ERR_clear_error();
    if (!cert) {
        dbglog(LOGGIT_ERR, "Received certificate is not for the key of this unit\n");
        return false;
    }
    x509_stack chain;
    if (!verify_chain(cert, certs, cas, chain))
        return false;
    const int links = sk_X509_num(chain.get());
    // Which links above the unit's certificate came in cert; a certificate of cert that is no link
    // (nor the unit's own) refuses the whole reply.
    std::vector<bool> sent(static_cast<size_t>(links), false);
    for (const auto &c : certs) {
        if (c.get() == cert || X509_cmp(c.get(), cert) == 0)
            continue;
        int i = 1;
        while (i < links && X509_cmp(c.get(), sk_X509_value(chain.get(), i)) != 0)
            ++i;
        if (i == links) {
            dbglog(LOGGIT_ERR, "Received certificate comes with a certificate outside its chain: %s\n",
                   subject_text(c.get()).c_str());
            return false;
        }
        sent[static_cast<size_t>(i)] = true;
    }
    std::vector<X509 *> cert_list = {cert};
    for (int i = 1; i < links; ++i)
        if (sent[static_cast<size_t>(i)])
            cert_list.push_back(sk_X509_value(chain.get(), i));
    std::vector<X509 *> ca_list;
    for (const auto &ca : cas)
        ca_list.push_back(ca.get());
    out.cert_pem = pem_text(cert_list);
    out.ca_pem = pem_text(ca_list);
    return !out.cert_pem.empty() && !out.ca_pem.empty();
}

// libcurl handle and header list, released together.
struct CurlHandle {
    CURL *curl = curl_easy_init();
    curl_slist *headers = nullptr;
    ~CurlHandle() {
        curl_slist_free_all(headers);
        if (curl)
            curl_easy_cleanup(curl);
    }
};

struct Reply {
    std::string body;
    bool too_big = false;
};

size_t collect(char *data, size_t size, size_t n, void *user) {
    auto *r = static_cast<Reply *>(user);
    size_t len = size * n;
    if (r->body.size() + len > kReplyMax) {
        r->too_big = true;
        return 0;
    }
    r->body.append(data, len);
    return len;
}

int trace(CURL *, curl_infotype type, char *data, size_t size, void *) {
    if (type == CURLINFO_TEXT && dbg_level >= LOGGIT_INFO) {
        std::string text(data, size);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        dbglog(LOGGIT_INFO, "== Info: %s\n", text.c_str());
    }
    return 0;
}

// Posts body to url. True with the reply on a 2xx answer; otherwise logs the failure.
bool post(const Settings &settings, const std::string &url, const std::string &body, const char *content_type,
          Reply &reply) {
    CurlHandle h;
    if (!h.curl) {
        dbglog(LOGGIT_ERR, "curl_easy_perform() failed: %s\n", "no handle");
        return false;
    }
    if (content_type)
        h.headers = curl_slist_append(nullptr, content_type);
    CURL *c = h.curl;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (h.headers)
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.ca_bundle.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_bundle.c_str());
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, settings.http_timeout_s);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, trace);
    curl_easy_setopt(c, CURLOPT_VERBOSE, dbg_level >= LOGGIT_INFO ? 1L : 0L);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        dbglog(LOGGIT_ERR, "curl_easy_perform() failed: %s\n",
               reply.too_big ? "reply too large" : curl_easy_strerror(rc));
        return false;
    }
    return true;
}

std::string escape(const std::string &text) {
    char *e = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    std::string out = e ? e : "";
    if (e) {
        OPENSSL_cleanse(e, strlen(e));
        curl_free(e);
    }
    return out;
}

bool write_request_config(const Context &ctx, const std::string &path) {
    dbglog(LOGGIT_INFO, "creating %s\n", path.c_str());
    std::string dir = certs_dir(ctx);
    make_dirs(ctx.data + "/misc");
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        dbglog(LOGGIT_ERR, "Unable to create directory\n");
        return false;
    }
    chmod(dir.c_str(), 0700);
    std::string text = kRequestTemplate;
    text += "L = " + ctx.settings.locality + "\nC = US\nST = CA\n";
    text += "CN = " + ctx.device_id + "\n";
    text += "[ext]\n";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        dbglog(LOGGIT_ERR, "Unable to create config to generate CSR\n");
        return false;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!ok)
        dbglog(LOGGIT_ERR, "writing failed\n");
    return ok;
}

// Fills in what the command line left out: the credential file's values replace the given ones.
bool credentials(const Context &ctx, Credentials &out) {
    out = ctx.given;
    if (!out.apikey.empty() && !out.secret.empty() && !out.domain.empty()) {
        dbglog(LOGGIT_INFO, "Server credential found\n");
        return true;
    }
    if (read_credential_file(ctx, out) != 0)
        dbglog(LOGGIT_ERR, "Unable to get server credential\n");
    if (out.apikey.empty() || out.secret.empty() || out.domain.empty()) {
        dbglog(LOGGIT_ERR, "Invalid apikey, secretkey or domain is/are invalid\n");
        return false;
    }
    return true;
}

bool get_token(const Context &ctx, const Credentials &creds, Secret &token) {
    Secret body;
    body.value = "grant_type=password&api_key=" + escape(creds.apikey.value) + "&secret=" + escape(creds.secret.value);
    Reply reply;
    bool ok = post(ctx.settings, creds.domain + "/oauth/token", body.value, nullptr, reply);
    long long expires = 0, created = 0;
    ok = ok && parse_token_reply(reply.body, token, expires, created) == 0;
    OPENSSL_cleanse(reply.body.data(), reply.body.size());
    if (ok) {
        dbglog(LOGGIT_INFO, "expires in: %lld seconds\n", expires);
        dbglog(LOGGIT_INFO, "Created at: %lld\n", created);
    }
    return ok;
}

void pause_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

} // namespace

int parse_token_reply(std::string_view body, Secret &token, long long &expires, long long &created) {
    json_ptr doc = parse_document(body);
    if (!doc || !json_object_is_type(doc.get(), json_type_object)) {
        dbglog(LOGGIT_ERR, "Invalid Response\n");
        return -1;
    }
    const char *t = string_member(doc.get(), "access_token");
    if (!t || !*t) {
        dbglog(LOGGIT_ERR, "No 'access_token' found in received response\n");
        return -1;
    }
    token.value = t;
    json_object *v = nullptr;
    expires = json_object_object_get_ex(doc.get(), "expires_in", &v) ? json_object_get_int64(v) : 0;
    created = json_object_object_get_ex(doc.get(), "created_at", &v) ? json_object_get_int64(v) : 0;
    // The parsed copy of the token is wiped with the document's strings.
    json_object *tv = nullptr;
    if (json_object_object_get_ex(doc.get(), "access_token", &tv)) {
        char *p = const_cast<char *>(json_object_get_string(tv));
        OPENSSL_cleanse(p, strlen(p));
    }
    return 0;
}

int process_sign_reply(const Context &ctx, std::string_view body) {
    json_ptr doc = parse_document(body);
    const char *cert = string_member(doc.get(), "cert");
    const char *ca = string_member(doc.get(), "ca");
    const char *url = string_member(doc.get(), "serverurl");
    if (!cert) {
        dbglog(LOGGIT_ERR, "No Certs Found in JSON");
        return -1;
    }
    if (!ca) {
        dbglog(LOGGIT_ERR, "No CA Found in JSON");
        return -1;
    }
    if (!url) {
        dbglog(LOGGIT_ERR, "No serverurl Found in JSON");
        return -1;
    }
    // The URL is written as one line of url_triggered and as a configuration value.
    std::string serverurl = url;
    if (serverurl.empty() || serverurl.find_first_of(std::string("\r\n\0", 3)) != std::string::npos ||
        strlen(url) != static_cast<size_t>(json_object_get_string_len(json_object_object_get(doc.get(), "serverurl")))) {
        dbglog(LOGGIT_ERR, "Invalid serverurl in JSON\n");
        return -1;
    }
    const std::string dir = certs_dir(ctx);
    std::vector<x509_ptr> certs, cas;
    if (!decode_certs(cert, certs) || !decode_certs(ca, cas)) {
        dbglog(LOGGIT_ERR, "Could not convert received certificate\n");
        return -1;
    }
    Checked checked;
    if (!check_certs(certs, cas, dir + "/server_key_file.pem", checked))
        return -1;
    // Written under temporary names first, so that a reply is stored whole or not at all.
    const std::string names[3] = {dir + "/server_cert_file.pem", dir + "/server_ca_file.pem",
                                  dir + "/signature_ca_file.pem"};
    const std::string *texts[3] = {&checked.cert_pem, &checked.ca_pem, &checked.ca_pem};
    bool stored = true;
    for (int i = 0; i < 3 && stored; ++i)
        stored = write_file_atomic(names[i] + ".tmp", *texts[i], 0644);
    for (int i = 0; i < 3 && stored; ++i)
        stored = rename((names[i] + ".tmp").c_str(), names[i].c_str()) == 0;
    for (const std::string &n : names)
        unlink((n + ".tmp").c_str());
    if (!stored) {
        dbglog(LOGGIT_ERR, "Could not convert received certificate\n");
        return -1;
    }
    const std::string data_cfg = ctx.data + "/etc/eolkeeper.json";
    if (update_bootcfg(ctx.home + "/etc/eolkeeper.json", data_cfg, "vehicle_status", "sn", ctx.device_id) != 0)
        return -1;
    std::string sid = ctx.device_id.substr(0, kSidMax);
    if (!write_file_atomic(dir + "/cert_triggered", "Cert Provisioned Date: " + now_text() + "\nSID:" + sid + "\n",
                           0644)) {
        dbglog(LOGGIT_ERR, "Could not create SID file\n");
        return -1;
    }
    if (update_bootcfg(data_cfg, data_cfg, "dm_tree", "production_url", serverurl) != 0)
        return -1;
    if (!write_file_atomic(dir + "/url_triggered", "URL Provisioned Date: " + now_text() + "\nURL:" + serverurl + "\n",
                           0644)) {
        dbglog(LOGGIT_ERR, "Could not create URL file\n");
        return -1;
    }
    return 0;
}

int provision_once(Context &ctx) {
    struct addrinfo *res = nullptr;
    struct addrinfo hints = {};
    hints.ai_flags = AI_CANONNAME;
    if (getaddrinfo(ctx.settings.check_host.c_str(), nullptr, &hints, &res) != 0 || !res) {
        dbglog(LOGGIT_ERR, "No Internet Connection\n");
        return -1;
    }
    dbglog(LOGGIT_INFO, "%s connected\n", res->ai_canonname ? res->ai_canonname : ctx.settings.check_host.c_str());
    freeaddrinfo(res);
    dbglog(LOGGIT_INFO, "Sending meta Request...\n");

    const std::string dir = certs_dir(ctx);
    const std::string conf = dir + "/csr.conf", req = dir + "/csr.req", key = dir + "/server_key_file.pem";
    bool ok = write_request_config(ctx, conf);
    if (ok && openssl_generate_private_key(key.c_str(), 2048) != 0) {
        dbglog(LOGGIT_ERR, "Private key generate failed\n");
        ok = false;
    }
    if (ok && openssl_generate_cert_signing_request(key.c_str(), req.c_str(), conf.c_str(), 0, 0) != 0) {
        dbglog(LOGGIT_ERR, "Failed to create Certificate Sigining Request\n");
        ok = false;
    }
    char *b64 = nullptr;
    if (ok && openssl_base64_encode_from_file_to_buffer(req.c_str(), &b64) != 0) {
        dbglog(LOGGIT_ERR, "Failed to encode Certificate Sigining Request in b64\n");
        ok = false;
    }
    std::string csr = b64 ? b64 : "";
    free(b64);

    Credentials creds;
    Secret token;
    if (ok && !(credentials(ctx, creds) && get_token(ctx, creds, token))) {
        dbglog(LOGGIT_ERR, "Could not get the token form the server\n");
        ok = false;
    }
    if (ok) {
        Secret url;
        url.value = creds.domain + "/api/v2/devices/sign_csr?access_token=" + escape(token.value) +
                    "&mac=" + escape(ctx.device_id);
        Reply reply;
        ok = post(ctx.settings, url.value, "{\"csr\" : \"" + csr + "\"}", "Content-Type: application/json", reply);
        if (ok && process_sign_reply(ctx, reply.body) != 0) {
            dbglog(LOGGIT_ERR, "curl_easy_perform() failed: %s\n", "reply not processed");
            dbglog(LOGGIT_ERR, "%s\n", reply.body.c_str());
            ok = false;
        }
    }
    unlink(req.c_str());
    unlink(conf.c_str());
    if (!ok) {
        dbglog(LOGGIT_ERR, "CSR Generation failed\n");
        dbglog(LOGGIT_ERR, "Unable to get server certs and URL\n");
        return -1;
    }
    return 0;
}

int run(Context &ctx, const std::string &iface, bool from_hostname, bool upper) {
    ctx.device_id = device_id(iface, from_hostname, upper);
    if (ctx.device_id.empty()) {
        dbglog(LOGGIT_ERR, "Invalid VIN\n");
        return 255;
    }
    if (!is_provisioned(ctx)) {
        while (provision_once(ctx) != 0)
            pause_ms(ctx.settings.retry_pause_ms);
    }
    pull_trigger(ctx.data, ctx.settings.trigger_wait_s);
    return 0;
}

} // namespace enroller
