// cloudsvc: the cloud provisioning service stand-in (see docs/enroller.md). HTTPS on loopback;
// POST /oauth/token hands out access tokens for the configured key and secret, POST
// /api/v2/devices/sign_csr signs a device's request with a test CA. Every request is appended to a
// log file; a knob file, read at every request, makes answers fail on purpose.
#include <httplib.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <json-c/json.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

// Printed on stdout for -h or --help, and on stderr after a message for an unknown option, an
// option without a value, or a missing required option. Each reply name picks a Shape in
// shape_for, a branch in answer, or the dates in issue.
const char kUsage[] = "usage: cloudsvc --cert SERVER.pem --key SERVER.key --ca-cert CA.pem --ca-key CA.key\n"
                      "                --credentials FILE --serverurl URL [--address IP] [--port N]\n"
                      "                [--log FILE] [--knobs FILE] [--port-file FILE]\n"
                      "                [--inter-cert INTER.pem --inter-key INTER.key]\n"
                      "                [--inter2-cert INTER2.pem --inter2-key INTER2.key]\n"
                      "credentials FILE: lines APIKEY=... and SECRET=...\n"
                      "knobs FILE (JSON, read per request): {\"token\"|\"sign\": {\"reply\": \"nonjson\"|\"status500\"|\n"
                      "  \"badb64\"|\"huge\"|\"truncated\"|\"missing\"|\"foreigncert\"|\"foreignca\"|\"chain\"|\"expired\"|\n"
                      "  \"notyet\"|\"extras\"|\"intercert\"|\"interboth\"|\"deep\"|\"deepswapped\"|\"text\"|\n"
                      "  \"staleinter\"|\"staleca\", \"member\": NAME, \"delay_ms\": N}}\n"
                      "  foreigncert: the service's own certificate (another key) in place of the unit's;\n"
                      "  foreignca: the service's own certificate (not the issuer) in place of the CA;\n"
                      "  chain: signed by the intermediate CA, ca holds the CA and then the intermediate;\n"
                      "  expired, notyet: a certificate that ended a day ago, that begins tomorrow;\n"
                      "  extras: text and the service's own certificate after the unit's, text after the CA;\n"
                      "  intercert: signed by the intermediate, cert holds it after the unit's, ca the CA;\n"
                      "  interboth: as intercert, ca holds the CA and then the intermediate;\n"
                      "  deep: signed by the second intermediate, cert holds it and then the first, ca the CA;\n"
                      "  deepswapped: as deep, cert holds the first intermediate before the second;\n"
                      "  text: as intercert with text before, between and after, and text after the CA;\n"
                      "  staleinter: signed by the intermediate's key, cert holds a copy of the intermediate\n"
                      "    whose period ended a day ago; staleca: that copy after the CA in ca\n";

// A port of 0 makes main bind any free port on address. The inter and inter2 fields stay empty
// unless given, and reply names that need them then fail with 400.
struct Config {
    std::string cert, key, ca_cert, ca_key, credentials, serverurl, address = "127.0.0.1", log, knobs, port_file;
    std::string inter_cert, inter_key, inter2_cert, inter2_key;
    int port = 0;
};

// Reads the whole file as bytes. The runtime_error it throws reaches main's catch and makes the
// program exit with 1.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Deleter for json_ptr, so that each json-c object built here drops its reference when the pointer
// goes out of scope, including on early returns.
struct json_put {
    void operator()(json_object *o) const noexcept { json_object_put(o); }
};
using json_ptr = std::unique_ptr<json_object, json_put>;

