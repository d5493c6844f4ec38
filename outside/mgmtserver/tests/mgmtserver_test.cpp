/*
 * Tests the management server end to end over real TLS. Each test builds a Server from a Config
 * that points at a throwaway PKI, drives it with libcurl through fetch(), and checks the replies
 * against the server's records, statuses and OMA message log. The PKI is made once per process by
 * the generator named in MAKE_TEST_PKI and reached through pki() and p(). Helpers decode what the
 * server sends: gunzip for compressed answers, and b64, sha, ctr_decrypt, unzip and
 * detached_signature_verifies for campaign packages. Other tests cover the script parsers,
 * byte-range parsing, the raw TLS responder, and the program run as a child process.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <json-c/json.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/sha.h>
#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "mgmtserver/mgmtserver.h"
#include "mgmtserver/rawtls.h"

namespace fs = std::filesystem;
using namespace mgmtserver;

namespace {

// One PKI per test process (cases run as processes of their own, in parallel), removed at exit.
struct TempPki {
    fs::path dir;
    // Only the process that made the directory removes it, even if a forked copy of this process
    // runs the static destructor.
    pid_t owner = ::getpid();
    TempPki() {
        // mkdtemp replaces the six X's with a unique suffix and creates the directory. A failure
        // here or in the generator aborts the whole test process, since nothing can run without
        // certificates.
        char tmpl[] = "/tmp/mgmtserver-pki-XXXXXX";
        const char *made = ::mkdtemp(tmpl);
        if (!made)
            std::abort();
        dir = made;
        // The generator gets the directory as its only argument and is expected to leave there the
        // files the tests name through p().
        const std::string cmd = std::string(MAKE_TEST_PKI) + " " + made;
        if (std::system(cmd.c_str()) != 0)
            std::abort();
    }
    ~TempPki() {
        std::error_code ec;
        if (::getpid() == owner)
            fs::remove_all(dir, ec);
    }
};

// The function-local static makes the PKI on first use, once per process, and removes it when the
// process exits.
const fs::path &pki() {
    static const TempPki made;
    return made.dir;
}

// Full path of a file in the PKI directory, e.g. p("server.key").
std::string p(const char *name) { return (pki() / name).string(); }

// A config with only the server's chain and key set; every other field keeps Config's defaults.
Config base_config() {
    Config c;
    c.cert_chain_file = p("server-chain.pem");
    c.key_file = p("server.key");
    return c;
}

// rc is libcurl's transfer result and status the last HTTP status, 0 when none arrived. headers
// holds the raw header lines of every response, interim ones such as 100 Continue included.
struct Reply {
    CURLcode rc = CURLE_OK;
    long status = 0;
    std::string headers;
    std::string body;
};

struct Request {
    std::string url;
    std::vector<std::string> headers;
    std::string method = "GET";
    std::string body;
    bool stream_body = false; // send without a length (chunked)
    bool decode = true;       // accept and decode every encoding
    bool client_cert = false;
    long timeout_ms = 10000;
};

// libcurl write and header callback: appends size × n bytes and returns that count, since any
// other count makes libcurl abort the transfer.
size_t collect(char *data, size_t size, size_t n, void *out) {
    static_cast<std::string *>(out)->append(data, size * n);
    return size * n;
}

struct Upload {
    const std::string *body;
    size_t off = 0;
};

// libcurl read callback: copies at most size × n bytes from off onward and advances off. Returning
// 0 at the end tells libcurl the body is complete, which the length-less chunked upload relies on.
size_t upload(char *buf, size_t size, size_t n, void *u) {
    auto *up = static_cast<Upload *>(u);
    const size_t k = std::min(size * n, up->body->size() - up->off);
    std::memcpy(buf, up->body->data() + up->off, k);
    up->off += k;
    return k;
}

// Runs one request on a fresh easy handle, so calls never share a connection. A reply is returned
// whatever happens, with rc telling whether the transfer completed.
Reply fetch(const Request &r) {
    Reply out;
    CURL *c = curl_easy_init();
    curl_slist *list = nullptr;
    for (const auto &h : r.headers)
        list = curl_slist_append(list, h.c_str());
    Upload up{&r.body};
    curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
    // Server certificates are checked against the PKI's trust.pem; libcurl copies string options,
    // so the temporary path may go away after the call.
    curl_easy_setopt(c, CURLOPT_CAINFO, p("trust.pem").c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, r.timeout_ms);
    // Keeps libcurl from using signals for its timeouts.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // An empty string makes libcurl offer every encoding it supports and decode the answer. With
    // decode false nothing is offered and the body arrives exactly as sent.
    if (r.decode)
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    if (r.client_cert) {
        curl_easy_setopt(c, CURLOPT_SSLCERT, p("client.pem").c_str());
        curl_easy_setopt(c, CURLOPT_SSLKEY, p("client.key").c_str());
    }
    // Only "POST" changes the request; any other method value goes out as a GET.
    if (r.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, upload);
        curl_easy_setopt(c, CURLOPT_READDATA, &up);
        // A size of -1 leaves the length unknown, so libcurl sends the body chunked; otherwise it
        // sends a Content-Length.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         r.stream_body ? curl_off_t(-1) : static_cast<curl_off_t>(r.body.size()));
    }
    out.rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return out;
}

// The line must be followed by CRLF, so a header with a longer value does not match; the
// comparison is case-sensitive, names included.
bool has_line(const std::string &headers, const std::string &line) {
    return headers.find(line + "\r\n") != std::string::npos;
}

// windowBits 31 (15 plus 16) tells zlib to expect the gzip wrapper. The output is capped at 1 MiB,
// and anything that does not inflate to a complete stream in one call yields "<not gzip>" instead.
std::string gunzip(const std::string &in) {
    z_stream z{};
    inflateInit2(&z, 31);
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : "<not gzip>";
}

// Each test makes at most one server; the unique_ptr destroys it, and with it stops it, when the
// fixture ends.
class MgmtServer : public ::testing::Test {
protected:
    void start(Config c = base_config()) {
        server = std::make_unique<Server>(std::move(c));
        server->start();
    }
    std::unique_ptr<Server> server;
};

} // namespace

TEST_F(MgmtServer, ScriptedAnswersCarryTheirHeadersAndBodyEncodings) {
    start();
    // 5000 bytes in 700-byte chunks make 7 full chunks plus one of 100 (7 × 700 + 100 = 5000).
    const std::string text(5000, 'x');
    server->add_route({.path = "/plain", .status = 299, .headers = {{"x-qm7-sota-feature", "timed-reports, foo"}},
                       .content_type = "application/json", .body = "{\"a\":1}"});
    server->add_route({.path = "/gz", .body = text, .gzip = true});
    server->add_route({.path = "/chunks", .body = text, .chunked = true, .chunk_size = 700});
    server->add_route({.path = "/both", .body = text, .gzip = true, .chunked = true});

    Reply r = fetch({.url = server->url("/plain")});
    EXPECT_EQ(r.status, 299);
    EXPECT_EQ(r.body, "{\"a\":1}");
    EXPECT_TRUE(has_line(r.headers, "x-qm7-sota-feature: timed-reports, foo")) << r.headers;
    EXPECT_TRUE(has_line(r.headers, "Content-Type: application/json")) << r.headers;

    // decode false keeps curl from inflating, so the raw compressed body is checked through
    // gunzip.
    r = fetch({.url = server->url("/gz"), .decode = false});
    EXPECT_TRUE(has_line(r.headers, "Content-Encoding: gzip"));
    EXPECT_EQ(gunzip(r.body), text);
    r = fetch({.url = server->url("/chunks")});
    EXPECT_TRUE(has_line(r.headers, "Transfer-Encoding: chunked"));
    EXPECT_EQ(r.body, text);
    r = fetch({.url = server->url("/both")});
    EXPECT_TRUE(has_line(r.headers, "Transfer-Encoding: chunked"));
    EXPECT_TRUE(has_line(r.headers, "Content-Encoding: gzip"));
    EXPECT_EQ(r.body, text);

    // No route has this path, so no family answers: status 404 with family "none", the fifth
    // record.
    EXPECT_EQ(fetch({.url = server->url("/nothing")}).status, 404);
    const auto rec = server->records();
    ASSERT_EQ(rec.size(), 5u);
    EXPECT_EQ(rec[0].family, "script");
    EXPECT_EQ(rec[4].family, "none");
    EXPECT_EQ(rec[4].status, 404);
}

TEST_F(MgmtServer, SpentAndNewerRoutes) {
    start();
    // remaining 1 lets the route answer once; the second request falls through to 404.
    server->add_route({.path = "/r", .status = 500, .remaining = 1});
    EXPECT_EQ(fetch({.url = server->url("/r")}).status, 500);
    EXPECT_EQ(fetch({.url = server->url("/r")}).status, 404);
    server->add_route({.method = "POST", .path = "/r", .status = 201});
    // Of the two routes that match a POST, the newer "*" route answers, because newer routes come
    // first.
    server->add_route({.method = "*", .path = "/r", .status = 202});
    EXPECT_EQ(fetch({.url = server->url("/r"), .method = "POST"}).status, 202);
    server->clear_routes();
    EXPECT_EQ(fetch({.url = server->url("/r"), .method = "POST"}).status, 404);
}

// On a kept connection an exchange's time starts when its request has arrived: the client's pause
// between an answer and its next request is not the exchange's.
TEST_F(MgmtServer, AKeptConnectionsPauseIsNotCountedAsExchangeTime) {
    start();
    CURL *c = curl_easy_init();
    std::string body;
    curl_easy_setopt(c, CURLOPT_URL, server->url("/nothing-here").c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, p("trust.pem").c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // CURLINFO_NUM_CONNECTS gives the new connections each perform opened, so a total of 1 means
    // the second request reused the first connection.
    long connects = 0, total = 0;
    for (int i = 0; i < 2; ++i) {
        if (i)
            std::this_thread::sleep_for(std::chrono::milliseconds(600)); // the client's own pause
        ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
        curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
        total += connects;
    }
    curl_easy_cleanup(c);
    ASSERT_EQ(total, 1) << "the second request did not reuse the connection";
    // With 600 ms between the requests, timing from the connection's acceptance would give the
    // second record more than 600 ms. The 300 ms bound shows the clock restarted when the second
    // request arrived.
    ASSERT_TRUE(server->wait_records(2, 60000));
    const auto records = server->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_GE(records[1].millis, 0);
    EXPECT_LT(records[1].millis, 300) << "the pause before the request was counted";
}

TEST_F(MgmtServer, RecordsWhatPostsCarry) {
    start();
    server->add_route({.method = "POST", .path = "/post", .status = 204});
    const std::string body = "<SyncML>" + std::string(3000, 'b') + "</SyncML>";
    // A length, "Expect: 100-continue" answered with 100; a gzip body; a body without a length.
    Reply r = fetch({.url = server->url("/post?x=1"), .headers = {"Expect: 100-continue", "content-type: text/plain"},
                     .method = "POST", .body = body});
    EXPECT_EQ(r.status, 204);
    // The interim 100 response shows only in the raw header text, because fetch collects every
    // response's header lines.
    EXPECT_TRUE(r.headers.find("HTTP/1.1 100 Continue") != std::string::npos) << r.headers;
    z_stream z{};
    // windowBits 31 makes deflate write a gzip wrapper. The buffer, body size plus 100 bytes,
    // holds this highly repetitive input in a single Z_FINISH call.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string gz(body.size() + 100, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef *>(gz.data());
    z.avail_out = static_cast<uInt>(gz.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    gz.resize(z.total_out);
    deflateEnd(&z);
    EXPECT_EQ(fetch({.url = server->url("/post"), .headers = {"content-encoding: gzip"}, .method = "POST", .body = gz})
                  .status,
              204);
    EXPECT_EQ(fetch({.url = server->url("/post"), .method = "POST", .body = body, .stream_body = true}).status, 204);

    const auto rec = server->records();
    ASSERT_EQ(rec.size(), 3u);
    EXPECT_EQ(rec[0].query, "x=1");
    EXPECT_EQ(rec[0].header_values("expect"), std::vector<std::string>{"100-continue"});
    EXPECT_EQ(rec[0].header_values("content-type"), std::vector<std::string>{"text/plain"});
    EXPECT_EQ(rec[0].body, body);
    EXPECT_EQ(rec[1].header_values("content-encoding"), std::vector<std::string>{"gzip"});
    EXPECT_EQ(rec[1].body, body) << "the recorded body is the inflated one";
    EXPECT_EQ(rec[2].header_values("transfer-encoding"), std::vector<std::string>{"chunked"});
    EXPECT_EQ(rec[2].body, body);
    // body_length counts the recorded body: "<SyncML>" is 8 bytes, plus 3000, plus "</SyncML>" at
    // 9, giving 3017.
    EXPECT_NE(rec[0].to_json().find("\"body_length\":3017"), std::string::npos) << rec[0].to_json();
}

TEST_F(MgmtServer, FilesWithStrongEtagAndRanges) {
    const fs::path dir = pki() / "files";
    fs::create_directories(dir);
    std::string data;
    // 1000 bytes cycling through a–z, so a slice's first byte reveals its offset, e.g. offset 100
    // holds 'w' (100 mod 26 = 22).
    for (int i = 0; i < 1000; ++i)
        data += static_cast<char>('a' + i % 26);
    std::ofstream(dir / "image.bin", std::ios::binary) << data;
    Config c = base_config();
    c.files_dir = dir.string();
    start(c);

    const Reply whole = fetch({.url = server->url("/files/image.bin")});
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, data);
    const size_t at = whole.headers.find("ETag: \"");
    ASSERT_NE(at, std::string::npos) << whole.headers;
    // Offset 6 skips "ETag: " and keeps both quotes. A size of at least 3 ending in '"' means a
    // quoted value of at least one character.
    const std::string etag = whole.headers.substr(at + 6, whole.headers.find("\r\n", at) - at - 6);
    ASSERT_GE(etag.size(), 3u);
    EXPECT_EQ(etag.back(), '"');

    struct Case {
        std::vector<std::string> headers;
        long status;
        std::string body;
        std::string content_range;
    } cases[] = {
        {{"Range: bytes=100-"}, 206, data.substr(100), "bytes 100-999/1000"},
        {{"Range: bytes=100-", "If-Range: " + etag}, 206, data.substr(100), "bytes 100-999/1000"},
        {{"Range: bytes=10-19", "If-Range: " + etag}, 206, data.substr(10, 10), "bytes 10-19/1000"},
        {{"Range: bytes=100-", "If-Range: \"stale\""}, 200, data, ""},
        {{"Range: bytes=1000-"}, 416, "", "bytes */1000"},
    };
    for (const Case &k : cases) {
        const Reply r = fetch({.url = server->url("/files/image.bin"), .headers = k.headers});
        EXPECT_EQ(r.status, k.status) << k.headers[0];
        EXPECT_EQ(r.body, k.body) << k.headers[0];
        if (k.content_range.empty())
            EXPECT_EQ(r.headers.find("Content-Range"), std::string::npos);
        else
            EXPECT_TRUE(has_line(r.headers, "Content-Range: " + k.content_range)) << r.headers;
    }
    // A parent-directory path, a hidden name, a missing file and the bare directory each answer
    // 404.
    for (const char *bad : {"/files/../server.key", "/files/.hidden", "/files/missing", "/files/"})
        EXPECT_EQ(fetch({.url = server->url(bad)}).status, 404) << bad;
}

