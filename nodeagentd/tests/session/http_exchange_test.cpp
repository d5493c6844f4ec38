// Exchanges against the management server stand-in: request headers and bodies, and every kind of
// response target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <string>
#include <thread>

#include "http_fixture.h"
#include "mgmtserver/rawtls.h"

using namespace httptest;

namespace {

// Builds n lowercase letters where byte i is 'a' + (i*7 + i/26) % 26. For example, i=0 gives 'a',
// i=1 gives 'h', and i=26 gives (182+1)%26 = 1, which is 'b'. The bytes keep varying, so a
// shifted, cut or wrongly inflated copy fails the whole-body comparisons.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement. The file is
// complete before the next line reads or serves it, and any earlier content is dropped by trunc.
void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_all(const std::string &path) { return testsupport::read_file(path); }

// The feature list every POST is expected to carry in x-qm7-sota-feature. The second run of the
// POST test expects ",short-timeout" appended to it.
const char kFeatures[] =
    "release-3.1,oma-updates,correlated,campaign,campaign-mode,multi-get,adj-dl-timeout,escaped-node-path";

} // namespace

// A plain GET may send only the date and the caller's own headers. The memory target appends
// across runs of the same input, so two runs yield "okok".
TEST_F(HttpTest, GetCarriesOnlyTheDateAndTheCallersHeaders) {
    server->add_route({.path = "/get", .body = "ok"});
    input_holder h;
    prepare(h.in, "/get");
    ASSERT_EQ(nodeagent_http_header_add(h.in.http->request_headers, "x-caller", "1"), 0);
    ASSERT_EQ(exec_http(&h.in, nullptr), 0);
    EXPECT_EQ(h.in.http_code, 200);
    EXPECT_EQ(memory_body(h.in), "ok");
    ASSERT_EQ(exec_http(&h.in, nullptr), 0) << "a second run on the same input";
    EXPECT_EQ(memory_body(h.in), "okok");
    const auto rec = server->records();
    ASSERT_EQ(rec.size(), 2u);
    for (const auto &r : rec) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header_values("date").size(), 1u);
        EXPECT_EQ(r.header_values("x-caller"), std::vector<std::string>{"1"});
        for (const char *absent : {"expect", "content-type", "x-qm7-sota-feature", "x-qm7-nodeagent-version",
                                   "content-encoding", "content-length"})
            EXPECT_TRUE(r.header_values(absent).empty()) << absent;
    }
    // The per-exchange log line names the URL, the result code and the HTTP code.
    EXPECT_TRUE(log.text().find("[P] HTTP: " + server->url("/get") + " result 0, code 200, spent") != std::string::npos);
}