// EVP_EncodeBlock writes 4 characters per 3 input bytes, padded, plus a terminating NUL, with no
// line breaks. For 4 bytes the buffer is 4*((4+2)/3)+1 = 9, n comes back as 8, and the resize
// drops the NUL.
std::string b64(const std::string &bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Accepts only non-empty text whose length is a multiple of 4. EVP_DecodeBlock counts the padding
// as decoded zero bytes, so "QQ==" gives n = 3 and pad = 2, which leaves 1 byte. A negative n
// means characters outside the alphabet.
bool unb64(const std::string &text, std::string &out) {
    if (text.empty() || text.size() % 4)
        return false;
    out.assign(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return false;
    // text holds at least 4 characters here, so text.size() - 2 is a valid index.
    size_t pad = (text.back() == '=') + (text[text.size() - 2] == '=');
    out.resize(static_cast<size_t>(n) - pad);
    return true;
}

// A knob of one endpoint, from the knob file as it is now.
struct Knob {
    std::string reply, member;
    long delay_ms = 0;
};

// A missing knob path, a file that does not parse, or no entry for this endpoint all give a
// default Knob: empty reply and no delay, which produces a normal answer. The file is read again
// on each call, so a test can change it between requests.
Knob knob_for(const std::string &file, const char *endpoint) {
    Knob k;
    if (file.empty())
        return k;
    json_ptr root(json_object_from_file(file.c_str()));
    json_object *e = nullptr, *v = nullptr;
    if (!root || !json_object_object_get_ex(root.get(), endpoint, &e))
        return k;
    if (json_object_object_get_ex(e, "reply", &v))
        k.reply = json_object_get_string(v);
    if (json_object_object_get_ex(e, "member", &v))
        k.member = json_object_get_string(v);
    if (json_object_object_get_ex(e, "delay_ms", &v))
        k.delay_ms = json_object_get_int64(v);
    return k;
}

class Service {
public:
    // A credentials line that starts with APIKEY= or SECRET= sets that value, later lines override
    // earlier ones, and any other line is ignored. The CA files are loaded up front, so an
    // unreadable or unparsable one throws before the server starts. The stale copy needs both the
    // intermediate and the signer, so it exists only when --inter-cert is given.
    explicit Service(const Config &cfg) : cfg_(cfg) {
        std::istringstream lines(read_file(cfg.credentials));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("APIKEY=", 0) == 0)
                apikey_ = line.substr(7);
            else if (line.rfind("SECRET=", 0) == 0)
                secret_ = line.substr(7);
        }
        own_pem_ = read_file(cfg.cert);
        signer_ = load_ca(cfg.ca_cert, cfg.ca_key);
        if (!cfg.inter_cert.empty()) {
            inter_ = load_ca(cfg.inter_cert, cfg.inter_key);
            stale_inter_ = stale_copy(inter_, signer_);
        }
        if (!cfg.inter2_cert.empty())
            inter2_ = load_ca(cfg.inter2_cert, cfg.inter2_key);
    }

    // The JSON line is built outside the lock. Only the file append is serialised, so lines from
    // concurrent handler threads never interleave. query is the raw text after '?', not decoded,
    // and body keeps its exact length.
    void record(const httplib::Request &req) {
        size_t q = req.target.find('?');
        json_ptr o(json_object_new_object());
        json_object_object_add(o.get(), "method", json_object_new_string(req.method.c_str()));
        json_object_object_add(o.get(), "path", json_object_new_string(req.path.c_str()));
        json_object_object_add(
            o.get(), "query",
            json_object_new_string(q == std::string::npos ? "" : req.target.substr(q + 1).c_str()));
        json_object_object_add(o.get(), "content_type",
                               json_object_new_string(req.get_header_value("Content-Type").c_str()));
        json_object_object_add(o.get(), "body",
                               json_object_new_string_len(req.body.data(), static_cast<int>(req.body.size())));
        std::lock_guard<std::mutex> lock(mutex_);
        if (cfg_.log.empty())
            return;
        std::ofstream out(cfg_.log, std::ios::app);
        out << json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN) << '\n';
    }

    const std::string &knobs() const { return cfg_.knobs; }

    // The delay comes before any check, so refused requests wait as well. The form body is split
    // on '&', and each value is URL-decoded with '+' read as a space. A part without '=' gets an
    // empty value.
    void token(const httplib::Request &req, httplib::Response &res, const Knob &k) {
        delay(k);
        std::string grant, key, secret;
        for (const auto &part : split(req.body, '&')) {
            size_t eq = part.find('=');
            std::string name = part.substr(0, eq);
            std::string value = eq == std::string::npos ? "" : httplib::detail::decode_url(part.substr(eq + 1), true);
            if (name == "grant_type")
                grant = value;
            else if (name == "api_key")
                key = value;
            else if (name == "secret")
                secret = value;
        }
        // An empty configured API key refuses every request, even one that sends an empty api_key.
        if (grant != "password" || key != apikey_ || secret != secret_ || apikey_.empty()) {
            res.status = 401;
            res.set_content("{\"error\":\"invalid_grant\"}", "application/json");
            return;
        }
        // 16 random bytes become a 32-character lowercase hex token. hex has room for two digits
        // and the NUL that snprintf writes.
        unsigned char raw[16];
        RAND_bytes(raw, sizeof raw);
        std::string tok;
        char hex[3];
        for (unsigned char c : raw) {
            snprintf(hex, sizeof hex, "%02x", c);
            tok += hex;
        }
        {
            // tokens_ only grows, so a token handed out here is accepted by sign until the process
            // ends, whatever expires_in says.
            std::lock_guard<std::mutex> lock(mutex_);
            tokens_.insert(tok);
        }
        json_ptr o(json_object_new_object());
        // With reply "missing" and member "access_token", the token is still stored but left out
        // of the answer.
        if (!(k.reply == "missing" && k.member == "access_token"))
            json_object_object_add(o.get(), "access_token", json_object_new_string(tok.c_str()));
        json_object_object_add(o.get(), "expires_in", json_object_new_int64(7200));
        json_object_object_add(o.get(), "created_at", json_object_new_int64(time(nullptr)));
        answer(res, k, json_object_to_json_string(o.get()));
    }

    // The token and mac come from request parameters, and the CSR is base64 PEM text under "csr"
    // in a JSON body. An unknown token gets 401 before the body is looked at.
    void sign(const httplib::Request &req, httplib::Response &res, const Knob &k) {
        delay(k);
        std::string tok = req.get_param_value("access_token"), mac = req.get_param_value("mac");
        bool known;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            known = tokens_.count(tok) > 0;
        }
        if (!known) {
            res.status = 401;
            res.set_content("{\"error\":\"invalid_token\"}", "application/json");
            return;
        }
        json_ptr body(json_tokener_parse(req.body.c_str()));
        json_object *csr = nullptr;
        std::string pem, cert, cert_text, ca_text;
        const Shape &shape = shape_for(k.reply);
        // Any failing step gives the same 400: no JSON, no "csr", bad base64, a request that issue
        // refuses, or a shape naming an intermediate that was not configured. For example, "chain"
        // without --inter-cert fails in issue, because ca_of returns null.
        if (!body || !json_object_object_get_ex(body.get(), "csr", &csr) || !unb64(json_object_get_string(csr), pem) ||
            !issue(pem, mac, k.reply, shape.issuer, cert) || !compose(shape.cert, cert, cert_text) ||
            !compose(shape.ca, cert, ca_text)) {
            res.status = 400;
            res.set_content("{\"error\":\"invalid_csr\"}", "application/json");
            return;
        }
        json_ptr o(json_object_new_object());
        const auto add = [&](const char *name, const std::string &value) {
            if (!(k.reply == "missing" && k.member == name))
                json_object_object_add(o.get(), name, json_object_new_string(value.c_str()));
        };
        // Only cert is spoiled by "badb64"; ca is still valid base64.
        add("cert", k.reply == "badb64" ? "!!not*base64!!" : b64(cert_text));
        add("ca", b64(ca_text));
        add("serverurl", cfg_.serverurl);
        answer(res, k, json_object_to_json_string(o.get()));
    }