// parse_byte_range turns a Range value and a file size into an inclusive first and last byte,
// clamping an end past the file (3-50 of 10 gives 3-9). It refuses a start at or past the size,
// suffix ranges, reversed bounds, other units, several ranges, non-numbers, and a start too large
// for 64 bits.
TEST(MgmtServerRanges, ParsesOneByteRange) {
    using R = std::optional<std::pair<uint64_t, uint64_t>>;
    struct Case {
        const char *value;
        uint64_t size;
        R expect;
    } cases[] = {
        {"bytes=0-", 10, R({0, 9})},     {"bytes=3-5", 10, R({3, 5})},      {"bytes=3-50", 10, R({3, 9})},
        {"bytes=10-", 10, std::nullopt}, {"bytes=-5", 10, std::nullopt},    {"bytes=5-3", 10, std::nullopt},
        {"items=1-2", 10, std::nullopt}, {"bytes=1-2,4-5", 10, std::nullopt}, {"bytes=x-", 10, std::nullopt},
        {"bytes=99999999999999999999-", 10, std::nullopt},
    };
    for (const Case &k : cases)
        EXPECT_EQ(parse_byte_range(k.value, k.size), k.expect) << k.value;
}

// With a client CA set, a request without a certificate fails in the TLS handshake, so curl
// reports an error and no record is made. Only the request with client.pem is recorded, with its
// subject.
TEST_F(MgmtServer, ClientCertificateCheck) {
    Config c = base_config();
    c.client_ca_file = p("ca.pem");
    start(c);
    server->add_route({.path = "/who", .body = "ok"});
    EXPECT_NE(fetch({.url = server->url("/who")}).rc, CURLE_OK);
    const Reply r = fetch({.url = server->url("/who"), .client_cert = true});
    EXPECT_EQ(r.status, 200);
    const auto rec = server->records();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_NE(rec[0].client_subject.find("CN=unit.test"), std::string::npos) << rec[0].client_subject;
}