TEST_F(HttpTest, PostHeadersInOrderAndCompressedBodies) {
    // The raw responder keeps the request head as it arrived: the header order is visible there.
    mgmtserver::RawTlsResponder raw(srv_file("srvleaf-chain3.pem"), srv_file("srvleaf.key"));
    raw.set_answer("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
    raw.start();
    // heads[i] below follows this order. Run 0 has read_timeout_ms 0 and no short-timeout feature;
    // run 1 has 30000 and the extra feature.
    for (bool short_timeout : {false, true}) {
        input_holder h;
        h.in.tree = tree;
        h.in.read_timeout_ms = short_timeout ? 30000 : 0;
        ASSERT_EQ(init_http(&h.in, raw.url("/post").c_str()), 0);
        h.in.target_how = HTTP_TARGET_MEMORY;
        h.in.source.kind = HTTP_SOURCE_MEMORY;
        h.in.source.handle.buf = nodeagent_buf_add(nullptr, "0123456789", 10);
        h.in.source.content_type = strdup("application/vnd.syncml.dm+xml");
        ASSERT_EQ(exec_http(&h.in, nullptr), 0);
        EXPECT_EQ(h.in.http_code, 204);
        // The length announced for a memory source is its size, which is the 10 bytes added above.
        EXPECT_EQ(h.in.http->content_length, 10);
        EXPECT_EQ(h.in.http->first_byte_timeout_ms, short_timeout ? 30000u : 0u) << "the read time-out also";
    }
    const auto heads = raw.request_heads();
    ASSERT_EQ(heads.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const std::string &head = heads[i];
        const std::string feature = std::string("x-qm7-sota-feature: ") + kFeatures + (i ? ",short-timeout" : "") + "\r\n";
        // Header order is checked by comparing find offsets in the raw head. Each needle starts
        // with "\r\n", so it only matches at the start of a header line.
        const size_t date = head.find("\r\ndate: "), expect = head.find("\r\nexpect: 100-continue\r\n"),
                     type = head.find("\r\ncontent-type: application/vnd.syncml.dm+xml\r\n"),
                     feat = head.find("\r\n" + feature), version = head.find("\r\nx-qm7-nodeagent-version: ");
        ASSERT_NE(date, std::string::npos) << head;
        ASSERT_NE(feat, std::string::npos) << head;
        EXPECT_LT(date, expect);
        EXPECT_LT(expect, type);
        EXPECT_LT(type, feat);
        EXPECT_LT(feat, version);
        // rfind with position 0 only matches at offset 0, so this checks that the head starts with
        // the request line.
        EXPECT_EQ(head.rfind("POST /post HTTP/1.1\r\n", 0), 0u);
        EXPECT_NE(head.find("\r\nContent-Length: 10\r\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("content-encoding"), std::string::npos);
    }

    // CompressPost: a gzip body without a length that inflates to the original.
    ASSERT_EQ(nodeagent_node_save_int(tree, "./DADiz/CompressPost", 0, 1, nullptr), 0);
    // With ./DADiz/CompressPost set to 1, prepare sets compress_post. The body then goes as gzip
    // with no known length, so content_length is -1.
    server->add_route({.method = "POST", .path = "/gz", .status = 200});
    const std::string body = pattern(100000);
    input_holder h;
    prepare(h.in, "/gz");
    EXPECT_TRUE(h.in.compress_post);
    h.in.source.kind = HTTP_SOURCE_MEMORY;
    h.in.source.handle.buf = nodeagent_buf_add(nullptr, body.data(), body.size());
    ASSERT_EQ(exec_http(&h.in, nullptr), 0);
    EXPECT_EQ(h.in.http->content_length, -1);
    const auto rec = server->records();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].header_values("content-encoding"), std::vector<std::string>{"gzip"});
    EXPECT_EQ(rec[0].header_values("content-type"), std::vector<std::string>{"application/octet-stream"});
    EXPECT_EQ(rec[0].body, body) << "the server inflated what was sent";
}

// 70000 bytes is more than a default Linux pipe buffer holds. The writer therefore runs on its own
// thread while exec_http reads. Closing p[1] gives the reader end-of-file, which ends the chunked
// body.
TEST_F(HttpTest, PipeBodyStreamsWithoutLengthAndIsNeverRepeated) {
    server->add_route({.method = "POST", .path = "/pipe", .status = 201});
    const std::string body = pattern(70000);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::thread writer([&] {
        (void)!write(p[1], body.data(), body.size());
        close(p[1]);
    });
    input_holder h;
    prepare(h.in, "/pipe");
    h.in.source.kind = HTTP_SOURCE_FD;
    h.in.source.handle.fd = p[0];
    h.in.source.flags = SOURCE_OPEN_FD;
    ASSERT_EQ(exec_http(&h.in, nullptr), 0);
    writer.join();
    EXPECT_EQ(h.in.http_code, 201);
    // A pipe cannot be read twice, so the exchange marks the body as not rewindable.
    EXPECT_TRUE(h.in.http->no_rewind);
    const auto rec = server->records();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].header_values("transfer-encoding"), std::vector<std::string>{"chunked"});
    EXPECT_EQ(rec[0].body, body);
}

// Each case says which body is kept. With the default rule, 200 and 298 keep it while 299 and 404
// drop it. accept_any_status keeps the 404 body. remaining=1 makes each route answer only once.
TEST_F(HttpTest, ResponseStatusesAndMemoryTargets) {
    struct Case {
        int status;
        bool accept_any;
        const char *kept;
    } cases[] = {
        {200, false, "body"}, {298, false, "body"}, {299, false, ""}, {404, false, ""}, {404, true, "body"},
    };
    for (const Case &k : cases) {
        server->add_route({.path = "/s", .status = k.status, .body = "body", .remaining = 1});
        input_holder h;
        prepare(h.in, "/s");
        h.in.body_size = -1;
        h.in.accept_any_status = k.accept_any;
        ASSERT_EQ(exec_http(&h.in, nullptr), 0) << k.status;
        EXPECT_EQ(h.in.http_code, k.status);
        EXPECT_EQ(memory_body(h.in), k.kept) << k.status;
        // body_size is set to -1 before the run. It becomes 4, the length of "body", only when the
        // body is kept, and stays -1 otherwise.
        EXPECT_EQ(h.in.body_size, *k.kept ? 4 : -1) << k.status;
    }
}

