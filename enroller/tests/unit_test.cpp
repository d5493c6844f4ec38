// The tool's parts without the network: credentials, replies, the provisioned check, settings.
#include "support.h"

#include "certkit_ossl.h"
#include "enroller.h"

using namespace enrtest;
using enroller::Context;

// Each case pairs a credentials text with the apikey, secret and domain expected after parsing.
// The empty text expects all three to stay empty, so when no line matches, parse_credentials
// leaves a fresh Credentials as it was.
TEST(Credentials, LinesAreSplitAtTheFirstEqualsSign) {
    struct Case {
        const char *text, *apikey, *secret, *domain;
    } cases[] = {
        {"APIKEY=k\nSECRET=s\nDOMAIN=https://h\n", "k", "s", "https://h"},
        {"==APIKEY=k=v\nSECRET=\n", "k=v", "", ""},          // leading '=' skipped; value keeps later ones
        {"APIKEY k\nOTHER=x\nDOMAIN=d", "", "", "d"},          // no '=', unknown key, no final line end
        {"SECRET=a\nSECRET=b\n", "", "b", ""},                 // the last one counts
        {"", "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh Credentials for each case keeps values from an earlier case from passing as this
        // case's result.
        enroller::Credentials out;
        enroller::parse_credentials(c.text, out);
        EXPECT_EQ(out.apikey.value, c.apikey);
        EXPECT_EQ(out.secret.value, c.secret);
        EXPECT_EQ(out.domain, c.domain);
    }
}

// Each body is paired with the expected return code and token. Every rejected body also expects an
// empty token, so a failed parse must not leave part of a token behind.
TEST(Replies, TokenNeedsOneJsonObjectWithAStringToken) {
    struct Case {
        const char *body;
        int rc;
        const char *token;
    } cases[] = {
        {R"({"access_token":"abc","expires_in":7200,"created_at":5})", 0, "abc"},
        {R"({"access_token":"abc"} )", 0, "abc"},
        {R"({"access_token":"abc"}{"x":1})", -1, ""},  // not one document
        {R"({"access_token":12})", -1, ""},
        {R"({"expires_in":1})", -1, ""},
        {R"(["access_token"])", -1, ""},
        {"<html>", -1, ""},
        {"", -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        enroller::Secret token;
        // Only the return code and the token are checked. The expires_in and created_at values
        // read into these are not compared.
        long long expires = 0, created = 0;
        EXPECT_EQ(enroller::parse_token_reply(c.body, token, expires, created), c.rc);
        EXPECT_EQ(token.value, c.token);
    }
}

namespace {

// Base64-encodes a file's content through certkit, which hands back an allocated buffer in out.
// The text is copied into the string before free. A null buffer yields an empty string, and a
// failed encode is recorded without stopping the test.
std::string b64_of_file(const std::string &path) {
    char *out = nullptr;
    EXPECT_EQ(openssl_base64_encode_from_file_to_buffer(path.c_str(), &out), 0);
    std::string s = out ? out : "";
    free(out);
    return s;
}

// Builds a Context on the unit's home and data directories with the given device id.
// overwrite_existing lets the key copy be repeated on a unit that already has one.
Context context(const Unit &unit, const std::string &id = "02005e102030") {
    Context ctx;
    ctx.home = unit.home;
    ctx.data = unit.data;
    ctx.device_id = id;
    fs::create_directories(unit.certs());
    // The unit's key, for which the test CA issued device.pem.
    fs::copy_file(pki_dir() + "/device.key", unit.certs() + "/server_key_file.pem", fs::copy_options::overwrite_existing);
    return ctx;
}

} // namespace

// One unit serves every bad case, so a file left behind by any rejected reply would also fail the
// checks of the cases after it.
TEST(Replies, SignReplyStoresEverythingOrNothingItCannotTrust) {
    Unit unit("reply");
    Context ctx = context(unit);
    const std::string pem = b64_of_file(pki_dir() + "/device.pem"), ca = b64_of_file(pki_dir() + "/signer.pem");
    // Certificates of the test PKI that do not fit: another key's (issued by another root), another CA.
    const std::string foreign = b64_of_file(pki_dir() + "/server.pem"), root = b64_of_file(pki_dir() + "/trust.pem");
    struct Case {
        std::string body;
        int rc;
    } cases[] = {
        {R"({"cert":")" + foreign + R"(","ca":")" + ca + R"(","serverurl":"https://u"})", -1},
        {R"({"cert":")" + pem + R"(","ca":")" + root + R"(","serverurl":"https://u"})", -1},
        {R"({"cert":")" + pem + R"(","ca":")" + foreign + R"(","serverurl":"https://u"})", -1},
        {R"({"cert":")" + pem + R"(","ca":")" + pem + R"(","serverurl":"https://u"})", -1},  // its own CA
        {R"({"ca":")" + ca + R"(","serverurl":"https://u"})", -1},
        {R"({"cert":")" + pem + R"(","serverurl":"https://u"})", -1},
        {R"({"cert":")" + pem + R"(","ca":")" + ca + R"("})", -1},
        {R"({"cert":"!!!!","ca":")" + ca + R"(","serverurl":"https://u"})", -1},
        {R"({"cert":"aGVsbG8=","ca":")" + ca + R"(","serverurl":"https://u"})", -1},  // Base64, not a certificate
        {R"({"cert":")" + pem + R"(","ca":")" + ca + R"(","serverurl":"https://u\nSID:x"})", -1},
        {R"({"cert":")" + pem + R"(","ca":")" + ca + R"(","serverurl":"https://u\u0000x"})", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        // Each bad reply must return -1 and leave no certificate, temporary certificate or
        // url_triggered file.
        EXPECT_EQ(enroller::process_sign_reply(ctx, c.body), c.rc);
        EXPECT_FALSE(fs::exists(unit.certs() + "/server_cert_file.pem"));
        EXPECT_FALSE(fs::exists(unit.certs() + "/server_cert_file.pem.tmp"));
        EXPECT_FALSE(fs::exists(unit.certs() + "/url_triggered"));
    }
    // A device id longer than 36 characters is cut after "SID:".
    ctx.device_id = std::string(40, 'a');
    // With a 40-character id the good reply succeeds. cert_triggered must hold "SID:" followed by
    // exactly 36 'a' between line ends, so the last 4 are dropped. The stored certificate must
    // equal device.pem byte for byte, which means the Base64 "cert" is written back as the
    // original PEM text.
    ASSERT_EQ(enroller::process_sign_reply(ctx, R"({"cert":")" + pem + R"(","ca":")" + ca + R"(","serverurl":"https://u"})"),
              0);
    EXPECT_NE(slurp(unit.certs() + "/cert_triggered").find("\nSID:" + std::string(36, 'a') + "\n"), std::string::npos);
    EXPECT_EQ(slurp(unit.certs() + "/server_cert_file.pem"), slurp(pki_dir() + "/device.pem"));

    // An installed configuration without the key path fails the reply before any provisioning file.
    fs::remove(unit.certs() + "/cert_triggered");
    spit(unit.home + "/etc/eolkeeper.json", R"({"dm_tree":{}})");
    EXPECT_EQ(enroller::process_sign_reply(ctx, R"({"cert":")" + pem + R"(","ca":")" + ca + R"(","serverurl":"https://u"})"),
              -1);
    EXPECT_FALSE(fs::exists(unit.certs() + "/cert_triggered"));
}

// A provisioned unit (files written by a good reply, tree written by the boot helper), then one
// difference at a time.
TEST(ProvisionedCheck, EveryMismatchAsksForProvisioningAgain) {
    // The same id and url feed both the sign reply and the tree files, so the unchanged case has
    // every source agreeing.
    const std::string id = "02005e102030", url = "https://u/dm";
    struct Case {
        const char *name;
        std::function<void(const Unit &)> change;
        bool provisioned;
    } cases[] = {
        {"matching", [](const Unit &) {}, true},
        {"no url file", [](const Unit &u) { fs::remove(u.certs() + "/url_triggered"); }, false},
        {"empty cert file", [](const Unit &u) { spit(u.certs() + "/cert_triggered", ""); }, false},
        {"tree device id differs", [](const Unit &u) { u.tree("0000deadbeef", "https://u/dm"); }, false},
        {"tree url differs", [](const Unit &u) { u.tree("02005e102030", "https://other"); }, false},
        {"no tree", [](const Unit &u) { fs::remove_all(u.data + "/InVehicle-Certs"); }, false},
        {"node sets differ",
         [](const Unit &u) {
             // Unit's default home configuration names server_id lumivark. This one names x, so
             // the node sets no longer agree.
             spit(u.home + "/etc/eolkeeper.json",
                  R"({"vehicle_status":{"sn":""},"dm_tree":{"dm_tree_node":{"server_id":"x"}}})");
         },
         false},
        {"data configuration unreadable", [](const Unit &u) { spit(u.data + "/etc/eolkeeper.json", "{"); }, false},
        {"file holds another serial",
         [](const Unit &u) { spit(u.certs() + "/cert_triggered", "Cert Provisioned Date: x\nSID:0000deadbeef\n"); },
         false},
        {"line without a tag only",
         [](const Unit &u) { spit(u.certs() + "/url_triggered", "URL Provisioned Date: x\n"); }, false},
    };
    const std::string pem = b64_of_file(pki_dir() + "/device.pem"), ca = b64_of_file(pki_dir() + "/signer.pem");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Unit removes its directory when made and when destroyed, and the previous iteration's
        // Unit is gone before this one is built. Each case therefore starts from an empty
        // directory at the same path.
        Unit unit("check");
        Context ctx = context(unit, id);
        // The good reply writes cert_triggered, url_triggered and the certificate. unit.tree then
        // adds the tree the boot helper would write, and change applies the one difference of the
        // case.
        ASSERT_EQ(enroller::process_sign_reply(
                      ctx, R"({"cert":")" + pem + R"(","ca":")" + ca + R"(","serverurl":")" + url + R"("})"),
                  0);
        unit.tree(id, url);
        c.change(unit);
        EXPECT_EQ(enroller::is_provisioned(ctx), c.provisioned);
        // eol.triggering must exist exactly when the check says the unit is not provisioned, so a
        // negative answer leaves that flag behind.
        EXPECT_EQ(fs::exists(unit.data + "/misc/eol.triggering"), !c.provisioned);
    }
}

// Every case rewrites the same path with its own mode. Mode 0644 fails even with check_host and
// locality present, so readability by others alone rejects the file. A non-numeric retry pause, a
// zero HTTP timeout and a negative trigger wait are each rejected.
TEST(Settings, FileMustBePrivateAndComplete) {
    Unit unit("settings");
    const std::string path = enroller::settings_path(unit.home);
    struct Case {
        std::string text;
        mode_t mode;
        int rc;
    } cases[] = {
        {"check_host=h\nlocality=L\ncred_key=k\nretry_pause_ms=10\n", 0600, 0},
        {"check_host=h\nlocality=L\n", 0644, -1},  // readable by others
        {"check_host=h\n", 0600, -1},              // no locality
        {"check_host=h\nlocality=L\nretry_pause_ms=soon\n", 0600, -1},
        {"check_host=h\nlocality=L\nhttp_timeout_s=0\n", 0600, -1},
        {"check_host=h\nlocality=L\ntrigger_wait_s=-1\n", 0600, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        spit(path, c.text, c.mode);
        enroller::Settings s;
        EXPECT_EQ(enroller::load_settings(path, s), c.rc);
        // Only the first case loads, and its cred_key and retry_pause_ms are checked as parsed
        // values.
        if (c.rc == 0) {
            EXPECT_EQ(s.cred_key.value, "k");
            EXPECT_EQ(s.retry_pause_ms, 10);
        }
    }
    enroller::Settings s;
    // A settings file that does not exist is an error, not an empty set of settings.
    EXPECT_EQ(enroller::load_settings(unit.root + "/missing", s), -1);
}

// The trigger FIFO is the boot helper's: enroller never makes it. (Waiting for a boot helper that starts
// later: enroller_eol_test.)
TEST(Trigger, WritesOneByteOnceTheBootHelperReads) {
    Unit unit("trigger");
    const std::string dir = unit.data + "/misc/ota_events", fifo = dir + "/eolkeeper";
    // The second argument is a wait of 0, so every call here returns at once instead of waiting
    // for a reader.
    EXPECT_FALSE(enroller::pull_trigger(unit.data, 0)); // nothing there: nothing made, nothing sent
    EXPECT_FALSE(fs::exists(dir));
    fs::create_directories(dir);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO with no reader makes the call return false rather than block.
    EXPECT_FALSE(enroller::pull_trigger(unit.data, 0)); // nobody reads

    // O_NONBLOCK lets this thread open the read end without waiting for a writer, so a reader is
    // already present when pull_trigger opens the FIFO to write.
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(enroller::pull_trigger(unit.data, 0));
    char buf[8];
    // Exactly one byte arrives even though eight could be read.
    EXPECT_EQ(read(fd, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], '\x01');
    close(fd);
}
