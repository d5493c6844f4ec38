// enroller against the provisioning service stand-in, in a network namespace of its own whose
// interface eth9 has the hardware address 02:00:5e:10:20:30 (see in-netns).
#include "support.h"

#include <gmock/gmock.h>

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "certkit_ossl.h"

using namespace enrtest;

namespace {

// Runs the enroller binary end to end against a local provisioning service process and checks both
// sides: the service's request log, and the files, FIFO bytes, exit status and log the enroller
// leaves. Service starts that process with the test PKI and reads back its port, and its knobs
// file is rewritten between runs to choose how token and sign requests are answered. enroll and
// direct Child launches give the enroller home, data and log paths under the Unit's root, and
// subject_of_request_in pulls the CSR out of a logged request line. kMac is eth9's hardware
// address as twelve hex digits without colons, the device id expected in the CSR subject, config
// and trigger files.
const std::string kMac = "02005e102030";
// The URL the service is started with through --serverurl; the tests expect it back in
// eolkeeper.json's production_url, with '/' escaped, and in url_triggered.
const std::string kServerUrl = "https://dm.example.invalid/omadm";

// One service process per Unit, kept alive by child for the object's lifetime; tests that loop
// reuse one Service and only rewrite knobs or remove log between cases.
struct Service {
    // All paths lie under <root>/svc: log gets one JSON line per handled request, knobs is JSON
    // the service reads to pick its replies, and port is the listening port as text.
    std::string dir, log, knobs, port;
    std::unique_ptr<Child> child;
    // cert names the TLS certificate and key pair in pki_dir that the service presents; one test
    // passes "other" to present one from another root.
    explicit Service(const Unit &unit, const std::string &cert = "server") {
        dir = unit.root + "/svc";
        fs::create_directories(dir);
        log = dir + "/requests.log";
        knobs = dir + "/knobs.json";
        // Mode 0600, holding the same key and secret the tests pass with -a and -k.
        spit(dir + "/creds", "APIKEY=KEY1\nSECRET=S3cret&=x\n", 0600);
        // An empty object, so every request gets the normal reply until a test writes knobs.
        spit(knobs, "{}");
        const std::string &p = pki_dir();
        child = std::make_unique<Child>(std::vector<std::string>{CLOUDSVC_BIN, "--cert", p + "/" + cert + ".pem", "--key", p + "/" + cert + ".key",
                            "--ca-cert", p + "/signer.pem", "--ca-key", p + "/signer.key", "--inter-cert",
                            p + "/inter.pem", "--inter-key", p + "/inter.key", "--inter2-cert", p + "/inter2.pem",
                            "--inter2-key", p + "/inter2.key", "--credentials",
                            dir + "/creds", "--serverurl", kServerUrl, "--log", log, "--knobs", knobs, "--port-file",
                            dir + "/port"},
                           dir + "/out");
        // The service writes the port file once it listens, so waiting up to 120 s lets url()
        // carry a port; on timeout only a failure is recorded and port stays empty.
        EXPECT_TRUE(wait_for([this] { return fs::exists(dir + "/port"); }, std::chrono::seconds(120)));
        port = slurp(dir + "/port");
        // Strips every trailing newline, e.g. "43121\n" becomes "43121".
        while (!port.empty() && port.back() == '\n')
            port.pop_back();
    }
    std::string url() const { return "https://localhost:" + port; }
    // Rereads the whole log on each call, so the count covers every request since the log was last
    // removed.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        std::istringstream in(slurp(log));
        std::string line;
        while (std::getline(in, line))
            out.push_back(line);
        return out;
    }
};

// A case of its own: no data directory, no log, the sign request answered with reply.
void next_case(const Unit &unit, const Service &svc, const std::string &reply) {
    // Removing data makes each case start unprovisioned; removing the log keeps find() from
    // matching a line of an earlier case.
    fs::remove_all(unit.data);
    fs::remove(unit.root + "/enroller.log");
    // Only the sign request gets the named reply and the token request is answered normally; reply
    // is pasted unescaped into the JSON, so it must not contain a quote.
    spit(svc.knobs, R"({"sign":{"reply":")" + reply + R"("}})");
}