private:
    // A CA that signs: its certificate (also as PEM text) and key.
    struct Ca {
        // The PEM text is kept beside the parsed certificate, so compose can copy it into replies
        // unchanged. The shared pointers let stale_copy share the intermediate's key.
        std::string pem;
        std::shared_ptr<X509> cert;
        std::shared_ptr<EVP_PKEY> key;
    };

    // The pieces the sign reply's cert and ca are made of, and the CA that signs the unit's certificate.
    enum class Piece { Unit, Own, Signer, Inter, Inter2, StaleInter, Text };
    struct Shape {
        const char *reply;
        Piece issuer;
        std::vector<Piece> cert, ca;
    };

    // Linear lookup by reply name. Names without their own row, such as "nonjson", "expired" or
    // the empty reply, get the first row: the unit's certificate signed by the signer, with the
    // signer as ca. "expired" and "notyet" differ only in the dates that issue sets.
    static const Shape &shape_for(const std::string &reply) {
        using P = Piece;
        static const Shape shapes[] = {
            {"", P::Signer, {P::Unit}, {P::Signer}}, // every other reply
            {"foreigncert", P::Signer, {P::Own}, {P::Signer}},
            {"foreignca", P::Signer, {P::Unit}, {P::Own}},
            {"chain", P::Inter, {P::Unit}, {P::Signer, P::Inter}},
            {"extras", P::Signer, {P::Unit, P::Text, P::Own}, {P::Signer, P::Text}},
            {"intercert", P::Inter, {P::Unit, P::Inter}, {P::Signer}},
            {"interboth", P::Inter, {P::Unit, P::Inter}, {P::Signer, P::Inter}},
            {"deep", P::Inter2, {P::Unit, P::Inter2, P::Inter}, {P::Signer}},
            {"deepswapped", P::Inter2, {P::Unit, P::Inter, P::Inter2}, {P::Signer}},
            {"text", P::Inter, {P::Text, P::Unit, P::Text, P::Inter, P::Text}, {P::Signer, P::Text}},
            {"staleinter", P::Inter, {P::Unit, P::StaleInter}, {P::Signer}},
            {"staleca", P::Inter, {P::Unit}, {P::Signer, P::StaleInter}},
        };
        for (const Shape &s : shapes)
            if (reply == s.reply)
                return s;
        return shapes[0];
    }

    // The CA that a piece names; null when it was not configured.
    const Ca *ca_of(Piece p) const {
        const Ca *ca = nullptr;
        switch (p) {
        case Piece::Signer: ca = &signer_; break;
        case Piece::Inter: ca = &inter_; break;
        case Piece::Inter2: ca = &inter2_; break;
        case Piece::StaleInter: ca = &stale_inter_; break;
        default: break;
        }
        // A Ca that was never loaded has a null cert, so unconfigured intermediates also come back
        // null, as do Unit, Own and Text, which compose handles before it calls this.
        return ca && ca->cert ? ca : nullptr;
    }

    // The text of the pieces one after the other; false when one names a CA that is not configured.
    bool compose(const std::vector<Piece> &pieces, const std::string &unit, std::string &out) const {
        out.clear();
        for (Piece p : pieces) {
            if (p == Piece::Unit)
                out += unit;
            else if (p == Piece::Own)
                out += own_pem_;
            else if (p == Piece::Text)
                out += "text outside the certificates\n";
            else if (const Ca *ca = ca_of(p))
                out += ca->pem;
            else
                return false;
        }
        return true;
    }

    // Empty text gives no parts, and a trailing separator adds no empty last part.
    static std::vector<std::string> split(const std::string &text, char sep) {
        std::vector<std::string> out;
        std::istringstream in(text);
        std::string part;
        while (std::getline(in, part, sep))
            out.push_back(part);
        return out;
    }

    // Zero or negative delays are ignored.
    static void delay(const Knob &k) {
        if (k.delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(k.delay_ms));
    }

    // "nonjson" and "huge" keep the default status. "status500" still sends the real JSON with the
    // error status. "huge" puts 8 MiB of spaces before the JSON, which is still valid JSON text
    // but far larger than usual.
    static void answer(httplib::Response &res, const Knob &k, const std::string &json) {
        if (k.reply == "nonjson") {
            res.set_content("<html>service unavailable</html>", "text/html");
        } else if (k.reply == "status500") {
            res.status = 500;
            res.set_content(json, "application/json");
        } else if (k.reply == "truncated") {
            // Announces the whole length, sends half and closes the connection.
            auto body = std::make_shared<std::string>(json);
            // The provider is given the full size but writes only the first half, once, at offset
            // 0. Returning false ends the transfer, so a 100-byte answer announces 100 bytes and
            // sends 50.
            res.set_content_provider(body->size(), "application/json",
                                     [body](size_t offset, size_t, httplib::DataSink &sink) {
                                         if (offset == 0)
                                             sink.write(body->data(), body->size() / 2);
                                         return false;
                                     });
        } else if (k.reply == "huge") {
            res.set_content(std::string(8 * 1024 * 1024, ' ') + json, "application/json");
        } else {
            res.set_content(json, "application/json");
        }
    }

    // Only the first certificate in the PEM file is parsed, but the whole text is kept in pem for
    // replies. The key BIO reads from key, which outlives it within this function.
    static Ca load_ca(const std::string &cert_file, const std::string &key_file) {
        Ca ca;
        ca.pem = read_file(cert_file);
        std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(ca.pem.data(), static_cast<int>(ca.pem.size())),
                                                     BIO_free);
        ca.cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), X509_free);
        std::string key = read_file(key_file);
        std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())),
                                                     BIO_free);
        ca.key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
        if (!ca.cert || !ca.key)
            throw std::runtime_error("cannot load the signing CA " + cert_file);
        return ca;
    }

    // BIO_get_mem_data points into the BIO's own buffer, so the text is copied into the string
    // before mem is freed at return.
    static std::string pem_of(X509 *x) {
        std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_X509(mem.get(), x);
        char *data = nullptr;
        long n = BIO_get_mem_data(mem.get(), &data);
        return std::string(data, static_cast<size_t>(n));
    }

    // The context gives the extension its issuer and subject certificates. If the value cannot be
    // turned into an extension, it is left out without an error.
    static void add_ext(X509 *x, X509 *issuer, int nid, const char *value) {
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (ext) {
            X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        }
    }

    // The intermediate CA as issued again by its issuer for a period that ended a day ago: its name
    // and key, so that it still issues what the intermediate signs.
    static Ca stale_copy(const Ca &inter, const Ca &issuer) {
        // Fixed serial 399, valid from ten days ago until one day ago. It has the intermediate's
        // subject and public key, so a certificate signed with the intermediate's key matches it
        // by name and key while it is out of date. A signing failure throws from the constructor
        // and ends the program with 1.
        std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
        X509_set_version(x.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 399);
        X509_set_issuer_name(x.get(), X509_get_subject_name(issuer.cert.get()));
        X509_set_subject_name(x.get(), X509_get_subject_name(inter.cert.get()));
        constexpr long day = 24 * 3600;
        X509_gmtime_adj(X509_getm_notBefore(x.get()), -10 * day);
        X509_gmtime_adj(X509_getm_notAfter(x.get()), -day);
        X509_set_pubkey(x.get(), X509_get0_pubkey(inter.cert.get()));
        add_ext(x.get(), issuer.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
        add_ext(x.get(), issuer.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
        if (X509_sign(x.get(), issuer.key.get(), EVP_sha256()) <= 0)
            throw std::runtime_error("cannot make the stale intermediate");
        Ca ca;
        ca.pem = pem_of(x.get());
        ca.cert.reset(x.release(), X509_free);
        ca.key = inter.key;
        return ca;
    }

    // Checks the request's own signature and that its common name is the device's MAC, then signs it
    // with the CA by (for other dates for "expired" and "notyet").
    bool issue(const std::string &pem, const std::string &mac, const std::string &reply, Piece by, std::string &out) {
        // Only the first CSR in the PEM text is read, and anything that does not parse is refused.
        std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                     BIO_free);
        std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(
            PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr), X509_REQ_free);
        if (!req)
            return false;
        EVP_PKEY *pub = X509_REQ_get0_pubkey(req.get());
        // The request must verify with its own public key, which proves the sender holds the
        // matching private key.
        if (!pub || X509_REQ_verify(req.get(), pub) != 1)
            return false;
        X509_NAME *subject = X509_REQ_get_subject_name(req.get());
        char cn[256] = {};
        // The common name must equal the mac parameter exactly. A missing common name returns a
        // non-positive length and is refused, as is an empty mac, since cn is then non-empty.
        if (X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn) <= 0 || mac != cn)
            return false;
        std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
        std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
        // A random serial of at most 63 bits stays positive and fits in 8 bytes.
        BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
        X509_set_version(x.get(), 2);
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get()));
        const Ca *by_ca = ca_of(by);
        if (!by_ca)
            return false;
        const Ca &ca = *by_ca;
        X509_set_issuer_name(x.get(), X509_get_subject_name(ca.cert.get()));
        X509_set_subject_name(x.get(), subject);
        constexpr long day = 24 * 3600;
        // The offsets are seconds from now. "expired" gives ten days ago to one day ago, "notyet"
        // gives tomorrow to three days from now, and every other reply gives now to three days
        // from now.
        const long from = reply == "expired" ? -10 * day : reply == "notyet" ? day : 0;
        const long until = reply == "expired" ? -day : 3 * day;
        X509_gmtime_adj(X509_getm_notBefore(x.get()), from);
        X509_gmtime_adj(X509_getm_notAfter(x.get()), until);
        X509_set_pubkey(x.get(), pub);
        // Marks the unit's certificate as not a CA, so it cannot sign further certificates in a
        // chain.
        add_ext(x.get(), ca.cert.get(), NID_basic_constraints, "CA:FALSE");
        if (X509_sign(x.get(), ca.key.get(), EVP_sha256()) <= 0)
            return false;
        out = pem_of(x.get());
        return true;
    }

    Config cfg_;
    std::string apikey_, secret_, own_pem_;
    Ca signer_, inter_, inter2_, stale_inter_;
    // Guards tokens_ and the log file, both used from concurrent handler threads.
    std::mutex mutex_;
    std::set<std::string> tokens_;
};