// The JSON document is over 3000 bytes and is sent in 7-byte chunks. That means hundreds of
// chunks, hence the check that more than 100 arrived.
TEST_F(HttpTest, JsonTargets) {
    const std::string json = R"({"session":{"id":42,"items":[1,2,3,"four"]},"text":")" + pattern(3000) + "\"}";
    server->add_route({.path = "/json", .content_type = "application/json; charset=utf-8", .body = json,
                       .chunked = true, .chunk_size = 7});
    server->add_route({.path = "/html", .content_type = "text/html", .body = "<html>no</html>"});
    server->add_route({.path = "/broken", .content_type = "application/json", .body = "{\"a\":"});
    server->add_route({.path = "/bad", .content_type = "application/json", .body = "{\"a\" 1}"});
    {
        input_holder h;
        prepare(h.in, "/json", HTTP_TARGET_JSON);
        ASSERT_EQ(exec_http(&h.in, nullptr), 0);
        ASSERT_NE(h.in.target.json.value, nullptr);
        json_object *s = nullptr, *id = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(h.in.target.json.value, "session", &s));
        ASSERT_TRUE(json_object_object_get_ex(s, "id", &id));
        EXPECT_EQ(json_object_get_int(id), 42);
        EXPECT_GT(h.in.received_chunks, 100u);
    }
    {
        input_holder h;
        prepare(h.in, "/html", HTTP_TARGET_JSON);
        ASSERT_EQ(exec_http(&h.in, nullptr), 0);
        // A non-JSON content type yields no value. The input is marked invalid instead, and its
        // raw body is kept in error_body.
        EXPECT_EQ(h.in.target.json.value, nullptr);
        EXPECT_TRUE(h.in.invalid_content);
        EXPECT_EQ(std::string(h.in.error_body.data, h.in.error_body.len), "<html>no</html>");
        EXPECT_NE(log.text().find("Marking input as invalid, expected JSON content type, got text/html"), std::string::npos);
    }
    {
        input_holder h;
        prepare(h.in, "/broken", HTTP_TARGET_JSON);
        // A document that simply stops yields no value and no error code. Only malformed JSON, as
        // in /bad, fails the exchange with -3.
        ASSERT_EQ(exec_http(&h.in, nullptr), 0) << "an unfinished value is no transfer error";
        EXPECT_EQ(h.in.target.json.value, nullptr);
    }
    {
        input_holder h;
        prepare(h.in, "/bad", HTTP_TARGET_JSON);
        EXPECT_EQ(exec_http(&h.in, nullptr), -3);
        EXPECT_NE(log.text().find("Incoming JSON parsing error"), std::string::npos);
    }
}

TEST_F(HttpTest, MemoryTargetsStopAt64MiB) {
    // 65 MiB of zeros travel as a few kilobytes of gzip.
    server->add_route({.path = "/bomb", .content_type = "application/json", .body = std::string(65u << 20, ' '),
                       .gzip = true});
    // Both in-memory targets must give up at the same limit, with -3 and a store_error. Neither
    // may hold more than HTTP_MAX_MEMORY_BODY bytes.
    for (unsigned target : {HTTP_TARGET_MEMORY, HTTP_TARGET_JSON}) {
        input_holder h;
        prepare(h.in, "/bomb", target);
        EXPECT_EQ(exec_http(&h.in, nullptr), -3);
        EXPECT_STREQ(h.in.store_error, "Response body too large");
        EXPECT_LE(h.in.target.memory.len, HTTP_MAX_MEMORY_BODY);
    }
}

TEST_F(HttpTest, FileTargetWritesSyncedBlocks) {
    const std::string data = pattern(50000);
    write_file(files + "/img.bin", data);
    input_holder h;
    prepare(h.in, "/files/img.bin", HTTP_TARGET_FILE);
    const std::string local = dir.file("img.part");
    h.in.target.file.fd = open(local.c_str(), O_RDWR | O_CREAT, 0600);
    h.in.target.file.open = 1;
    // The hook is a capture-less lambda converted to a function pointer, so it can only reach
    // static storage. clear() resets the vector left over from earlier runs.
    static std::vector<int64_t> seen;
    seen.clear();
    h.in.data_hook = [](http_input *in) { seen.push_back(in->synced_bytes); };
    ASSERT_EQ(exec_http(&h.in, nullptr), 0);
    EXPECT_EQ(read_all(local), data);
    EXPECT_EQ(h.in.synced_bytes, 50000);
    EXPECT_EQ(h.in.body_size, 50000);
    ASSERT_FALSE(seen.empty());
    // 50000 bytes is three 16384-byte blocks (49152) plus 848. The hook only ever sees whole-block
    // counts, while the final synced_bytes still reaches 50000.
    for (int64_t s : seen)
        EXPECT_EQ(s % 16384, 0) << "synced in whole blocks until the end";
    ASSERT_NE(h.in.received_etag, nullptr);
    EXPECT_EQ(h.in.received_etag[0], '"');
}