TEST_F(MgmtServer, LeafOnlyChainFailsVerification) {
    Config c = base_config();
    c.cert_chain_file = p("server-leaf.pem");
    start(c);
    EXPECT_EQ(fetch({.url = server->url("/")}).rc, CURLE_PEER_FAILED_VERIFICATION);
}

// A key that belongs to another certificate and a missing chain file each make the constructor
// throw, with the reason saved by the TLS callback.
TEST(MgmtServerSetup, RefusesUnusableConfigurations) {
    Config c = base_config();
    c.key_file = p("client.key");
    EXPECT_THROW(Server{c}, std::runtime_error);
    c = base_config();
    c.cert_chain_file = p("missing.pem");
    EXPECT_THROW(Server{c}, std::runtime_error);
}

TEST(MgmtServerScript, ParsesScriptsAndNamesWhatIsWrong) {
    // One route using every field; a chunked value of 1 is read as true.
    const auto routes = parse_script(R"({"routes":[{"method":"POST","path":"/a","status":201,
        "headers":[["x-a","1"],["x-b","2"]],"content_type":"application/json","body":"{}","gzip":true,
        "chunked":1,"chunk_size":10,"remaining":2}]})");
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].method, "POST");
    EXPECT_EQ(routes[0].status, 201);
    EXPECT_EQ(routes[0].headers.size(), 2u);
    EXPECT_TRUE(routes[0].gzip);
    EXPECT_TRUE(routes[0].chunked);
    EXPECT_EQ(routes[0].chunk_size, 10u);
    EXPECT_EQ(routes[0].remaining, 2);
    // Inputs the parser must reject: empty text, a non-object, routes that are not an array, a
    // route without a path, a non-numeric status, status 42, and a header pair without a value.
    for (const char *bad : {"", "[]", R"({"routes":{}})", R"({"routes":[{"status":200}]})",
                            R"({"routes":[{"path":"/a","status":"x"}]})", R"({"routes":[{"path":"/a","status":42}]})",
                            R"({"routes":[{"path":"/a","headers":[["only-name"]]}]})"})
        EXPECT_THROW(parse_script(bad), std::runtime_error) << bad;
}

