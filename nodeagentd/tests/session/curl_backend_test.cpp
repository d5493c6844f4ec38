// The curl back end: header lines, the load-time version check, broken answers of a raw responder.
#include <fcntl.h>
#include <unistd.h>

#include "http_fixture.h"
#include "mgmtserver/rawtls.h"
#include "session/curl_backend.h"

using namespace httptest;

// Each row gives a raw header line and either the exact problem text expected back or the kind,
// status, field name and value it must yield. Lines ending in a bare LF, folded lines starting
// with a space or tab, lines with no colon and statuses that are not three digits are each refused
// with their own text. The "x-blanks" row shows that blanks after the colon are skipped while
// trailing blanks stay in the value.
TEST(CurlHeaderLine, AcceptsAndRefusesLines) {
    struct Case {
        std::string line;
        const char *problem;
        header_line_kind kind;
        int status;
        std::string name, value;
    } cases[] = {
        {"", nullptr, HEADER_LINE_EMPTY_CALL, 0, "", ""},
        {"\r\n", nullptr, HEADER_LINE_BLOCK_END, 0, "", ""},
        {"HTTP/1.1 200 OK\r\n", nullptr, HEADER_LINE_STATUS, 200, "", ""},
        {"HTTP/1.1 100 Continue\r\n", nullptr, HEADER_LINE_STATUS, 100, "", ""},
        {"HTTP/2 404\r\n", nullptr, HEADER_LINE_STATUS, 404, "", ""},
        {"ETag: \"abc\"\r\n", nullptr, HEADER_LINE_FIELD, 0, "ETag", "\"abc\""},
        {"x-empty:\r\n", nullptr, HEADER_LINE_FIELD, 0, "x-empty", ""},
        {"x-blanks: \t  v  \r\n", nullptr, HEADER_LINE_FIELD, 0, "x-blanks", "v  "},
        {"\n", "less than 2 chars", HEADER_LINE_EMPTY_CALL, 0, "", ""},
        {"ETag: x\n", "header does not end with \\r\\n", HEADER_LINE_EMPTY_CALL, 0, "", ""},
        {"  folded: line\r\n", "whitespace prefix", HEADER_LINE_EMPTY_CALL, 0, "", ""},
        {"\tfolded\r\n", "whitespace prefix", HEADER_LINE_EMPTY_CALL, 0, "", ""},
        {"garbage\r\n", "No colon", HEADER_LINE_EMPTY_CALL, 0, "", ""},
        {"HTTP/1.1\r\n", "No space before ret code", HEADER_LINE_EMPTY_CALL, 0, "", ""},
        {"HTTP/1.1 2000 OK\r\n", "Response code != 3 chars?", HEADER_LINE_EMPTY_CALL, 0, "", ""},
        {"HTTP/1.1 20 OK\r\n", "Response code != 3 chars?", HEADER_LINE_EMPTY_CALL, 0, "", ""},
        {"HTTP/1.1   \r\n", "No return code found", HEADER_LINE_EMPTY_CALL, 0, "", ""},
        {"HTTP/1.1 2x0 OK\r\n", "No return code found", HEADER_LINE_EMPTY_CALL, 0, "", ""},
    };
    for (const Case &k : cases) {
        header_line out{};
        // check_header_line returns null and fills out on success; on refusal it returns a fixed
        // problem text, which is compared by content.
        const char *problem = check_header_line(k.line.data(), k.line.size(), &out);
        // For refused lines only the message is checked; nothing in out is looked at.
        if (k.problem) {
            EXPECT_STREQ(problem, k.problem) << k.line;
            continue;
        }
        ASSERT_EQ(problem, nullptr) << k.line;
        EXPECT_EQ(out.kind, k.kind) << k.line;
        EXPECT_EQ(out.status, k.status) << k.line;
        if (k.kind == HEADER_LINE_FIELD) {
            // The name runs from the line start for name_length bytes, and the value from
            // value_offset up to line_length. The "ETag" row yields "\"abc\"", so line_length
            // stops before the CRLF.
            EXPECT_EQ(k.line.substr(0, out.name_length), k.name);
            EXPECT_EQ(k.line.substr(out.value_offset, out.line_length - out.value_offset), k.value);
        }
    }
}

// The function compares the OpenSSL major and minor found in a curl version text against the
// wanted pair. rc is 0 on a match, 1 on a mismatch and -1 when the text has no OpenSSL entry, and
// found receives the text after "OpenSSL/". For example, "3.2.1" against 3.0 gives 1, "3.0" with
// no patch part gives 0, and "3.01" is not taken as 3.0.
TEST(CurlVersionCheck, WantsTheBuildsOpenSslMajorAndMinor) {
    struct Case {
        const char *text;
        int major, minor;
        int rc;
        const char *found;
    } cases[] = {
        {"CURL libcurl/7.88.1 OpenSSL/3.0.19 zlib/1.2.13", 3, 0, 0, "3.0.19"},
        {"CURL libcurl/8.5.0 OpenSSL/3.2.1", 3, 0, 1, "3.2.1"},
        {"CURL libcurl/7.88.1 OpenSSL/1.1.1w zlib/1.2.13", 3, 0, 1, "1.1.1w"},
        {"CURL libcurl/7.58.0 OpenSSL/1.0.2k", 1, 0, 0, "1.0.2k"},
        {"CURL libcurl/7.58.0 OpenSSL/1.0.2k", 1, 1, 1, "1.0.2k"},
        {"CURL libcurl/8.0 OpenSSL/3.01", 3, 0, 1, "3.01"},
        {"CURL libcurl/7.88.1 GnuTLS/3.7.9", 3, 0, -1, nullptr},
        {"CURL libcurl/7.88.1 OpenSSL/3.0", 3, 0, 0, "3.0"},
    };
    for (const Case &k : cases) {
        // found and expected come back as heap strings owned by the caller and are freed on every
        // round, including rows that do not check them.
        char *found = nullptr, *expected = nullptr;
        EXPECT_EQ(check_curl_openssl_version(k.text, k.major, k.minor, &found, &expected), k.rc) << k.text;
        if (k.found) {
            EXPECT_STREQ(found, k.found) << k.text;
        }
        free(found);
        free(expected);
    }
    // The live version text must have the same "CURL libcurl/" form that the table feeds in.
    char *version = curl_http_version();
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(std::string(version).rfind("CURL libcurl/", 0), 0u) << version;
    free(version);
}