// Runs enroller with its log in <root>/enroller.log; returns the exit status.
int enroll(const Unit &unit, std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(60)) {
    // The fixed options come first and args are appended, so a test's -i, -u, -a and -k follow -o,
    // -d and -L.
    std::vector<std::string> argv = {ENROLLER_BIN, "-o", unit.home, "-d", unit.data, "-L", unit.root + "/enroller.log"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv, unit.root + "/enroller.out");
    // Blocks until the enroller exits or limit passes and hands back what Child::wait returns;
    // tests compare it to 0 or 255.
    return c.wait(limit);
}

// A reader on the boot helper's trigger FIFO, opened before enroller runs.
struct TriggerReader {
    // Stays -1 if open fails, and the destructor then closes nothing.
    int fd = -1;
    explicit TriggerReader(const Unit &unit) {
        std::string dir = unit.data + "/misc/ota_events";
        fs::create_directories(dir);
        // An existing FIFO makes mkfifo fail, which is ignored, so a reused data directory keeps
        // working.
        mkfifo((dir + "/eolkeeper").c_str(), 0600);
        // O_NONBLOCK lets open return at once with no writer, and the open read end gives the
        // enroller's later open for writing a reader.
        fd = open((dir + "/eolkeeper").c_str(), O_RDONLY | O_NONBLOCK);
    }
    // Reads at most 16 bytes without blocking; no data, with read returning 0 or -1, gives an
    // empty string, so each call shows only what was written since the last one.
    std::string bytes() const {
        char buf[16];
        ssize_t n = read(fd, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
    ~TriggerReader() {
        if (fd >= 0)
            close(fd);
    }
};

// Returns "<subject> bits=<key bits> exts=<extension count>" for the CSR in one request log line,
// or an empty string when the line has no csr member or its body does not decode or parse.
std::string subject_of_request_in(const std::string &logline) {
    // The body is {"csr" : "<b64>"} inside the JSON log line, with '/' escaped.
    size_t at = logline.find("{\\\"csr\\\" : \\\"");
    if (at == std::string::npos)
        return "";
    // Skips the 13 characters of the matched {\"csr\" : \" text to reach the first base64
    // character.
    at += 13;
    // Takes everything up to the next escaped quote; with none, npos minus at makes substr run to
    // the end of the line.
    std::string b64 = logline.substr(at, logline.find("\\\"", at) - at);
    std::string clean;
    // Drops each backslash that precedes '/', turning the log's \/ back into '/', e.g. ab\/cd
    // becomes ab/cd; other backslashes stay.
    for (size_t i = 0; i < b64.size(); ++i)
        if (!(b64[i] == '\\' && i + 1 < b64.size() && b64[i + 1] == '/'))
            clean += b64[i];
    char *pem = nullptr;
    // A non-zero return is failure; on success pem is released with free at the end.
    if (openssl_base64_decode_buffer(clean.c_str(), &pem) != 0)
        return "";
    // Length -1 tells OpenSSL to read the buffer up to its terminating NUL.
    BIO *bio = BIO_new_mem_buf(pem, -1);
    X509_REQ *req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    std::string out;
    if (req) {
        char *s = X509_NAME_oneline(X509_REQ_get_subject_name(req), nullptr, 0);
        out = s;
        OPENSSL_free(s);
        // A get0 call: the key belongs to req and is not freed separately.
        EVP_PKEY *key = X509_REQ_get0_pubkey(req);
        out += " bits=" + std::to_string(EVP_PKEY_get_bits(key));
        // This stack is a new one, so it is freed with its extensions right after counting.
        STACK_OF(X509_EXTENSION) *exts = X509_REQ_get_extensions(req);
        out += " exts=" + std::to_string(sk_X509_EXTENSION_num(exts));
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
        X509_REQ_free(req);
    }
    BIO_free(bio);
    free(pem);
    return out;
}

} // namespace

// One unit runs four times: from nothing, then from a tree that matches, one whose device id
// differs and one whose installed config differs; only the first and the last two send requests.
TEST(EnrollerE2E, ProvisionsOnceThenOnlyTriggers) {
    Unit unit("full");
    unit.settings();
    Service svc(unit);
    // Opened before the first run and held over all four runs, so each bytes() call returns only
    // that run's trigger byte.
    TriggerReader trigger(unit);
    ASSERT_EQ(enroll(unit, {"-i", "eth9", "-u", svc.url(), "-a", "KEY1", "-k", "S3cret&=x"}), 0)
        << slurp(unit.root + "/enroller.log");

    auto reqs = svc.requests();
    // Exactly one token request and one sign request, in that order.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0].find("\"path\":\"\\/oauth\\/token\""), std::string::npos) << reqs[0];
    // The secret's '&' and '=' are percent-encoded as %26 and %3D in the form body, so they do not
    // split its fields.
    EXPECT_NE(reqs[0].find("\"body\":\"grant_type=password&api_key=KEY1&secret=S3cret%26%3Dx\""), std::string::npos)
        << reqs[0];
    EXPECT_NE(reqs[1].find("\"path\":\"\\/api\\/v2\\/devices\\/sign_csr\""), std::string::npos);
    // The device id is the last query parameter of the sign request, and the service log escapes
    // '/' in paths.
    EXPECT_NE(reqs[1].find("&mac=" + kMac + "\""), std::string::npos) << reqs[1];
    EXPECT_NE(reqs[1].find("\"query\":\"access_token="), std::string::npos);
    EXPECT_NE(reqs[1].find("\"content_type\":\"application\\/json\""), std::string::npos);
    // The CSR carries the device id as CN, a 2048-bit key and two extensions.
    EXPECT_EQ(subject_of_request_in(reqs[1]),
              "/OU=qm7_device/O=Vantrelli/L=Stuttgart/C=US/ST=CA/CN=" + kMac + " bits=2048 exts=2");

    const std::string c = unit.certs();
    // The CSR and its config are removed once the certificate is stored.
    EXPECT_FALSE(fs::exists(c + "/csr.req"));
    EXPECT_FALSE(fs::exists(c + "/csr.conf"));
    // The certs directory is owner-only rwx (0700) and the key file 0600.
    EXPECT_EQ(fs::status(c).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(c + "/server_key_file.pem").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(openssl_verify_cert_pem_format((c + "/server_cert_file.pem").c_str(), (c + "/server_ca_file.pem").c_str()),
              0);
    EXPECT_EQ(openssl_verify_private_key_with_cert((c + "/server_cert_file.pem").c_str(),
                                                   (c + "/server_key_file.pem").c_str()),
              0);
    // Both CA files hold exactly the service's signer certificate.
    EXPECT_EQ(slurp(c + "/server_ca_file.pem"), slurp(pki_dir() + "/signer.pem"));
    EXPECT_EQ(slurp(c + "/signature_ca_file.pem"), slurp(pki_dir() + "/signer.pem"));
    std::string cfg = slurp(unit.data + "/etc/eolkeeper.json");
    EXPECT_NE(cfg.find("\"sn\":\"" + kMac + "\""), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("\"production_url\":\"https:\\/\\/dm.example.invalid\\/omadm\""), std::string::npos) << cfg;
    // Only the device id and production URL are filled in; work_dir keeps its unexpanded variable
    // from the installed file.
    EXPECT_NE(cfg.find("\"work_dir\":\"$ORVIX_DATA_DIR"), std::string::npos) << "the rest as installed";
    EXPECT_THAT(slurp(c + "/cert_triggered"),
                testing::MatchesRegex("Cert Provisioned Date: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\nSID:" + kMac + "\n"));
    EXPECT_THAT(slurp(c + "/url_triggered"),
                testing::MatchesRegex("URL Provisioned Date: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\nURL:" + kServerUrl +
                                      "\n"));
    // The run writes a single 0x01 byte to the trigger FIFO.
    EXPECT_EQ(trigger.bytes(), std::string(1, '\x01'));
    std::string log = slurp(unit.root + "/enroller.log");
    // Neither the API key nor the secret reaches the log.
    EXPECT_EQ(log.find("S3cret"), std::string::npos) << "no secret in the log";
    EXPECT_EQ(log.find("KEY1"), std::string::npos);

    // The boot helper has written the tree: a second run makes no request and still triggers.
    unit.tree(kMac, kServerUrl);
    // Removed so the checks below show whether this run creates it again.
    fs::remove(unit.data + "/misc/eol.triggering");
    ASSERT_EQ(enroll(unit, {"-i", "eth9", "-u", svc.url(), "-a", "KEY1", "-k", "S3cret&=x"}), 0);
    // No new request: the count is still the two from the first run.
    EXPECT_EQ(svc.requests().size(), 2u);
    EXPECT_EQ(trigger.bytes(), std::string(1, '\x01'));
    EXPECT_FALSE(fs::exists(unit.data + "/misc/eol.triggering"));

    // A tree whose device id differs, then differing node sets: provisioned again each time.
    unit.tree("0000deadbeef", kServerUrl);
    ASSERT_EQ(enroll(unit, {"-i", "eth9", "-u", svc.url(), "-a", "KEY1", "-k", "S3cret&=x"}), 0);
    // A differing device id starts provisioning again, adding a token and a sign request.
    EXPECT_EQ(svc.requests().size(), 4u);
    EXPECT_TRUE(fs::exists(unit.data + "/misc/eol.triggering"));
    // The marker file is created empty.
    EXPECT_EQ(fs::file_size(unit.data + "/misc/eol.triggering"), 0u);

    unit.tree(kMac, kServerUrl);
    fs::remove(unit.data + "/misc/eol.triggering");
    // An installed config with an empty sn and a different server_id; with a matching tree, this
    // run still provisions again and adds two requests.
    spit(unit.home + "/etc/eolkeeper.json",
         "{ \"vehicle_status\": { \"sn\": \"\" }, \"dm_tree\": { \"dm_tree_node\": { \"server_id\": \"other\" } } }");
    ASSERT_EQ(enroll(unit, {"-i", "eth9", "-u", svc.url(), "-a", "KEY1", "-k", "S3cret&=x"}), 0);
    EXPECT_EQ(svc.requests().size(), 6u);
    EXPECT_TRUE(fs::exists(unit.data + "/misc/eol.triggering"));
}

// With no -u, the URL and credentials come from the encrypted server.conf; the -a and -k values
// WRONG are not used, as the token request carries KEY1.
TEST(EnrollerE2E, CredentialFileCompletesAndReplacesWhenNoUrlIsGiven) {
    Unit unit("credfile");
    const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    // cred_key and cred_iv reach the enroller through settings; the test encrypts with the same
    // key.
    unit.settings("cred_key=" + key + "\ncred_iv=0123456789abcdef0123456789abcde\n");
    Service svc(unit);
    // Plaintext layout: APIKEY and SECRET lines, then a ==DOMAIN= line carrying the service URL.
    std::string plain = "APIKEY=KEY1\nSECRET=S3cret&=x\n==DOMAIN=" + svc.url() + "\n";
    unsigned char *cipher = nullptr;
    // ECB takes no IV, hence nullptr; n is the ciphertext length, and only a positive n counts as
    // success.
    int n = openssl_aes_encrypt(reinterpret_cast<const unsigned char *>(plain.data()), static_cast<int>(plain.size()),
                                reinterpret_cast<const unsigned char *>(key.data()), nullptr, "aes-256-ecb", &cipher, 0);
    ASSERT_GT(n, 0);
    // The ciphertext is written as raw binary, mode 0600.
    spit(unit.home + "/etc/config/server.conf", std::string(reinterpret_cast<char *>(cipher), static_cast<size_t>(n)),
         0600);
    free(cipher);
    ASSERT_EQ(enroll(unit, {"-i", "eth9", "-a", "WRONG", "-k", "WRONG"}), 0) << slurp(unit.root + "/enroller.log");
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0].find("api_key=KEY1&secret=S3cret%26%3Dx"), std::string::npos) << reqs[0];
    EXPECT_TRUE(fs::exists(unit.certs() + "/server_cert_file.pem"));
    // Nothing decrypted is left on disk.
    for (const std::string &dir : {unit.home, unit.data}) {
        // Every regular file under home and data is scanned, so a decrypted copy of server.conf
        // anywhere would fail the check.
        for (const auto &e : fs::recursive_directory_iterator(dir)) {
            if (e.is_regular_file()) {
                EXPECT_EQ(slurp(e.path().string()).find("S3cret"), std::string::npos) << e.path();
            }
        }
    }
    EXPECT_EQ(slurp(unit.root + "/enroller.log").find("S3cret"), std::string::npos);
}