// Each local file is the first k.local-20 good bytes followed by 20 'X' bytes. The resume point is
// byte 100. With 150 bytes, the cut at 100 removes the garbage at 130..149, and the file ends
// equal to the source. With 100 bytes, the X's at 80..99 survive the cut, so the content is not
// compared. With 50 bytes, there is nothing to cut at 100, giving -3 and range_error.
TEST_F(HttpTest, ResumeCutsOrRefusesTheLocalFile) {
    const std::string data = pattern(1000);
    write_file(files + "/img.bin", data);
    std::string etag;
    {
        input_holder h;
        prepare(h.in, "/files/img.bin");
        ASSERT_EQ(exec_http(&h.in, nullptr), 0);
        ASSERT_NE(h.in.received_etag, nullptr);
        etag = h.in.received_etag;
    }
    struct Case {
        size_t local;
        int rc;
        bool range_error;
    } cases[] = {{150, 0, false}, {100, 0, false}, {50, -3, true}};
    // The first fetch above supplies the ETag that set_range_headers sends with the range.
    for (const Case &k : cases) {
        const std::string local = dir.file("img.part");
        write_file(local, data.substr(0, k.local - 20) + std::string(20, 'X')); // garbage after the good part
        input_holder h;
        prepare(h.in, "/files/img.bin", HTTP_TARGET_FILE);
        h.in.target.file.fd = open(local.c_str(), O_RDWR);
        h.in.target.file.open = 1;
        ASSERT_EQ(set_range_headers(&h.in, etag.c_str(), 100), 0);
        const int rc = exec_http(&h.in, nullptr);
        EXPECT_EQ(rc, k.rc) << k.local;
        EXPECT_EQ(h.in.http->range_error, k.range_error) << k.local;
        if (k.rc == 0) {
            EXPECT_EQ(h.in.http_code, 206);
            EXPECT_EQ(h.in.total_size, 1000u);
            // synced_bytes counts from offset 0 of the local file, so the 100 kept bytes plus the
            // 900 received make 1000.
            EXPECT_EQ(h.in.synced_bytes, 1000) << "counted from the cut";
            if (k.local >= 120) {
                EXPECT_EQ(read_all(local), data) << k.local;
            }
        }
    }
    EXPECT_NE(log.text().find("Downloaded file is not large enough to seek, aborting"), std::string::npos);
    EXPECT_NE(log.text().find("Issuing range header bytes=100-"), std::string::npos);
}

// A full disk (a small tmpfs in a private mount namespace) empties the target file: nothing half
// written stays behind as if it were the start of the download. httpfetch runs the exchange there.
TEST_F(HttpTest, FullDiskEmptiesTheFile) {
    // 300000 bytes cannot fit in the 128 KiB tmpfs mounted by the script.
    write_file(files + "/img.bin", pattern(300000));
    ASSERT_EQ(nodeagent_tree_free(tree, nullptr), 0); // httpfetch opens (and locks) the tree itself
    tree = nullptr;
    const std::string mnt = dir.file("small");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    // If mount fails, the script exits 77 before printing anything. Otherwise it runs httpfetch
    // into the tmpfs and prints its exit status and the resulting file size.
    const std::string script = "mount -t tmpfs -o size=128k none \"$1\" || exit 77\n"
                               "\"$2\" -t \"$3\" -o \"$1/img.bin\" \"$4\"; echo \"status $?\"\n"
                               "echo \"size $(stat -c %s \"$1/img.bin\")\"\n";
    // unshare -m runs the shell in a private mount namespace, so the tmpfs mount is only visible
    // there. The arguments after "sh" become $1 to $4: the mount point, the httpfetch binary, the
    // root directory and the URL.
    const auto r = testsupport::run_program("/usr/bin/unshare", {"-m", "/bin/sh", "-c", script, "sh", mnt, HTTPFETCH_BIN,
                                                                 root, server->url("/files/img.bin")});
    // No "status" line means the fetch never ran, because the namespace or the mount could not be
    // set up. The test is then skipped rather than failed.
    if (r.out.find("status") == std::string::npos)
        GTEST_SKIP() << "no private mount namespace here: " << r.out << r.err;
    // On the full disk, httpfetch must exit with 1 and leave an empty file. Its error output must
    // report that 0 bytes were synced.
    EXPECT_NE(r.out.find("status 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("size 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("synced 0, error: No space left on device"), std::string::npos) << r.err;
}