// RawTlsResponder sends back exactly the bytes it is given. Here the folded header line makes curl
// fail, yet the request head is still captured, with headers in the order sent and ending in the
// blank line.
TEST(RawTls, AnswersWithTheGivenBytesAndKeepsTheRequestHead) {
    RawTlsResponder raw(p("server-chain.pem"), p("server.key"));
    raw.set_answer("HTTP/1.1 200 OK\r\n  folded: line\r\nContent-Length: 2\r\n\r\nok");
    raw.start();
    Reply r = fetch({.url = raw.url("/x"), .headers = {"b-second: 2", "a-first: 1"}});
    EXPECT_NE(r.rc, CURLE_OK) << "curl refuses a folded line in HTTP/1.1? " << r.headers;
    ASSERT_TRUE(raw.wait_requests(1, 60000));
    const std::string head = raw.request_heads()[0];
    EXPECT_EQ(head.rfind("GET /x HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_LT(head.find("b-second: 2"), head.find("a-first: 1"));
    EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");

    // Silence: the client gives up on its own time-out (a responder that held on would never end it).
    raw.set_answer("", RawTlsResponder::After::Hold);
    // The responder sends nothing, so only the client's 300 ms timeout ends the request.
    r = fetch({.url = raw.url("/silent"), .timeout_ms = 300});
    EXPECT_EQ(r.rc, CURLE_OPERATION_TIMEDOUT);
    raw.stop();
}

// Runs the built program as a child process, with a script, a files directory, status and record
// files and a port file. The parent waits up to 300 seconds for the port file and then talks to
// the program on 127.0.0.1.
TEST(MgmtServerProgram, ServesAScriptAndStopsOnSigterm) {
    const fs::path dir = pki() / "program";
    fs::create_directories(dir);
    // A campaign's image is named relative to the script.
    fs::create_directories(dir / "files");
    std::ofstream(dir / "img.bin") << "image bytes";
    std::ofstream(dir / "script.json") << R"({"routes":[{"path":"/hello","body":"hello"}],
        "campaign":{"id":"c1","abort":["k"],"packages":[{"name":"pkg","correlator":"k","version":"1.0","image":"img.bin",
                    "encrypt":false}]}})";
    const fs::path port_file = dir / "port";
    const pid_t pid = ::fork();
    // The child replaces itself with the program; _exit(127) runs only if exec fails, and it skips
    // the static destructors, the PKI removal among them.
    if (pid == 0) {
        ::execl(MGMTSERVER_BIN, MGMTSERVER_BIN, "--cert", p("server-chain.pem").c_str(), "--key",
                p("server.key").c_str(), "--script", (dir / "script.json").c_str(), "--files", (dir / "files").c_str(), "--statuses", (dir / "statuses.jsonl").c_str(), "--record",
                (dir / "record.jsonl").c_str(), "--port-file", port_file.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!fs::exists(port_file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(port_file));
    int port = 0;
    std::ifstream(port_file) >> port;
    const Reply r = fetch({.url = "https://127.0.0.1:" + std::to_string(port) + "/hello"});
    EXPECT_EQ(r.body, "hello");
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    // The campaign's image is served under /dl/ as id-name-version.bin, e.g. "c1-pkg-1.0.bin".
    EXPECT_EQ(fetch({.url = base + "/dl/c1-pkg-1.0.bin"}).body, "image bytes");
    // Without a scripted check-in service, check-in answers with the campaign's abort list.
    EXPECT_EQ(fetch({.url = base + "/nodeagent/js/v1/sync/check-in"}).body, R"({"pendingAbort":{"aborted":["k"]}})");
    // Statuses: the same record twice is one status that arrived twice.
    const std::string record = R"({"id":"k","error":null,"updateState":251})";
    EXPECT_EQ(fetch({.url = base + "/nodeagent/js/v1/sync/reports", .method = "POST", .body = "[" + record + "," + record + "]"}).status,
              200);
    std::string status_line;
    std::getline(std::ifstream(dir / "statuses.jsonl"), status_line);
    // The status line is already in the file before shutdown; its code is updateState as text, and
    // times counts both copies of the record.
    EXPECT_EQ(status_line, R"({"kind":"report","correlator":"k","code":"251","message":"","record":)" + record + R"(,"times":2})");
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string line;
    std::getline(std::ifstream(dir / "record.jsonl"), line);
    EXPECT_NE(line.find("\"path\":\"/hello\""), std::string::npos) << line;
}

TEST_F(MgmtServer, OmaTurnsAndTheRecoveryEndpoint) {
    Config c = base_config();
    // Three turns: a session id with a Get command, then a bare 401, then a raw body that isn't
    // XML, with empty features. A fourth message goes past the end of the script.
    c.oma = parse_oma_script(R"({"oma":{"turns":[{"session_id":"s-1","commands":"<Get><CmdID>2</CmdID></Get>"},
        {"status":401},{"raw_body":"not xml","features":""}],"recovery_key":"k3y","recovery_device_id":"unit-1",
        "recovery_commands":"<Replace><CmdID>2</CmdID></Replace>"}})");
    ASSERT_TRUE(c.oma);
    start(std::move(c));
    const std::string msg = "<SyncML><SyncHdr><SessionID>a1</SessionID><MsgID>0</MsgID><Source><LocURI>unit-1</LocURI>"
                            "</Source></SyncHdr><SyncBody><Alert><CmdID>1</CmdID><Data>1201</Data></Alert><Final/>";
    Reply r = fetch({.url = server->url("/dm/"), .method = "POST", .body = msg}); // leniently read: not closed
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has_line(r.headers, "x-qm7-sota-feature: escaped-node-path,latest-inst")) << r.headers;
    // The answer carries the script's session id, counts its own MsgID from 1, targets the
    // client's source, and refers back to the client's MsgID 0.
    EXPECT_NE(r.body.find("<SessionID>s-1</SessionID><MsgID>1</MsgID><Target><LocURI>unit-1</LocURI>"), std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("<MsgRef>0</MsgRef>"), std::string::npos);
    EXPECT_NE(r.body.find("<Get><CmdID>2</CmdID></Get><Final/></SyncBody>"), std::string::npos);
    EXPECT_EQ(fetch({.url = server->url("/dm/"), .method = "POST", .body = msg}).status, 401);
    r = fetch({.url = server->url("/dm/"), .method = "POST", .body = msg});
    EXPECT_EQ(r.body, "not xml");
    EXPECT_FALSE(has_line(r.headers, "x-qm7-sota-feature: escaped-node-path,latest-inst"));
    r = fetch({.url = server->url("/dm/"), .method = "POST", .body = msg});
    EXPECT_NE(r.body.find("</Status><Final/>"), std::string::npos) << "after the script: nothing but Final";
    EXPECT_FALSE(has_line(r.headers, "x-qm7-sota-feature: escaped-node-path,latest-inst"))
        << "after the script: the features of its last turn";
    const auto seen = server->oma_messages();
    // All four messages are logged, the ones answered with 401 and with raw text included; the
    // first parsed even though its SyncBody is never closed.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_TRUE(seen[0].parsed);
    EXPECT_EQ(seen[0].session_id, "a1");
    EXPECT_EQ(seen[0].commands, (std::vector<std::string>{"Alert", "Final"}));

    // Codes for now, 30 s ago and 120 s ago: the first two are accepted, and the old one is
    // checked for refusal only when it differs from both. A code for another device id is refused.
    const std::string now = recovery_code("k3y", time(nullptr));
    const std::string before = recovery_code("k3y", time(nullptr) - 30);
    const std::string stale = recovery_code("k3y", time(nullptr) - 120);
    EXPECT_EQ(fetch({.url = server->url("/recovery/unit-1/" + now)}).status, 200);
    EXPECT_EQ(fetch({.url = server->url("/recovery/unit-1/" + before)}).status, 200);
    if (stale != now && stale != before) {
        EXPECT_EQ(fetch({.url = server->url("/recovery/unit-1/" + stale)}).status, 401);
    }
    EXPECT_EQ(fetch({.url = server->url("/recovery/unit-2/" + now)}).status, 401);
    // A POST to the recovery path answers with the script's recovery commands.
    r = fetch({.url = server->url("/recovery/unit-1/" + now), .method = "POST"});
    EXPECT_NE(r.body.find("<Replace><CmdID>2</CmdID></Replace>"), std::string::npos);
    // RFC 6238's SHA-512 vector (T = 59 s: 90693936), cut to six digits.
    EXPECT_EQ(recovery_code("1234567890123456789012345678901234567890123456789012345678901234", 59), "693936");
}