// lo gives no usable device id, so the run exits 255 with Invalid VIN logged and creates nothing
// under data/misc; -h prints usage to standard output and exits 0.
TEST(EnrollerE2E, NoDeviceIdOrHelpDoNothing) {
    Unit unit("novin");
    unit.settings();
    EXPECT_EQ(enroll(unit, {"-i", "lo", "-u", "https://localhost:1", "-a", "A", "-k", "B"}), 255);
    EXPECT_NE(slurp(unit.root + "/enroller.log").find("Invalid VIN"), std::string::npos);
    EXPECT_EQ(enroll(unit, {"-h"}), 0);
    std::string out = slurp(unit.root + "/enroller.out");
    EXPECT_NE(out.find("-u <Domain URL>"), std::string::npos) << out;
    EXPECT_NE(out.find("-U <convert VIN into upper case>"), std::string::npos);
    EXPECT_FALSE(fs::exists(unit.data + "/misc"));
}

// Each knob fails one attempt with its line; the next attempt, with the knob cleared, succeeds.
TEST(EnrollerE2E, FailedRepliesAreRetriedUntilOneSucceeds) {
    // knobs is written to the service before the run, path names the request whose arrival means
    // the failing reply was asked for, and line is the text the log must then show.
    struct Case {
        const char *knobs;
        const char *path;
        const char *line;
    } cases[] = {
        {R"({"token":{"reply":"nonjson"}})", "oauth", "Invalid Response"},
        {R"({"token":{"reply":"missing","member":"access_token"}})", "oauth",
         "No 'access_token' found in received response"},
        {R"({"sign":{"reply":"missing","member":"cert"}})", "sign_csr", "No Certs Found in JSON"},
        {R"({"sign":{"reply":"missing","member":"ca"}})", "sign_csr", "No CA Found in JSON"},
        {R"({"sign":{"reply":"missing","member":"serverurl"}})", "sign_csr", "No serverurl Found in JSON"},
        {R"({"sign":{"reply":"status500"}})", "sign_csr", "curl_easy_perform() failed: HTTP response code said error"},
        {R"({"sign":{"reply":"badb64"}})", "sign_csr", "Could not convert received certificate"},
        {R"({"sign":{"reply":"huge"}})", "sign_csr", "curl_easy_perform() failed: reply too large"},
        {R"({"sign":{"reply":"truncated"}})", "sign_csr", "curl_easy_perform() failed: Transferred a partial file"},
        {R"({"token":{"delay_ms":2500}})", "oauth", "Timeout was reached"},
    };
    // No settings call here: each iteration writes settings itself, with or without the short
    // timeout.
    Unit unit("knobs");
    Service svc(unit);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.knobs);
        // Only the delayed reply gets the short timeout: on a loaded machine the huge one can take longer.
        const bool timeout = std::string(k.line) == "Timeout was reached";
        // http_timeout_s=1 against a 2500 ms delay makes the token request time out.
        unit.settings(timeout ? "http_timeout_s=1\n" : "");
        fs::remove_all(unit.data);
        fs::remove(unit.root + "/enroller.log");
        // Removing the service log makes the wait below see only this case's requests.
        fs::remove(svc.log);
        spit(svc.knobs, k.knobs);
        Child c({ENROLLER_BIN, "-o", unit.home, "-d", unit.data, "-L", unit.root + "/enroller.log", "-i", "eth9", "-u",
                 svc.url(), "-a", "KEY1", "-k", "S3cret&=x"},
                unit.root + "/enroller.out");
        // Waits up to 300 s for the first request to path, the attempt that gets the failing
        // reply.
        ASSERT_TRUE(wait_for(
            [&] {
                for (const auto &r : svc.requests())
                    if (r.find(k.path) != std::string::npos)
                        return true;
                return false;
            },
            std::chrono::seconds(300)))
            << slurp(unit.root + "/enroller.log") << slurp(unit.root + "/enroller.out");
        // Clearing the knobs gives the retry normal replies, so the enroller can finish and exit
        // 0.
        spit(svc.knobs, "{}");
        ASSERT_EQ(c.wait(std::chrono::seconds(60)), 0);
        std::string log = slurp(unit.root + "/enroller.log");
        EXPECT_NE(log.find(k.line), std::string::npos) << log;
        // Each failed attempt logs this line besides its own cause.
        EXPECT_NE(log.find("Unable to get server certs and URL"), std::string::npos);
        EXPECT_FALSE(fs::exists(unit.certs() + "/csr.req"));
        EXPECT_FALSE(fs::exists(unit.certs() + "/csr.conf"));
        EXPECT_TRUE(fs::exists(unit.certs() + "/url_triggered"));
        // No .tmp file of the failed attempt is left behind.
        for (const char *tmp : {"/server_cert_file.pem.tmp", "/server_ca_file.pem.tmp", "/signature_ca_file.pem.tmp"})
            EXPECT_FALSE(fs::exists(unit.certs() + tmp));
    }
}

