// The server's request handling on an in-memory connection: the library's parsing, our routing,
// headers and limits.
#include <gtest/gtest.h>

#include "one_ecu_config.h"

#include <regex>

#include "http_server.h"


namespace diaggate {
namespace {

// Collects the three-digit code of each HTTP/1.1 status line in the order found, one per answer
// written on the connection.
std::vector<int> statuses(const std::string &output) {
    std::vector<int> found;
    static const std::regex status_line("HTTP/1\\.1 ([0-9]{3}) ");
    for (std::sregex_iterator it(output.begin(), output.end(), status_line), end; it != end; ++it)
        found.push_back(std::stoi((*it)[1]));
    return found;
}

// endpoints_ is declared before server_, so it is constructed first and already exists when
// server_ is given a reference to it.
class Server : public OneEcuConfig {
protected:
    DiscoveryEndpoints endpoints_;
    HttpServer server_{endpoints_};
};

// A 200 answer carries its JSON body straight after the blank line that ends the head, with no
// Content-Type header.
TEST_F(Server, AnswersWithoutContentType) {
    const std::string out = server_.serve_bytes("GET /v1/components/ENGINE HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_EQ(out.find("Content-Type"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\n\r\n{\"id\":\"ENGINE\""), std::string::npos) << out;
}

TEST_F(Server, KeepsTheConnectionForTheNextRequest) {
    const std::string get = "GET /v1/components HTTP/1.1\r\nHost: x\r\n\r\n";
    // A 404 on a keep-alive connection does not end it: the GET sent after it is still answered.
    EXPECT_EQ(statuses(server_.serve_bytes(get + get + "GET /v1/nothing/here/at/all HTTP/1.1\r\n\r\n" + get)),
              (std::vector<int>{200, 200, 404, 200}));
    // HTTP/1.0 without keep-alive, and Connection: close, end the connection after the answer.
    EXPECT_EQ(statuses(server_.serve_bytes("GET /v1/components HTTP/1.0\r\n\r\n" + get)), (std::vector<int>{200}));
    EXPECT_EQ(statuses(server_.serve_bytes("GET /v1/components HTTP/1.1\r\nConnection: close\r\n\r\n" + get)),
              (std::vector<int>{200}));
}

// Failures in the request line, body size, URI or headers give one answer with Connection: close
// and the trailing GET is never served, while routing failures and a bad Range answer and keep the
// connection.
TEST_F(Server, BadRequestsGetAnErrorStatus) {
    const std::string get = "GET /v1/components HTTP/1.1\r\n\r\n";
    struct Case {
        const char *name;
        std::string request;
        std::vector<int> expected;  // answers on the connection, the trailing GET included when served
    } cases[] = {
        {"garbage line", "GARBAGE\r\n\r\n" + get, {400}},
        {"unknown method", "FOO /v1/components HTTP/1.1\r\n\r\n" + get, {400}},
        {"unknown version", "GET /v1/components HTTP/2.0\r\n\r\n" + get, {400}},
        {"unknown route", "GET /v2/x HTTP/1.1\r\n\r\n" + get, {404, 200}},
        {"encoded segment", "GET /v1/comp%6fnents HTTP/1.1\r\n\r\n" + get, {404, 200}},
        {"encoded slash", "GET /v1/components%2FENGINE HTTP/1.1\r\n\r\n" + get, {404, 200}},
        {"head", "HEAD /v1/components HTTP/1.1\r\n\r\n" + get, {404, 200}},
        {"post", "POST /v1/components HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" + get, {404, 200}},
        {"body too large", "POST /v1/components HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + get, {413}},
        {"uri too long", "GET /v1/" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n" + get, {414}},
        {"header line too long", "GET /v1/components HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n" + get, {400}},
        {"headers too large", "", {400}},  // filled in below
        {"bad range", "GET /v1/components HTTP/1.1\r\nRange: bytes=x\r\n\r\n" + get, {416, 200}},
    };
    // Many short header lines rather than one long one.
    std::string many;
    // About 28 KB of headers in lines of 12 to 15 bytes each, so only the total size can be too
    // large.
    for (int i = 0; i < 2000; ++i)
        many += "X-" + std::to_string(i) + ": value\r\n";
    for (auto &c : cases)
        if (c.request.empty())
            c.request = "GET /v1/components HTTP/1.1\r\n" + many + "\r\n" + get;

    for (const auto &c : cases) {
        const std::string out = server_.serve_bytes(c.request);
        EXPECT_EQ(statuses(out), c.expected) << c.name << "\n" << out.substr(0, 300);
        // Cases with a single answer are those that end the connection, so that answer must say
        // so.
        if (c.expected.size() == 1) {
            EXPECT_NE(out.find("Connection: close"), std::string::npos) << c.name;
        }
        EXPECT_EQ(out.find("Content-Type"), std::string::npos) << c.name;
    }
}

// A valid Range header is ignored: the full body comes back as 200 with no Content-Range.
TEST_F(Server, RangesDoNotCutTheAnswer) {
    const std::string out = server_.serve_bytes("GET /v1/components HTTP/1.1\r\nRange: bytes=0-2\r\n\r\n");
    EXPECT_EQ(statuses(out), (std::vector<int>{200}));
    EXPECT_EQ(out.find("Content-Range"), std::string::npos) << out;
    EXPECT_NE(out.find("\"items\""), std::string::npos) << out;
}

}  // namespace
}  // namespace diaggate