TEST_F(MgmtServer, JsonServicesAnswerWithTheirScriptedFailuresFirst) {
    Config c = base_config();
    // Five services: reports fails twice with 500 before answering, security-token overrides the
    // content type, check-in answers 204, ecu-info sends a body that isn't JSON unchanged, and a
    // plain path service waits 300 ms.
    c.json_services = parse_json_services(R"({"json":[
        {"name":"reports","method":"POST","body":{"pendingAbort":{"aborted":["urn:c:1"]}},"fail":2,"fail_status":500},
        {"name":"security-token","method":"GET","content_type":"text/plain","body":"{\"token\":\"x\"}"},
        {"name":"check-in","status":204},
        {"name":"ecu-info","body":"not json"},
        {"name":"/svc/slow","delay_ms":300}]})");
    start(std::move(c));
    // Cases run in order, so the two failures of reports are used up before its third POST
    // answers. reports accepts only POST, so the GET falls through to 404.
    struct Case {
        std::string path, method;
        long status;
        std::string body, content_type;
    } cases[] = {
        {"/nodeagent/js/v1/sync/reports", "POST", 500, "", ""},
        {"/nodeagent/js/v1/sync/reports", "POST", 500, "", ""},
        {"/nodeagent/js/v1/sync/reports", "POST", 200, R"({"pendingAbort":{"aborted":["urn:c:1"]}})", "application/json"},
        {"/nodeagent/js/v1/sync/reports", "GET", 404, "", ""}, // only POSTs
        {"/nodeagent/js/v1/sync/security-token", "GET", 200, R"({"token":"x"})", "text/plain"},
        {"/nodeagent/js/v1/sync/check-in", "GET", 204, "", ""},
        {"/nodeagent/js/v1/sync/ecu-info", "POST", 200, "not json", "application/json"},
    };
    for (const Case &k : cases) {
        Reply r = fetch({.url = server->url(k.path), .method = k.method, .body = "[]"});
        EXPECT_EQ(r.status, k.status) << k.path << " " << k.method;
        EXPECT_EQ(r.body, k.body) << k.path;
        if (!k.content_type.empty()) {
            EXPECT_TRUE(has_line(r.headers, "Content-Type: " + k.content_type)) << r.headers;
        }
    }
    // A delayed answer: a client that gives up sooner gets nothing.
    EXPECT_EQ(fetch({.url = server->url("/svc/slow"), .timeout_ms = 100}).rc, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(fetch({.url = server->url("/svc/slow")}).status, 200);
    // The last record came from the json family.
    EXPECT_EQ(server->records().back().family, "json");
    // A new script of the same service replaces the old one.
    server->set_json_service({.path = json_service_path("check-in"), .body = R"({"a":1})"});
    EXPECT_EQ(fetch({.url = server->url("/nodeagent/js/v1/sync/check-in")}).body, R"({"a":1})");

    // Service scripts that must be rejected: json not an array, an unknown service name, status 7,
    // a negative failure count, and a delay given as a string.
    for (const char *bad : {R"({"json":{}})", R"({"json":[{"name":"nope"}]})", R"({"json":[{"name":"/x","status":7}]})",
                            R"({"json":[{"name":"/x","fail":-1}]})", R"({"json":[{"name":"/x","delay_ms":"1"}]})"})
        EXPECT_THROW(parse_json_services(bad), std::runtime_error) << bad;
    EXPECT_TRUE(parse_script(R"({"json":[]})").empty()) << "a script of JSON services alone needs no routes";
}

TEST_F(MgmtServer, StatusesFromAlertsAndReportsWithDuplicatesCounted) {
    Config c = base_config();
    c.oma = OmaScript{};
    // reports fails its first POST, with the status the test below expects to be 503.
    c.json_services.push_back({.path = json_service_path("reports"), .method = "POST", .fail = 1});
    // A per-process file, removed before the start so only this run's arrival lines are read.
    const std::string arrivals = testing::TempDir() + "mgmtserver-arrivals-" + std::to_string(getpid());
    std::remove(arrivals.c_str());
    c.arrivals_file = arrivals;
    start(std::move(c));
    // Builds an alert message from unit-1 with the given result code, optional message and
    // correlator.
    const auto alert = [](const std::string &code, const std::string &message, const std::string &correlator) {
        return "<SyncML><SyncHdr><SessionID>1</SessionID><MsgID>1</MsgID><Source><LocURI>unit-1</LocURI></Source>"
               "</SyncHdr><SyncBody><Alert><CmdID>1</CmdID><Data>1226</Data><Item><Data>" + code + "</Data>" +
               (message.empty() ? "" : "<Message>" + message + "</Message>") +
               "<Meta><Type>org.openmobilealliance.dm.firmwareupdate.downloadandupdate</Type></Meta>"
               "<Source><LocURI>unit-1</LocURI></Source></Item><Correlator>" + correlator +
               "</Correlator></Alert><Final/></SyncBody></SyncML>";
    };
    // The same 451 twice, then a 251, then a 451 for another correlator, giving three statuses,
    // the first seen twice.
    for (const std::string &body : {alert("451", "bad", "urn:c:1"), alert("451", "bad", "urn:c:1"), alert("251", "", "urn:c:1"),
                                    alert("451", "bad", "urn:c:2")})
        ASSERT_EQ(fetch({.url = server->url("/dm/"), .method = "POST", .body = body}).status, 200);
    // A record sent again with a new "reported" time is the same status.
    const std::string r1 = R"({"id":"urn:c:1","error":null,"updateState":251,"reported":"T1","sequence":1})";
    const std::string r1_again = R"({"id":"urn:c:1","error":null,"updateState":251,"reported":"T2","sequence":2})";
    const std::string r2 = R"({"id":"urn:c:1","error":"x","updateState":451,"reported":"T1"})";
    // A refused POST counts nothing: its records sent again are no duplicates.
    for (long status : {503L, 200L})
        ASSERT_EQ(fetch({.url = server->url("/nodeagent/js/v1/sync/reports"), .method = "POST", .body = "[" + r1 + "," + r2 + "]"}).status,
                  status);
    ASSERT_EQ(fetch({.url = server->url("/nodeagent/js/v1/sync/reports"), .method = "POST", .body = "[" + r1_again + "]"}).status, 200);

    const auto s = server->statuses();
    // Five statuses: the three alerts, then r1 and r2. r1_again differs only in reported and
    // sequence, so it raises r1's times to 2, and duplicate_statuses is (2 − 1) + (2 − 1) = 2.
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[0].kind, "alert");
    EXPECT_EQ(s[0].code, "451");
    EXPECT_EQ(s[0].message, "bad");
    EXPECT_EQ(s[0].correlator, "urn:c:1");
    EXPECT_EQ(s[0].type, "org.openmobilealliance.dm.firmwareupdate.downloadandupdate");
    EXPECT_EQ(s[0].source, "unit-1");
    EXPECT_EQ(s[0].times, 2);
    EXPECT_EQ(s[1].code, "251");
    EXPECT_EQ(s[2].correlator, "urn:c:2");
    EXPECT_EQ(s[3].kind, "report");
    EXPECT_EQ(s[3].code, "251");
    EXPECT_EQ(s[3].json, r1);
    EXPECT_EQ(s[3].times, 2);
    EXPECT_EQ(s[4].message, "x");
    EXPECT_EQ(server->duplicate_statuses(), 2u);
    EXPECT_EQ(server->oma_messages().at(0).alerts.size(), 1u);

    // Every arrival in order, with the request that carried it and a record's sequence: the two records
    // of one POST share its number, and a record sent again has the key of its first arrival.
    std::ifstream in(arrivals);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::remove(arrivals.c_str());
    // Seven arrivals: four alerts numbered 1 to 4, r1 and r2 sharing request 5 (the refused POST
    // takes no number), and r1_again as request 6. r1_again keeps r1's key, and r2's sequence is
    // empty.
    ASSERT_EQ(lines.size(), 7u);
    // Parses line i and returns one member as text, or "<missing>" when it is absent; json-c
    // renders numbers as text, so a request number 5 reads "5".
    const auto member = [&](size_t i, const char *name) {
        json_object *o = json_tokener_parse(lines[i].c_str()), *v = nullptr;
        std::string text = json_object_object_get_ex(o, name, &v) ? json_object_get_string(v) : "<missing>";
        json_object_put(o);
        return text;
    };
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(member(i, "request"), std::to_string(i + 1)) << lines[i];
    EXPECT_EQ(member(1, "key"), member(0, "key"));
    EXPECT_EQ(member(4, "request"), "5");
    EXPECT_EQ(member(5, "request"), "5");
    EXPECT_EQ(member(6, "request"), "6");
    EXPECT_EQ(member(4, "sequence"), "1");
    EXPECT_EQ(member(6, "sequence"), "2");
    EXPECT_EQ(member(5, "sequence"), "");
    EXPECT_EQ(member(6, "key"), member(4, "key"));
    EXPECT_NE(member(5, "key"), member(4, "key"));
}