// Writing to a .tmp file and renaming it means a reader polling path sees either no file or the
// whole port number, never a partial write. Nothing is written when no --port-file is given.
void write_port_file(const std::string &path, int port) {
    if (path.empty())
        return;
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp);
        out << port << '\n';
        if (!out)
            throw std::runtime_error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot rename " + tmp);
}

} // namespace

int main(int argc, char **argv) {
    Config cfg;
    // Every option other than -h and --help takes the next argument as its value, so a value is
    // never read as an option.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (i + 1 >= argc) {
            std::cerr << "cloudsvc: " << a << " needs a value\n" << kUsage;
            return 2;
        }
        const std::string v = argv[++i];
        if (a == "--cert") cfg.cert = v;
        else if (a == "--key") cfg.key = v;
        else if (a == "--ca-cert") cfg.ca_cert = v;
        else if (a == "--ca-key") cfg.ca_key = v;
        else if (a == "--credentials") cfg.credentials = v;
        else if (a == "--serverurl") cfg.serverurl = v;
        else if (a == "--address") cfg.address = v;
        else if (a == "--port") cfg.port = std::stoi(v);
        else if (a == "--log") cfg.log = v;
        else if (a == "--knobs") cfg.knobs = v;
        else if (a == "--port-file") cfg.port_file = v;
        else if (a == "--inter-cert") cfg.inter_cert = v;
        else if (a == "--inter-key") cfg.inter_key = v;
        else if (a == "--inter2-cert") cfg.inter2_cert = v;
        else if (a == "--inter2-key") cfg.inter2_key = v;
        else {
            std::cerr << "cloudsvc: unknown option " << a << "\n" << kUsage;
            return 2;
        }
    }
    // Only these six are required. log, knobs and port-file may stay empty, which turns off
    // logging, knobs and the port file respectively.
    if (cfg.cert.empty() || cfg.key.empty() || cfg.ca_cert.empty() || cfg.ca_key.empty() || cfg.credentials.empty() ||
        cfg.serverurl.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    // SIGINT and SIGTERM are blocked before any thread starts, so every thread inherits the mask
    // and both signals reach only the sigwait below, which then shuts the server down in order.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        Service service(cfg);
        // cfg.key is used only here, for the server's TLS key. Certificates are signed with the CA
        // keys loaded by Service.
        httplib::SSLServer http(cfg.cert.c_str(), cfg.key.c_str());
        if (!http.is_valid())
            throw std::runtime_error("cannot load the server certificate");
        http.Post("/oauth/token", [&](const httplib::Request &req, httplib::Response &res) {
            // The knob is read before the request is logged, so a test that sees the request logged
            // may change the knob for the next one.
            Knob k = knob_for(service.knobs(), "token");
            service.record(req);
            service.token(req, res, k);
        });
        http.Post("/api/v2/devices/sign_csr", [&](const httplib::Request &req, httplib::Response &res) {
            Knob k = knob_for(service.knobs(), "sign");
            service.record(req);
            service.sign(req, res, k);
        });
        // With --port, exactly that port is bound, or -1 on failure. With 0, bind_to_any_port
        // returns the port it chose, or a non-positive value if binding failed.
        int port = cfg.port ? (http.bind_to_port(cfg.address.c_str(), cfg.port) ? cfg.port : -1)
                            : http.bind_to_any_port(cfg.address.c_str());
        if (port <= 0)
            throw std::runtime_error("cannot bind " + cfg.address);
        // The socket is already bound, so the port in the port file below is final before any
        // client reads it.
        std::thread server([&http] { http.listen_after_bind(); });
        write_port_file(cfg.port_file, port);
        std::cout << "cloudsvc listening on " << cfg.address << ":" << port << std::endl;
        int sig = 0;
        sigwait(&set, &sig);
        // Stops the listening loop and waits for the server thread, so no handler still refers to
        // service or http when they are destroyed at the end of the try block.
        http.stop();
        server.join();
    } catch (const std::exception &e) {
        std::cerr << "cloudsvc: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