// A reply whose certificate is not for the unit's key, does not chain to the CA it comes with, is not
// valid now or comes with a certificate outside its chain fails its attempt with nothing stored: the
// unit is not counted as provisioned and enroller keeps asking.
TEST(EnrollerE2E, ACertificateThatDoesNotFitIsNeverStored) {
    struct Case {
        const char *reply;
        const char *line;
    } cases[] = {
        {"foreigncert", "Received certificate is not for the key of this unit"},
        {"foreignca", "Received certificate is not issued by the received CA"},
        {"expired", "Received certificate is outside its validity period"},
        {"notyet", "Received certificate is outside its validity period"},
        {"extras", "Received certificate comes with a certificate outside its chain: /CN=localhost"},
        {"staleinter", "Received CA certificate /CN=Test Device Intermediate is outside its validity period"},
        {"staleca", "Received CA certificate /CN=Test Device Intermediate is outside its validity period"},
    };
    Unit unit("foreign");
    // The next attempt would write its own .tmp files: it waits until the files of this one are checked.
    unit.settings("retry_pause_ms=600000\n");
    Service svc(unit);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.reply);
        next_case(unit, svc, k.reply);
        Child c({ENROLLER_BIN, "-o", unit.home, "-d", unit.data, "-L", unit.root + "/enroller.log", "-i", "eth9", "-u",
                 svc.url(), "-a", "KEY1", "-k", "S3cret&=x"},
                unit.root + "/enroller.out");
        // True once an attempt has failed; the log is reread on each call.
        const auto failed = [&] {
            return slurp(unit.root + "/enroller.log").find("Unable to get server certs and URL") != std::string::npos;
        };
        // An exit (0 before the check) ends the wait as well: the attempt must fail and be retried.
        int exit_status = -1;
        EXPECT_TRUE(wait_for(
            [&] {
                int st = 0;
                // Reaps the enroller without blocking only while no failure is logged, so an exit
                // after the failure line is not recorded; pid -1 then ends the wait.
                if (!failed() && waitpid(c.pid, &st, WNOHANG) == c.pid) {
                    // A normal exit keeps its code and death by a signal gives 128 plus its
                    // number, e.g. SIGTERM (15) gives 143.
                    exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                    c.pid = -1;
                }
                return failed() || c.pid < 0;
            },
            std::chrono::seconds(300)));
        // -1 means the enroller was still running, in its pause before retrying, when the failure
        // was seen.
        EXPECT_EQ(exit_status, -1) << "enroller ended";
        EXPECT_TRUE(failed()) << slurp(unit.root + "/enroller.log");
        EXPECT_NE(slurp(unit.root + "/enroller.log").find(k.line), std::string::npos);
        // Neither the CSR nor any certificate, CA, trigger or .tmp file exists after the failed
        // attempt.
        for (const char *name : {"/csr.req", "/csr.conf", "/server_cert_file.pem", "/server_ca_file.pem",
                                 "/signature_ca_file.pem", "/cert_triggered", "/url_triggered",
                                 "/server_cert_file.pem.tmp", "/server_ca_file.pem.tmp",
                                 "/signature_ca_file.pem.tmp"})
            EXPECT_FALSE(fs::exists(unit.certs() + name)) << name;
        // Without a stored certificate the config is not written either.
        EXPECT_FALSE(fs::exists(unit.data + "/etc/eolkeeper.json"));
    }
}