// Broken answers end the exchange with their error line; nothing partial counts as complete.
TEST_F(HttpTest, BrokenAnswersOfARawResponder) {
    // The raw responder sends the case's bytes verbatim over TLS, so the test can send answers
    // that a well-formed server would never produce.
    mgmtserver::RawTlsResponder raw(srv_file("srvleaf-chain3.pem"), srv_file("srvleaf.key"));
    raw.start();
    struct Case {
        const char *name;
        std::string answer;
        const char *log;
        int rc;
    } cases[] = {
        // libcurl itself refuses a folded line and a four-digit status before the header callback
        // sees them (the callback's own checks are the table above).
        {"folded line", "HTTP/1.1 200 OK\r\n  folded: x\r\nContent-Length: 2\r\n\r\nok", "CURL error in", -3},
        {"four digits", "HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nok", "CURL error in", -6},
        {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", "header does not end with \\r\\n", -3},
        {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'x'), "CURL error in", -3},
        // Nothing arrived, so the server was never checked: the exchange ends as unauthenticated.
        {"closed at once", "", "CURL error in", -6},
    };
    for (const Case &k : cases) {
        // One responder serves every case; only its answer changes between rounds.
        raw.set_answer(k.answer);
        input_holder h;
        h.in.tree = tree;
        // init_http must succeed before the file target is attached to the input.
        ASSERT_EQ(init_http(&h.in, raw.url("/f").c_str()), 0);
        h.in.target_how = HTTP_TARGET_FILE;
        const std::string local = dir.file("f.part");
        // The target is a fresh, truncated local file, so bytes left from an earlier case cannot
        // count toward synced_bytes.
        h.in.target.file.fd = open(local.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        h.in.target.file.open = 1;
        EXPECT_EQ(exec_http(&h.in, nullptr), k.rc) << k.name;
        // This check matters for "cut body": 40 of the 100 announced bytes arrive, and they must
        // not be counted as a complete transfer.
        EXPECT_LT(h.in.synced_bytes, 100) << k.name;
        // The log must hold the case's own error line, which shows where the exchange was stopped.
        EXPECT_NE(log.text().find(k.log), std::string::npos) << k.name;
    }
}

// In the URLs checked here, the numeric last path segment, which holds the password, is replaced
// by "-redacted-". A query after it is kept, and a path with no such segment is shown unchanged.
TEST_F(HttpTest, RecoveryPasswordIsRedactedInLogLines) {
    server->add_route({.path = "/recovery/urn:dev:1/123456", .status = 401});
    input_holder h;
    prepare(h.in, "/recovery/urn:dev:1/123456");
    // exec_http returns 0 even though the server answered 401; the HTTP status is reported
    // separately in http_code.
    ASSERT_EQ(exec_http(&h.in, nullptr), 0);
    EXPECT_EQ(h.in.http_code, 401);
    const std::string text = log.text();
    EXPECT_NE(text.find("[P] HTTP: " + server->url("/recovery/urn:dev:1/-redacted-") + " result 0, code 401"),
              std::string::npos)
        << text;
    // The password must not appear anywhere in the log, not just on the result line.
    EXPECT_EQ(text.find("123456"), std::string::npos);
    char *shown = http_loggable_url("https://h/r/dev/000123?x=1");
    EXPECT_STREQ(shown, "https://h/r/dev/-redacted-?x=1");
    free(shown);
    shown = http_loggable_url("https://h/files/img.bin");
    EXPECT_STREQ(shown, "https://h/files/img.bin");
    free(shown);
}

TEST_F(HttpTest, BackEndChoiceAndItsFailures) {
    // A caller's getter that offers nothing ends the exchange before anything is sent.
    input_holder h;
    prepare(h.in, "/x");
    // The getter's own failure code, -5, is passed back unchanged and logged with code 0, and the
    // empty server records show that no request was sent.
    EXPECT_EQ(exec_http(&h.in, [](http_ops *) { return -5; }), -5);
    EXPECT_TRUE(server->records().empty());
    EXPECT_NE(log.text().find("result -5, code 0"), std::string::npos);
    // A back end failing before any certificate check: -6, no "Failed request" line.
    input_holder g;
    prepare(g.in, "/x");
    // The getter installs a back end whose execute fails with -3 before any certificate check;
    // exec_http turns that into -6.
    EXPECT_EQ(exec_http(&g.in,
                        [](http_ops *ops) {
                            ops->execute = [](nodeagent_http_context *) { return -3; };
                            ops->version = [] { return strdup("none"); };
                            return 0;
                        }),
              -6);
    EXPECT_EQ(log.text().find("Failed request to"), std::string::npos);
    // After both of these exchanges, the default choice is still the curl ops.
    EXPECT_EQ(select_http_ops(), curl_http_ops);
}