namespace {

// Base64 without line breaks. The buffer holds 4 characters per 3 input bytes, rounded up, plus
// the terminator EVP_EncodeBlock writes, and is then cut to the returned length; e.g. 32 bytes
// give 4 × 11 = 44 characters.
std::string b64(const std::string &bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                                   reinterpret_cast<const unsigned char *>(bytes.data()),
                                                   static_cast<int>(bytes.size()))));
    return out;
}

// Raw digest bytes, e.g. 32 for SHA-256 and 64 for SHA-512.
std::string sha(const EVP_MD *md, const std::string &bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &n, md, nullptr);
    return std::string(reinterpret_cast<char *>(d), n);
}

// AES-256-CTR with a 16-byte zero IV. CTR has no padding, so the output is exactly as long as the
// input.
std::string ctr_decrypt(const std::string &key, const std::string &in) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    const unsigned char iv[16] = {};
    std::string out(in.size(), '\0');
    int n = 0, m = 0;
    EVP_DecryptInit_ex(c, EVP_aes_256_ctr(), nullptr, reinterpret_cast<const unsigned char *>(key.data()), iv);
    EVP_DecryptUpdate(c, reinterpret_cast<unsigned char *>(out.data()), &n, reinterpret_cast<const unsigned char *>(in.data()),
                      static_cast<int>(in.size()));
    EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char *>(out.data()) + n, &m);
    EVP_CIPHER_CTX_free(c);
    return out;
}

// The entries of a ZIP archive held in memory, by name.
std::map<std::string, std::string> unzip(const std::string &archive) {
    std::map<std::string, std::string> out;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t *src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
    zip_t *z = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
    // Text that isn't an archive yields an empty map, which the caller reports as "not an
    // archive"; the source is freed here because the failed open did not take it.
    if (!z) {
        zip_source_free(src);
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
        std::string content(st.size, '\0');
        zip_file_t *f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        zip_fread(f, content.data(), st.size);
        zip_fclose(f);
        out[st.name] = content;
    }
    zip_close(z);
    return out;
}

// Checks a DER PKCS#7 signature over text held separately. PKCS7_NOVERIFY skips the signer's
// certificate chain, so only the signature is checked against the certificate inside the
// structure. PKCS7_BINARY leaves the text's line ends untouched.
bool detached_signature_verifies(const std::string &p7_der, const std::string &text) {
    const auto *p = reinterpret_cast<const unsigned char *>(p7_der.data());
    PKCS7 *p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(p7_der.size()));
    BIO *data = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    const bool ok = p7 && PKCS7_verify(p7, nullptr, nullptr, data, nullptr, PKCS7_BINARY | PKCS7_NOVERIFY) == 1;
    BIO_free(data);
    PKCS7_free(p7);
    return ok;
}

} // namespace