// The service presents a TLS certificate from another root, so the connection fails before any
// request is logged and no certificate is stored.
TEST(EnrollerE2E, ServerCertificateFromAnotherRootIsRefused) {
    Unit unit("otherca");
    unit.settings();
    Service svc(unit, "other");
    Child c({ENROLLER_BIN, "-o", unit.home, "-d", unit.data, "-L", unit.root + "/enroller.log", "-i", "eth9", "-u",
             svc.url(), "-a", "KEY1", "-k", "S3cret&=x"},
            unit.root + "/enroller.out");
    // Waits for the first failed transfer; the enroller is still running, so its /proc entry can
    // be read next.
    EXPECT_TRUE(wait_for([&] { return slurp(unit.root + "/enroller.log").find("curl_easy_perform() failed") !=
                                      std::string::npos; },
                         std::chrono::seconds(300)));
    // The key and secret no longer show in the running process's argument list.
    std::string cmdline = slurp("/proc/" + std::to_string(c.pid) + "/cmdline");
    // The option letters stay in the argument list; only their values are gone.
    EXPECT_NE(cmdline.find("-a"), std::string::npos);
    EXPECT_EQ(cmdline.find("KEY1"), std::string::npos);
    EXPECT_EQ(cmdline.find("S3cret"), std::string::npos);
    c.stop();
    // TLS failed before any request, so the service logged none.
    EXPECT_TRUE(svc.requests().empty());
    EXPECT_FALSE(fs::exists(unit.certs() + "/server_cert_file.pem"));
}

// Counts occurrences of what in text; stepping one past each match also counts overlaps, e.g.
// count_of("aaa", "aa") is 2.
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1))
        ++n;
    return n;
}

// The unit's certificate is found among what the reply sends, checked through the intermediates sent
// with it against the CA certificates that come with it, and stored as checked: the unit's certificate,
// then the intermediates it came with in the order of its chain; no text outside the PEM blocks.
TEST(EnrollerE2E, WhatIsStoredIsExactlyWhatWasChecked) {
    const std::string &p = pki_dir();
    const std::string signer = slurp(p + "/signer.pem"), inter = slurp(p + "/inter.pem"),
                      inter2 = slurp(p + "/inter2.pem");
    // reply picks the sign reply; ca_file is the expected content of both CA files; "deep" and
    // "deepswapped" expect the same tail, so intermediates are stored in chain order whatever
    // order they are sent in.
    struct Case {
        const char *reply;
        std::string after_unit, ca_file; // what the certificate file holds after the unit's certificate
    } cases[] = {
        {"chain", "", signer + inter},
        {"intercert", inter, signer},
        {"interboth", inter, signer + inter},
        {"deep", inter2 + inter, signer},
        {"deepswapped", inter2 + inter, signer},
        {"text", inter, signer},
    };
    Unit unit("stored");
    unit.settings();
    Service svc(unit);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.reply);
        next_case(unit, svc, k.reply);
        ASSERT_EQ(enroll(unit, {"-i", "eth9", "-u", svc.url(), "-a", "KEY1", "-k", "S3cret&=x"}), 0)
            << slurp(unit.root + "/enroller.log");
        const std::string c = unit.certs();
        const std::string cert = slurp(c + "/server_cert_file.pem");
        // Guards the substr below against a file shorter than the expected tail.
        ASSERT_GT(cert.size(), k.after_unit.size());
        // The unit's certificate is whatever precedes the expected tail, e.g. with after_unit
        // inter2 + inter, the file minus those two PEM texts.
        const std::string unit_cert = cert.substr(0, cert.size() - k.after_unit.size());
        EXPECT_EQ(cert.substr(unit_cert.size()), k.after_unit) << cert;
        // That prefix must hold a single PEM certificate.
        EXPECT_EQ(count_of(unit_cert, "-----BEGIN CERTIFICATE-----"), 1u) << cert;
        // 26 is the length of the END marker line with its newline, so the prefix ends exactly at
        // a PEM block with no text after it.
        EXPECT_EQ(unit_cert.substr(unit_cert.size() - 26), "-----END CERTIFICATE-----\n") << cert;
        EXPECT_EQ(slurp(c + "/server_ca_file.pem"), k.ca_file);
        EXPECT_EQ(slurp(c + "/signature_ca_file.pem"), k.ca_file);
        // The stored certificate is the one for the unit's key.
        EXPECT_EQ(openssl_verify_private_key_with_cert((c + "/server_cert_file.pem").c_str(),
                                                       (c + "/server_key_file.pem").c_str()),
                  0);
        // openssl verify against the stored CA file, taking intermediates from the certificate
        // file itself; exit 0 means the stored files form a chain that verifies.
        Child verify({"/usr/bin/openssl", "verify", "-CAfile", c + "/server_ca_file.pem", "-untrusted",
                      c + "/server_cert_file.pem", c + "/server_cert_file.pem"},
                     unit.root + "/verify.out");
        EXPECT_EQ(verify.wait(std::chrono::seconds(30)), 0) << slurp(unit.root + "/verify.out");
        // url_triggered exists after every case, so each run completed provisioning.
        EXPECT_TRUE(fs::exists(c + "/url_triggered"));
    }
}