TEST_F(MgmtServer, ACampaignScriptWritesTheTreeAndServesSignedEncryptedPackages) {
    const fs::path images = pki() / "images", files = pki() / "campaign-files";
    fs::create_directories(images);
    fs::create_directories(files);
    std::string image(200000, '\0');
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(images / "ecu-a.bin", std::ios::binary) << image;
    std::ofstream(images / "rom.img", std::ios::binary) << "rom image";
    std::ofstream(images / "install.xml", std::ios::binary) << "<install/>";
    const std::string key_hex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    // Two packages: ecu-a, encrypted with the given 32-byte key, and "rom b", in the clear with an
    // extra file, 2 retries and user control. The campaign is critical and has notes with markup,
    // one policy, an abort list and a signer.
    const std::string script = R"({"campaign":{"id":"camp 1/a","critical":true,"notes":"Fixes <all>",
        "policies":[{"type":"TIME_WINDOW","start_time":"0100"}],"abort":["urn:corr:9"],
        "signer":{"cert":")" + p("client.pem") + R"(","key":")" + p("client.key") + R"("},
        "packages":[{"name":"ecu-a","type":"/QNODE/ROM","correlator":"urn:corr:1","version":"2.0","image":"ecu-a.bin",
                     "key":")" + key_hex + R"("},
                    {"name":"rom b","type":"/QNODE/ROMB","correlator":"urn:corr:2","version":"1.1","image":"rom.img",
                     "encrypt":false,"files":[{"entry":"install.xml","file":"install.xml"}],"retries":2,"user_controlled":true}]}})";
    Config c = base_config();
    c.files_dir = files.string();
    c.campaign = parse_campaign_script(script, images.string());
    ASSERT_TRUE(c.campaign);
    start(std::move(c));
    const InstalledCampaign &made = server->campaign();
    ASSERT_EQ(made.packages.size(), 2u);
    const InstalledPackage &a = made.packages[0], &b = made.packages[1];

    // The OMA-DM session's first answer writes both packages and the campaign.
    const std::string msg = "<SyncML><SyncHdr><SessionID>1</SessionID><MsgID>1</MsgID><Source><LocURI>unit-1</LocURI>"
                            "</Source></SyncHdr><SyncBody><Alert><CmdID>1</CmdID><Data>1201</Data></Alert><Final/></SyncBody></SyncML>";
    const Reply r = fetch({.url = server->url("/dm/"), .method = "POST", .body = msg});
    ASSERT_EQ(r.status, 200);
    // Each expected Replace item as node path, format and data. Path segments are escaped: a space
    // becomes '+', ':' becomes %3A and '/' becomes %2F, so "camp 1/a" becomes "camp+1%2Fa". Notes
    // are XML-escaped, and digests are in base64.
    struct Item {
        std::string path, format, data;
    } items[] = {
        {"./FUMO/ecu-a/Ext/Type", "chr", "/QNODE/ROM"},
        {"./FUMO/ecu-a/Ext/Correlator", "chr", "urn:corr:1"},
        {"./FUMO/ecu-a/Ext/State/urn%3Acorr%3A1/UpdateTo", "chr", "2.0"},
        {"./FUMO/ecu-a/Ext/State/urn%3Acorr%3A1/Campaign", "chr", "camp 1/a"},
        {"./FUMO/ecu-a/Ext/Versions/2.0/URL", "chr", a.url},
        {"./FUMO/ecu-a/Ext/Versions/2.0/Length", "int", std::to_string(a.length)},
        {"./FUMO/ecu-a/Ext/Versions/2.0/Sha256", "bin", b64(a.sha256)},
        {"./FUMO/ecu-a/Ext/Versions/2.0/EncryptionMethod", "chr", "AES/CTR/NoPadding"},
        {"./FUMO/rom+b/Ext/Type", "chr", "/QNODE/ROMB"},
        {"./FUMO/rom+b/Ext/State/urn%3Acorr%3A2/UpdateTo", "chr", "1.1"},
        {"./FUMO/rom+b/Ext/State/urn%3Acorr%3A2/RetriesLeft", "int", "2"},
        {"./FUMO/rom+b/Ext/Versions/1.1/Sha256", "bin", b64(b.sha256)},
        {"./FUMO/rom+b/Ext/Versions/1.1/UserControlled", "bool", "true"},
        {"./DevInfo/Ext/Vantrelli/Campaigns/camp+1%2Fa/Notes", "chr", "Fixes &lt;all&gt;"},
        {"./DevInfo/Ext/Vantrelli/Campaigns/camp+1%2Fa/Policies", "chr", R"([{"type":"TIME_WINDOW","start_time":"0100"}])"},
        {"./DevInfo/Ext/Vantrelli/Campaigns/camp+1%2Fa/Critical", "bool", "true"},
    };
    for (const Item &i : items) {
        const std::string want = "<Item><Target><LocURI>" + i.path + "</LocURI></Target><Meta><Format>" + i.format +
                                 "</Format></Meta><Data>" + i.data + "</Data></Item>";
        EXPECT_NE(r.body.find(want), std::string::npos) << want;
    }
    // The key is stored encrypted and kept out of logs; the clear package has neither method nor key.
    EXPECT_NE(r.body.find("<LocURI>./FUMO/ecu-a/Ext/Versions/2.0/EncryptionKey</LocURI></Target><Meta><Format>bin</Format>"
                          "<Encrypted/><Sensitive/></Meta><Data>" + b64(a.key) + "</Data>"), std::string::npos);
    // The clear package writes no encryption nodes, and ecu-a, which is not user controlled,
    // writes no UserControlled node.
    EXPECT_EQ(r.body.find("./FUMO/rom+b/Ext/Versions/1.1/Encryption"), std::string::npos);
    EXPECT_EQ(r.body.find("./FUMO/ecu-a/Ext/Versions/2.0/UserControlled"), std::string::npos);
    // Package writes start at CmdID 2 and the campaign's at 4, one Replace command for each
    // package.
    EXPECT_NE(r.body.find("<Replace><CmdID>2</CmdID><Item><Target><LocURI>./FUMO/ecu-a/"), std::string::npos);
    EXPECT_NE(r.body.find("<Replace><CmdID>4</CmdID><Item><Target><LocURI>./DevInfo/"), std::string::npos);

    // The package, fetched in two ranges as a resumed download, decrypts to a signed archive of the image.
    const std::string path = a.url.substr(a.url.find("/dl/"));
    const Reply first = fetch({.url = server->url(path), .headers = {"Range: bytes=0-999"}});
    const Reply rest = fetch({.url = server->url(path), .headers = {"Range: bytes=1000-"}});
    ASSERT_EQ(first.status, 206);
    ASSERT_EQ(rest.status, 206);
    std::string key;
    // Two hex digits per byte, giving the 32-byte key the server must report.
    for (size_t i = 0; i < key_hex.size(); i += 2)
        key += static_cast<char>(std::stoi(key_hex.substr(i, 2), nullptr, 16));
    EXPECT_EQ(a.key, key);
    // CTR keeps the length, so the decrypted size must equal the announced length, and its SHA-256
    // the announced digest.
    const std::string plain = ctr_decrypt(key, first.body + rest.body);
    EXPECT_EQ(plain.size(), a.length);
    EXPECT_EQ(sha(EVP_sha256(), plain), a.sha256);
    auto entries = unzip(plain);
    ASSERT_EQ(entries.count("ecu-a.bin"), 1u) << "not an archive";
    EXPECT_EQ(entries["ecu-a.bin"], image);
    // The signature text holds a digest identifier line, the entry name, and the image's SHA-512
    // in base64, each on its own line.
    EXPECT_EQ(entries["qm7-signature.txt"], "2.16.840.1.101.3.4.2.3\necu-a.bin\n" + b64(sha(EVP_sha512(), image)) + "\n");
    EXPECT_TRUE(detached_signature_verifies(entries["qm7-signature.p7"], entries["qm7-signature.txt"]));

    const Reply clear = fetch({.url = b.url});
    EXPECT_EQ(sha(EVP_sha256(), clear.body), b.sha256);
    auto clear_entries = unzip(clear.body);
    EXPECT_EQ(clear_entries["rom.img"], "rom image");
    EXPECT_EQ(clear_entries["install.xml"], "<install/>");  // a further file of the package
    // ecu-a sets no retries, so it writes no RetriesLeft node.
    EXPECT_EQ(r.body.find("./FUMO/ecu-a/Ext/State/urn%3Acorr%3A1/RetriesLeft"), std::string::npos);

    // Check-in answers with the abort list; reports are taken.
    EXPECT_EQ(fetch({.url = server->url("/nodeagent/js/v1/sync/check-in")}).body, R"({"pendingAbort":{"aborted":["urn:corr:9"]}})");
    // The new abort list replaces the campaign's in the check-in answer.
    server->set_abort_list({"urn:corr:1", "camp 1/a"});
    EXPECT_EQ(fetch({.url = server->url("/nodeagent/js/v1/sync/check-in")}).body,
              R"({"pendingAbort":{"aborted":["urn:corr:1","camp 1/a"]}})");
    EXPECT_EQ(fetch({.url = server->url("/nodeagent/js/v1/sync/reports"), .method = "POST", .body = "[]"}).status, 200);

    // Campaign scripts that must be rejected: a non-object, packages missing required fields, no
    // packages, a signer without a key, a non-string abort entry, files not an array, a file
    // without its source, and negative retries.
    for (const char *bad : {R"({"campaign":[]})", R"({"campaign":{"packages":[{"name":"x"}]}})",
                            R"({"campaign":{"id":"c"}})", R"({"campaign":{"packages":[],"signer":{"cert":"c"}}})",
                            R"({"campaign":{"packages":[],"abort":[1]}})",
                            R"({"campaign":{"packages":[{"name":"x","correlator":"k","version":"1","image":"i","files":{}}]}})",
                            R"({"campaign":{"packages":[{"name":"x","correlator":"k","version":"1","image":"i","files":[{"entry":"e"}]}]}})",
                            R"({"campaign":{"packages":[{"name":"x","correlator":"k","version":"1","image":"i","retries":-1}]}})"})
        EXPECT_THROW(parse_campaign_script(bad), std::runtime_error) << bad;
    // A campaign without files_dir makes the constructor throw.
    Config no_files = base_config();
    no_files.campaign = Campaign{};
    EXPECT_THROW(Server{no_files}, std::runtime_error) << "a campaign needs a files directory";
}

// More nodes of a package (signed or not, State/... below the installation record) and an entry that
// adds only another version of a package (a rollback image).
TEST(MgmtServerScript, PackageNodesAndVersionOnlyEntries) {
    const fs::path dir = fs::path(testing::TempDir()) / ("mgmtserver-nodes-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "a.img") << "image a";
    std::ofstream(dir / "a-1.img") << "rollback image";
    const auto c = parse_campaign_script(R"({"campaign":{"id":"7","packages":[
        {"name":"a","type":"/T","correlator":"urn:c:1","version":"2","image":"a.img","encrypt":false,
         "nodes":[{"path":"State/RollbackTo","format":"chr","data":"[\"1\"]","signed":true},
                  {"path":"Versions/2/Rollback","format":"chr","data":"DOWNLOAD"}]},
        {"name":"a","type":"/T","correlator":"urn:c:1","version":"1","image":"a-1.img","encrypt":false,
         "version_only":true}]}})",
                                          dir.string());
    ASSERT_TRUE(c);
    // Installs directly, with a base URL whose port only goes into the package links.
    const InstalledCampaign made = install_campaign(*c, dir.string(), "https://127.0.0.1:1");
    ASSERT_EQ(made.packages.size(), 2u);
    // The version-only entry still gets its own package file.
    EXPECT_TRUE(fs::exists(dir / made.packages[1].file));
    const std::string &w = made.commands;
    EXPECT_NE(w.find("<LocURI>./FUMO/a/Ext/State/urn%3Ac%3A1/RollbackTo</LocURI></Target><Meta><Format>chr</Format>"
                     "<Signed/></Meta><Data>[\"1\"]</Data>"),
              std::string::npos)
        << w;
    EXPECT_NE(w.find("<LocURI>./FUMO/a/Ext/Versions/2/Rollback</LocURI></Target><Meta><Format>chr</Format></Meta>"),
              std::string::npos);
    EXPECT_NE(w.find("<LocURI>./FUMO/a/Ext/Versions/1/URL</LocURI>"), std::string::npos);
    // find equals rfind only when Type appears once, so the version-only entry wrote no Type node.
    EXPECT_EQ(w.find("<LocURI>./FUMO/a/Ext/Type</LocURI>"), w.rfind("<LocURI>./FUMO/a/Ext/Type</LocURI>"))
        << "the version-only entry writes no Type";
    // Node paths that leave the package, by .. or as absolute paths, make install_campaign throw.
    for (const char *bad : {"../x", "/x", "State/../../x"}) {
        auto broken = *c;
        broken.packages[0].nodes = {{bad, "chr", "v"}};
        EXPECT_THROW(install_campaign(broken, dir.string(), "https://127.0.0.1:1"), std::runtime_error) << bad;
    }
    fs::remove_all(dir);
}

// The knobs of a campaign under bad conditions: refused alerts take no turn and count nothing, a broken
// download breaks only the first requests, the script writes companions and policies as given; every
// record carries the exchange's time.
TEST_F(MgmtServer, CampaignFaultKnobsAndExchangeTimes) {
    const fs::path images = pki() / "fault-images", files = pki() / "fault-files";
    fs::create_directories(images);
    fs::create_directories(files);
    std::ofstream(images / "rom.img", std::ios::binary) << std::string(1000, 'r');
    // policies_text is written unchanged, even though it is not complete JSON. companions mixes a
    // string and a number, and url_query makes the first download of the package answer 404.
    const std::string script = R"({"campaign":{"id":"7","policies_text":"[{\"type\":",
        "packages":[{"name":"rom","type":"/ECU/ROM","correlator":"urn:c:1","version":"1.0","image":"rom.img",
                     "encrypt":false,"url_query":"status=404&first=1","companions":["rom",7],"companion":true}]}})";
    Config c = base_config();
    c.files_dir = files.string();
    c.record_file = (pki() / "fault-record.jsonl").string();
    c.campaign = parse_campaign_script(script, images.string());
    ASSERT_TRUE(c.campaign);
    // fail_alerts 1 answers the first alert message with 503; that message takes no turn and
    // records no status.
    c.oma = parse_oma_script(R"({"oma":{"fail_alerts":1,"fail_alerts_status":503}})");
    start(std::move(c));

    const std::string alert = "<SyncML><SyncHdr><SessionID>1</SessionID><MsgID>1</MsgID><Source><LocURI>unit-1</LocURI>"
                              "</Source></SyncHdr><SyncBody><Alert><CmdID>1</CmdID><Data>1226</Data><Item><Data>251</Data>"
                              "</Item><Correlator>urn:c:1</Correlator></Alert><Final/></SyncBody></SyncML>";
    Reply r = fetch({.url = server->url("/dm/"), .method = "POST", .body = alert});
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(server->statuses().empty());
    r = fetch({.url = server->url("/dm/"), .method = "POST", .body = alert});
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(server->statuses().size(), 1u);
    EXPECT_EQ(server->statuses()[0].times, 1);
    // The first answered message still gets the campaign's turn.
    for (const std::string want :
         {"<LocURI>./FUMO/rom/Ext/State/urn%3Ac%3A1/Companions</LocURI></Target><Meta><Format>chr</Format></Meta>"
          "<Data>[\"rom\",7]</Data>",
          "<LocURI>./FUMO/rom/Ext/State/urn%3Ac%3A1/Companion</LocURI></Target><Meta><Format>bool</Format></Meta>"
          "<Data>true</Data>",
          "<LocURI>./DevInfo/Ext/Vantrelli/Campaigns/7/Policies</LocURI></Target><Meta><Format>chr</Format></Meta>"
          "<Data>[{\"type\":</Data>"})
        EXPECT_NE(r.body.find(want), std::string::npos) << want << "\n" << r.body;

    const std::string url = server->campaign().packages.at(0).url;
    // The first download is refused with 404 and the second gets the 1000 bytes.
    EXPECT_EQ(fetch({.url = url}).status, 404);
    r = fetch({.url = url});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(1000, 'r'));

    // Four records: two /dm/ posts and two downloads. Each has a non-negative time, and the record
    // file has one line per exchange, each with a millis field.
    ASSERT_TRUE(server->wait_records(4, 60000));
    for (const RequestRecord &rec : server->records())
        EXPECT_GE(rec.millis, 0) << rec.path;
    std::ifstream in(pki() / "fault-record.jsonl");
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines)
        EXPECT_NE(line.find("\"millis\":"), std::string::npos) << line;
    EXPECT_EQ(lines, 4);
}
