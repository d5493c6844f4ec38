// The local CA end to end: provisioning runs, certforge, agent request signing and package metadata,
// checked with the openssl program where it can tell. Every test runs in a network namespace whose
// one interface has a known hardware address, so the CA pass phrase is reproducible.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>

#include <zip.h>

#include "certkit.h"
#include "testutil.h"

using namespace cktest;

namespace {

// Hardware address given to the one interface in the namespace; get_mac returns it without colons.
const char kMac[] = "02:11:22:33:44:55";
// The expected pass phrase: the SHA-256 hex digest of the colon-free address, a slash and
// CERTKIT_CA_LABEL. get_ca_password must produce the same text.
const std::string kPass = sha256_hex(std::string("021122334455/") + CERTKIT_CA_LABEL);

// OIDs of the two custom certificate extensions. ext_der reads them so their DER can be compared
// with the seq/set_of values built here.
const char kBusAddr[] = "1.3.6.1.4.1.61827.1.6";
const char kBusGroups[] = "1.3.6.1.4.1.61827.1.7";

// Builds one address entry: a SEQUENCE of the OID for the given kind and either a DER NULL (empty
// path) or a UTF8String path. For example, addr(3, "/ECU/A") is SEQUENCE { OID ...2.3, UTF8String
// "/ECU/A" }.
std::string addr(int kind, const std::string &path = {}) {
    return seq({oid("1.3.6.1.4.1.61827.2." + std::to_string(kind)), path.empty() ? der_null() : utf8(path)});
}

// Returns the permission bits, including setuid, setgid and sticky, or -1 if stat fails. A
// comparison with 0600 therefore checks the exact mode.
int mode_of(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Each test gets its own TempDir t. SetUp skips the test when no network namespace with kMac can
// be entered, because every pass phrase check depends on that address.
class Pki : public ::testing::Test {
  protected:
    TempDir t;
    void SetUp() override {
        if (!enter_netns_with_mac(kMac))
            GTEST_SKIP() << "no network namespace available";
    }
    void conf(const std::string &name, const std::string &text) {
        fs::create_directories(t / "conf");
        spit(t / ("conf/" + name), text);
    }
    std::string certs() const { return t / "out/pki/certs"; }
    X509 *cert(const std::string &label) { return read_cert(certs() + "/" + label + "/cert.pem"); }
    // Runs the openssl program with CKPASS set in its environment, so commands read the pass
    // phrase through "-passin env:CKPASS" and not from their arguments.
    RunResult openssl(std::vector<std::string> args) {
        args.insert(args.begin(), "openssl");
        return run(args, {"CKPASS=" + kPass});
    }
    // A CA under certs, made by the library with this unit's pass phrase.
    void make_ca(const std::string &dir) {
        // create_ca_cert builds the CA below dir in a "ca" subdirectory; later tests read
        // t/ca/ca.pem and t/ca/ca_private.pem.
        fs::create_directories(dir);
        ASSERT_EQ(create_ca_cert(dir.c_str(), 365, kPass.c_str()), 0);
    }
};

}  // namespace

TEST_F(Pki, PassPhraseComesFromTheHardwareAddress) {
    // get_mac(nullptr) returns a malloc'd string for the default interface, which the caller
    // frees. A name that is not an interface gives nullptr.
    char *mac = get_mac(nullptr);
    ASSERT_NE(mac, nullptr);
    EXPECT_STREQ(mac, "021122334455");
    free(mac);
    EXPECT_EQ(get_mac("no-such-if"), nullptr);
    char *p = get_ca_password();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), kPass);
    free(p);
}

// A full run from an empty source: a new CA is created, then one certificate per file in conf. The
// nodeagent file's LABEL_NAME is ignored and its directory is still "nodeagent". The broker file
// has no label and lands in "broker".
TEST_F(Pki, ProvisioningRunFromASourceWithoutCa) {
    conf("nodeagent", "CERT_TYPE=\"NODEAGENT\"\nLABEL_NAME=\"ignored\"\n");
    conf("broker", "CERT_TYPE=\"BROKER\"\nVALIDITY=\"30\"\n");
    conf("ua", "# two addresses\nCERT_TYPE=\"UA\"\nLABEL_NAME=\"ecu1\"\nUA_ADDR=\"/ECU/A\"\nUA_ADDR=\"/ECU/B\"\n");
    conf("hmi", "CERT_TYPE=\"HMI_GROUP\"\nLABEL_NAME=\"hmi\"\nGROUP=\"update-listener\"\nGROUP=\"nodeagent-ui\"\n"
                "GROUP=\"hmi-sim\"\n");
    conf("uag", "CERT_TYPE=\"UAG_CERT\"\nLABEL_NAME=\"rom\"\nUA_ADDR=\"/ECU/ROM\"\nGROUP=\"update-listener\"\n");
    conf("CA_PWD", "CERT_TYPE=\"DUAL_UA\"\n");  // never read as a certificate
    fs::create_directories(t / "src");
    ASSERT_EQ(generate_certs_from_config((t / "src").c_str(), (t / "out").c_str(), (t / "conf").c_str()), 0);

    std::string ca = certs() + "/ca";
    // The CA key is stored as encrypted PKCS#8 with mode 0600. The issued_certs directory exists
    // but stays empty after the run.
    EXPECT_EQ(mode_of(ca + "/ca_private.pem"), 0600);
    EXPECT_NE(slurp(ca + "/ca_private.pem").find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(certs() + "/issued_certs"));
    EXPECT_TRUE(fs::is_empty(certs() + "/issued_certs"));
    // The CA key opens with the derived pass phrase, and only with it.
    EXPECT_EQ(openssl({"pkey", "-in", ca + "/ca_private.pem", "-passin", "env:CKPASS", "-noout"}).status, 0);
    EXPECT_NE(openssl({"pkey", "-in", ca + "/ca_private.pem", "-passin", "pass:wrong", "-noout"}).status, 0);

    // Expected extension DER per label; an empty groups string means that extension is absent. In
    // these tests the types map to kinds: broker 1, nodeagent 2, UA addresses 3, group
    // certificates 4.
    struct {
        const char *label;
        std::string addresses;
        std::string groups;
    } expected[] = {
        {"nodeagent", seq({addr(2)}), ""},
        {"broker", seq({addr(1)}), ""},
        {"ecu1", seq({addr(3, "/ECU/A"), addr(3, "/ECU/B")}), ""},
        {"hmi", seq({addr(4)}), set_of({utf8("update-listener"), utf8("nodeagent-ui"), utf8("hmi-sim")})},
        {"rom", seq({addr(3, "/ECU/ROM")}), set_of({utf8("update-listener")})},
    };
    std::string index = slurp(ca + "/index.txt");
    for (auto &e : expected) {
        std::string dir = certs() + "/" + e.label;
        SCOPED_TRACE(e.label);
        // Node keys are PKCS#1 RSA files in 0600. Each node directory keeps its ca.conf, but the
        // request file is removed after signing.
        EXPECT_EQ(mode_of(dir + "/private.pem"), 0600);
        EXPECT_NE(slurp(dir + "/private.pem").find("BEGIN RSA PRIVATE KEY"), std::string::npos);
        EXPECT_TRUE(fs::exists(dir + "/ca.conf"));
        EXPECT_FALSE(fs::exists(dir + "/cert.req"));
        RunResult v = openssl({"verify", "-CAfile", ca + "/ca.pem", dir + "/cert.pem"});
        EXPECT_EQ(v.status, 0) << v.out;
        RunResult s = openssl({"x509", "-in", dir + "/cert.pem", "-noout", "-subject", "-issuer"});
        // The issued subject has only C, O, OU and CN, in that order.
        EXPECT_NE(s.out.find(std::string("subject=C = DE, O = Vantrelli, OU = qm7bus, CN = ") + e.label + "\n"),
                  std::string::npos)
            << s.out;
        X509 *x = cert(e.label);
        ASSERT_NE(x, nullptr);
        int days = 0, secs = 0;
        // Every label gets the same 10958-day span between the notBefore and notAfter times, even
        // though the broker file asks for VALIDITY="30".
        ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)));
        EXPECT_EQ(days, 10958);
        // A version value of 2 is X.509 v3.
        EXPECT_EQ(X509_get_version(x), 2);
        EXPECT_EQ(ext_der(x, kBusAddr), e.addresses);
        EXPECT_EQ(ext_der(x, kBusGroups), e.groups);
        EXPECT_LT(X509_get_ext_by_NID(x, NID_key_usage, -1), 0);  // request extensions stay out
        // The certificate carries a Netscape comment extension, unlike the key usage extension
        // that stays out.
        EXPECT_GE(X509_get_ext_by_NID(x, NID_netscape_comment, -1), 0);
        // One row per certificate in the ca command's database form.
        BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
        // The expected index row is rebuilt from the certificate: "V", the notAfter text as
        // stored, an empty revocation field, the serial in BN_bn2hex form, "unknown" and the
        // subject in slash notation.
        char *hex = BN_bn2hex(bn);
        BN_free(bn);
        ASN1_TIME *na = X509_getm_notAfter(x);
        std::string row = std::string("V\t") + reinterpret_cast<const char *>(ASN1_STRING_get0_data(na)) + "\t\t" + hex +
                          "\tunknown\t/C=DE/O=Vantrelli/OU=qm7bus/CN=" + e.label + "\n";
        // find is used and not equality, because the index holds one row per label.
        EXPECT_NE(index.find(row), std::string::npos) << index;
        OPENSSL_free(hex);
        X509_free(x);
    }
    // The nodeagent conf still says one default day, matched with its tab layout, while the
    // certificate checked above spans 10958 days.
    EXPECT_NE(slurp(certs() + "/nodeagent/ca.conf").find("default_days\t= 1\t"), std::string::npos);
    EXPECT_EQ(slurp(ca + "/index.txt.attr"), "unique_subject = no\n");
    // CA_PWD is skipped as a configuration file, so no certificate directory of that name appears.
    EXPECT_FALSE(fs::exists(certs() + "/CA_PWD"));
}

// Each file on its own makes the run return -1 with no certificate for label "x". The refused
// inputs are: a DUAL_UA or THREE_UA_CERT type, a missing type, CRLF line ends, zero validity, an
// empty value, a label with a slash, '#' in an address, '$' in a group, and eleven addresses.
TEST_F(Pki, FailingFilesEndTheRun) {
    fs::create_directories(t / "src");
    struct {
        const char *name, *text;
    } cases[] = {
        {"dual", "CERT_TYPE=\"DUAL_UA\"\nLABEL_NAME=\"x\"\n"},
        {"three", "CERT_TYPE=\"THREE_UA_CERT\"\nLABEL_NAME=\"x\"\n"},
        {"notype", "LABEL_NAME=\"x\"\n"},
        {"crlf", "CERT_TYPE=\"UA\"\r\nLABEL_NAME=\"x\"\r\nUA_ADDR=\"/A\"\r\n"},
        {"zero-days", "CERT_TYPE=\"UA\"\nLABEL_NAME=\"x\"\nUA_ADDR=\"/A\"\nVALIDITY=\"0\"\n"},
        {"no-value", "CERT_TYPE=\"UA\"\nLABEL_NAME=\nUA_ADDR=\"/A\"\n"},
        {"slash-label", "CERT_TYPE=\"UA\"\nLABEL_NAME=\"../x\"\nUA_ADDR=\"/A\"\n"},
        {"injected", "CERT_TYPE=\"UA\"\nLABEL_NAME=\"x\"\nUA_ADDR=\"/A#\"\n"},
        {"dollar", "CERT_TYPE=\"GROUP\"\nLABEL_NAME=\"x\"\nGROUP=\"$dir\"\n"},
        {"eleven", "CERT_TYPE=\"UA\"\nLABEL_NAME=\"x\"\nUA_ADDR=\"/1\"\nUA_ADDR=\"/2\"\nUA_ADDR=\"/3\"\nUA_ADDR=\"/4\"\n"
                   "UA_ADDR=\"/5\"\nUA_ADDR=\"/6\"\nUA_ADDR=\"/7\"\nUA_ADDR=\"/8\"\nUA_ADDR=\"/9\"\nUA_ADDR=\"/10\"\n"
                   "UA_ADDR=\"/11\"\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The conf directory is wiped before each case so only that case's file is read. The
        // error_code form keeps remove_all from throwing.
        fs::remove_all(t / "conf", ec);
        conf(c.name, c.text);
        EXPECT_EQ(generate_certs_from_config((t / "src").c_str(), (t / "out").c_str(), (t / "conf").c_str()), -1);
        EXPECT_FALSE(fs::exists(certs() + "/x/cert.pem"));
        // certs()/../x is out/pki/x. The "../x" label must not create a directory outside certs.
        EXPECT_FALSE(fs::exists(certs() + "/../x"));
    }
    // A configuration directory that cannot be opened leaves a CA and nothing else.
    EXPECT_EQ(generate_certs_from_config((t / "src").c_str(), (t / "out").c_str(), (t / "noconf").c_str()), 0);
    EXPECT_TRUE(fs::exists(certs() + "/ca/ca.pem"));
}

TEST_F(Pki, ExpiredCaIsRenewedWithTheSameKey) {
    // A prepared CA in the source whose root certificate has expired.
    fs::create_directories(t / "src/pki/ca");
    Key k;
    // The source CA key is written encrypted with kPass, so the run can open it with the pass
    // phrase it derives.
    k.write(t / "src/pki/ca/ca_private.pem", kPass.c_str());
    X509 *old = make_cert(k, "CA", -100, -1, true);
    write_cert(old, t / "src/pki/ca/ca.pem");
    X509_free(old);
    spit(t / "src/pki/ca/index.txt", "");
    // This serial file holds more than 16 bytes with a line end, so load_serial uses it and does
    // not start a random series.
    spit(t / "src/pki/ca/serial", "00000000000000001000\n");
    conf("ua", "CERT_TYPE=\"UA\"\nLABEL_NAME=\"ecu\"\nUA_ADDR=\"/ECU/X\"\n");
    ASSERT_EQ(generate_certs_from_config((t / "src").c_str(), (t / "out").c_str(), (t / "conf").c_str()), 0);
    std::string ca = certs() + "/ca";
    // The expired certificate is kept as ca.pem.orig before being replaced.
    EXPECT_TRUE(fs::exists(ca + "/ca.pem.orig"));
    EXPECT_EQ(openssl_validate_date((ca + "/ca.pem").c_str(), nullptr), 0);
    X509 *renewed = read_cert(ca + "/ca.pem");
    ASSERT_NE(renewed, nullptr);
    // The renewed root reuses the source key, so the public keys match.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(renewed), k.k), 1);
    int days = 0, secs = 0;
    ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(renewed), X509_get0_notAfter(renewed));
    EXPECT_EQ(days, 10958);
    X509_free(renewed);
    EXPECT_EQ(mode_of(ca + "/ca_private.pem"), 0600);
    // The node certificate issued in the same run verifies against the renewed root.
    EXPECT_EQ(openssl({"verify", "-CAfile", ca + "/ca.pem", certs() + "/ecu/cert.pem"}).status, 0);
    // The serial file held more than 16 bytes and is used: the certificate carries 1000.
    X509 *x = cert("ecu");
    // The serial file's hex 1000 becomes the node certificate's serial 0x1000.
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 0x1000);
    X509_free(x);
    // A second run adopts the CA already in place and never copies the source over it.
    spit(t / "src/pki/ca/ca.pem", "overwritten?");
    // The source ca.pem was overwritten with junk. The second run must keep the CA already in out,
    // so the junk never shows up there.
    ASSERT_EQ(generate_certs_from_config((t / "src").c_str(), (t / "out").c_str(), (t / "conf").c_str()), 0);
    EXPECT_NE(slurp(ca + "/ca.pem"), "overwritten?");
}

TEST_F(Pki, CaConfWorksWithTheOpensslProgram) {
    make_ca(t.path);
    char *list[] = {const_cast<char *>("/ECU/A"), const_cast<char *>("/ECU/B")};
    char *groups[] = {const_cast<char *>("update-listener"), const_cast<char *>("auth-permission")};
    ASSERT_EQ(create_ua_group_cert("node", t.path.c_str(), 5, kPass.c_str(), list, 2, groups, 2), 0);
    std::string dir = t / "node";
    // The request side of ca.conf drives "openssl req" as it stands.
    RunResult r = openssl({"req", "-new", "-config", dir + "/ca.conf", "-key", dir + "/private.pem", "-out", dir + "/tool.csr"});
    // The request is made by the openssl program from the generated ca.conf, not by the library.
    ASSERT_EQ(r.status, 0) << r.out;
    RunResult subj = openssl({"req", "-in", dir + "/tool.csr", "-noout", "-subject"});
    // The request's subject starts with CN and includes L, while the issued certificates in the
    // provisioning test carry only C, O, OU and CN.
    EXPECT_NE(subj.out.find("CN = node, OU = qm7bus, O = Vantrelli, L = " CERTKIT_LOCALITY ", C = DE"), std::string::npos)
        << subj.out;
    // Signing through [ usr_cert ] with the program gives the same extension DER.
    r = openssl({"x509", "-req", "-in", dir + "/tool.csr", "-CA", t / "ca/ca.pem", "-CAkey", t / "ca/ca_private.pem",
                 "-passin", "env:CKPASS", "-set_serial", "7", "-extfile", dir + "/ca.conf", "-extensions", "usr_cert",
                 "-out", dir + "/tool.pem"});
    // The tool signed the request with the [ usr_cert ] section of the same ca.conf and an
    // arbitrary serial of 7. Its extensions must then match the library's DER exactly.
    ASSERT_EQ(r.status, 0) << r.out;
    X509 *ours = read_cert(dir + "/cert.pem"), *theirs = read_cert(dir + "/tool.pem");
    ASSERT_TRUE(ours && theirs);
    EXPECT_EQ(ext_der(ours, kBusAddr), ext_der(theirs, kBusAddr));
    EXPECT_EQ(ext_der(ours, kBusGroups), ext_der(theirs, kBusGroups));
    EXPECT_EQ(ext_der(ours, kBusAddr), seq({addr(3, "/ECU/A"), addr(3, "/ECU/B")}));
    EXPECT_EQ(ext_der(ours, kBusGroups), set_of({utf8("update-listener"), utf8("auth-permission")}));
    X509_free(ours);
    X509_free(theirs);
}

TEST_F(Pki, SigningRefusesBadRequestsAndSerialClashes) {
    make_ca(t.path);
    char *list[] = {const_cast<char *>("/ECU/A")};
    // create_agent_cert already signs once, so the index holds one row before the two signings
    // below.
    ASSERT_EQ(create_agent_cert("a", t.path.c_str(), 5, kPass.c_str(), list, 1), 0);
    std::string dir = t / "a";
    ASSERT_EQ(openssl_generate_cert_signing_request((dir + "/private.pem").c_str(), (dir + "/r.req").c_str(),
                                                    (dir + "/ca.conf").c_str(), 0, 0),
              0);
    // The same request twice: consecutive serials, two rows (unique_subject no).
    ASSERT_EQ(openssl_sign_cert_request((dir + "/r.req").c_str(), (dir + "/ca.conf").c_str(), nullptr, kPass.c_str(),
                                        (dir + "/c1.pem").c_str()),
              0);
    // The second signing of the same request succeeds because unique_subject is no, and it takes
    // the next serial.
    ASSERT_EQ(openssl_sign_cert_request((dir + "/r.req").c_str(), (dir + "/ca.conf").c_str(), nullptr, kPass.c_str(),
                                        (dir + "/c2.pem").c_str()),
              0);
    X509 *c1 = read_cert(dir + "/c1.pem"), *c2 = read_cert(dir + "/c2.pem");
    BIGNUM *s1 = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c1), nullptr);
    BIGNUM *s2 = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c2), nullptr);
    BN_add_word(s1, 1);
    EXPECT_EQ(BN_cmp(s1, s2), 0);
    BN_free(s1);
    BN_free(s2);
    X509_free(c1);
    X509_free(c2);
    std::string index = slurp(t / "ca/index.txt");
    // Three rows: the one from create_agent_cert plus the two signings.
    EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), 3);

    // A serial file pointing at an issued serial is refused and changes nothing.
    std::string rows = slurp(t / "ca/index.txt");
    // The serial is the fourth tab-separated field of the first row. Three strips up to a tab
    // leave the text starting at the serial, which is then cut at the next tab.
    std::string first_serial = rows.substr(0, rows.find('\n'));
    for (int i = 0; i < 3; ++i)
        first_serial = first_serial.substr(first_serial.find('\t') + 1);
    first_serial = first_serial.substr(0, first_serial.find('\t'));
    // Pointing the serial file at an issued serial makes the next signing collide with an existing
    // row.
    spit(t / "ca/serial", first_serial + "\n");
    EXPECT_EQ(openssl_sign_cert_request((dir + "/r.req").c_str(), (dir + "/ca.conf").c_str(), nullptr, kPass.c_str(),
                                        (dir + "/c3.pem").c_str()),
              -1);
    EXPECT_FALSE(fs::exists(dir + "/c3.pem"));
    EXPECT_EQ(slurp(t / "ca/index.txt"), rows);

    // A request whose signature does not match its key: -1 and no certificate file.
    std::string req = slurp(dir + "/r.req");
    // Changes one base64 character near the end of the PEM body, where the request's DER ends with
    // its signature. The 'A'/'B' choice makes sure the character really changes.
    size_t end = req.find("-----END");
    ASSERT_NE(end, std::string::npos);
    req[end - 10] = req[end - 10] == 'A' ? 'B' : 'A';
    spit(dir + "/bad.req", req);
    EXPECT_EQ(openssl_sign_cert_request((dir + "/bad.req").c_str(), (dir + "/ca.conf").c_str(), nullptr, kPass.c_str(),
                                        (dir + "/c4.pem").c_str()),
              -1);
    EXPECT_FALSE(fs::exists(dir + "/c4.pem"));
    // A wrong pass phrase opens nothing.
    EXPECT_EQ(openssl_sign_cert_request((dir + "/r.req").c_str(), (dir + "/ca.conf").c_str(), nullptr, "wrong",
                                        (dir + "/c5.pem").c_str()),
              -1);
}

TEST_F(Pki, RequestWithoutCommonNameAndDeviceSubject) {
    make_ca(t.path);
    fs::create_directories(t / "dev");
    char *key = nullptr, *req = nullptr;
    // create_csr_request returns malloc'd paths to the new key and request in key and req, and
    // writes no ca.conf.
    ASSERT_EQ(create_csr_request((t / "dev").c_str(), &key, &req, nullptr), 0);
    EXPECT_FALSE(fs::exists(t / "dev/ca.conf"));
    RunResult s = openssl({"req", "-in", req, "-noout", "-subject"});
    EXPECT_NE(s.out.find("OU = qm7_device, O = Koravex"), std::string::npos) << s.out;
    // The device subject has no common name: the policy refuses it.
    ASSERT_EQ(create_ca_conf_file((t / "dev/ca.conf").c_str(), t.path.c_str(), "5", "x", 0, 0, nullptr, 0, nullptr, 0), 0);
    // issued_certs is created beside the CA, as in the provisioning layout, so signing reaches the
    // policy check.
    fs::create_directories(t / "issued_certs");
    EXPECT_EQ(openssl_sign_cert_request(req, (t / "dev/ca.conf").c_str(), nullptr, kPass.c_str(), (t / "dev/c.pem").c_str()),
              -1);
    free(key);
    free(req);
    // A directory that does not exist makes the request step fail with -1.
    EXPECT_EQ(create_csr_request((t / "missing").c_str(), &key, &req, "x"), -1);
}

// create_ca_conf_file accepts at most 21 addresses and 64 groups, and one more of either is
// refused.
TEST_F(Pki, ConfLimitsAndLineNumbering) {
    std::string path = t / "c.conf";
    std::vector<std::string> many(22, "/P");
    std::vector<char *> ptrs;
    for (auto &s : many)
        ptrs.push_back(s.data());
    EXPECT_EQ(create_ca_conf_file(path.c_str(), t.path.c_str(), "1", "l", 0, 0, ptrs.data(), 21, nullptr, 0), 0);
    EXPECT_EQ(create_ca_conf_file(path.c_str(), t.path.c_str(), "1", "l", 0, 0, ptrs.data(), 22, nullptr, 0), -1);
    std::vector<std::string> gs(65, "g");
    std::vector<char *> gp;
    for (auto &s : gs)
        gp.push_back(s.data());
    EXPECT_EQ(create_ca_conf_file(path.c_str(), t.path.c_str(), "1", "l", 0, 0, nullptr, 0, gp.data(), 64), 0);
    EXPECT_EQ(create_ca_conf_file(path.c_str(), t.path.c_str(), "1", "l", 0, 0, nullptr, 0, gp.data(), 65), -1);
    char *two[] = {const_cast<char *>("/ECU/A"), const_cast<char *>("/ECU/B")};
    // The fifth argument 1 adds a leading kind-2 entry with NULL before the two paths. Field names
    // are numbered in one running sequence: f1 points to address_seq_1, which holds f2 and f3; f4
    // points to address_seq_4, which holds f5 and f6; f7 covers /ECU/B.
    ASSERT_EQ(create_ca_conf_file(path.c_str(), t.path.c_str(), "1", "my label", 1, 0, two, 2, nullptr, 0), 0);
    std::string c = slurp(path);
    EXPECT_NE(c.find("[ bus_addresses ]\nf1=SEQUENCE:address_seq_1\nf4=SEQUENCE:address_seq_4\nf7=SEQUENCE:address_seq_7\n"),
              std::string::npos);
    EXPECT_NE(c.find("[address_seq_1]\nf2=OID:1.3.6.1.4.1.61827.2.2\nf3=NULL\n[address_seq_4]\nf5=OID:1.3.6.1.4.1.61827.2.3\n"
                     "f6=UTF8String:/ECU/A\n"),
              std::string::npos);
    // With no groups, the bus_groups section is written empty and the group extension's OID does
    // not appear in the file at all.
    EXPECT_NE(c.find("\n[ bus_groups ]\n\n"), std::string::npos);
    EXPECT_EQ(c.find("61827.1.7"), std::string::npos);
    EXPECT_NE(c.find("CN = my label\n"), std::string::npos);
    // A newline inside an address would start a new line in the conf file, so the whole file is
    // refused.
    char *bad[] = {const_cast<char *>("/A\nmalicious = 1")};
    EXPECT_EQ(create_ca_conf_file(path.c_str(), t.path.c_str(), "1", "l", 0, 0, bad, 1, nullptr, 0), -1);
}

TEST_F(Pki, CertforgeIssuesOneCertificate) {
    make_ca(t.path);
    // ";" separates names, and the empty piece between ";;" does not become an entry, so two
    // addresses result.
    RunResult r = run({CERTFORGE_PATH, "-p", t.path, "-c", "/ECU/C;;/ECU/D", "-a", "-l", "ecu2"});
    ASSERT_EQ(r.status, 0) << r.out;
    X509 *x = read_cert(t / "ecu2/cert.pem");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(ext_der(x, kBusAddr), seq({addr(3, "/ECU/C"), addr(3, "/ECU/D")}));
    X509_free(x);
    EXPECT_EQ(openssl({"verify", "-CAfile", t / "ca/ca.pem", t / "ecu2/cert.pem"}).status, 0);

    // -g turns the list into groups: the address extension holds only a kind-4 entry, and the
    // names go into the groups SET.
    r = run({CERTFORGE_PATH, "-p", t.path, "-c", "update-listener;policy-agent", "-a", "-g", "-l", "grp"});
    ASSERT_EQ(r.status, 0) << r.out;
    x = read_cert(t / "grp/cert.pem");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(ext_der(x, kBusAddr), seq({addr(4)}));
    EXPECT_EQ(ext_der(x, kBusGroups), set_of({utf8("update-listener"), utf8("policy-agent")}));
    X509_free(x);

    // Without -l certforge exits with 255.
    r = run({CERTFORGE_PATH, "-p", t.path, "-c", "/ECU/E", "-a"});
    EXPECT_EQ(r.status, 255);
    // Only ca, issued_certs, ecu2 and grp exist, so the failed run left no directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path), fs::directory_iterator()), 4);  // ca, issued_certs, ecu2, grp
    EXPECT_EQ(run({CERTFORGE_PATH, "-h"}).status, 1);
}

// The CA's own directories are no node labels, and a certificate must carry only names the bus accepts.
TEST_F(Pki, CertforgeRefusesTheCasOwnLabelsAndOverlongNames) {
    make_ca(t.path);
    // Records each file's name with a SHA-256 of its content, so any file in the CA directory that
    // is created, removed or rewritten changes the set.
    const auto listing = [&](const std::string &dir) {
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(dir))
            names.insert(e.path().filename().string() + ":" + sha256_hex(slurp(e.path().string())));
        return names;
    };
    const auto ca_before = listing(t / "ca");
    struct {
        std::string label, names;
    } cases[] = {
        {"ca", "/ECU/C"},
        {"issued_certs", "/ECU/C"},
        {"long", "/ECU/" + std::string(65536 - 5, 'x')},
        {"long2", "/ECU/A;/" + std::string(65536, 'y')},
    };
    for (const auto &c : cases) {
        RunResult r = run({CERTFORGE_PATH, "-p", t.path, "-c", c.names, "-a", "-l", c.label});
        EXPECT_EQ(r.status, 255) << c.label;
        // The message is matched literally, as certforge prints it.
        EXPECT_NE(r.out.find("Ceritificate generation failed"), std::string::npos) << c.label;
        EXPECT_FALSE(fs::exists(t / (c.label + "/cert.pem"))) << c.label;
    }
    EXPECT_EQ(listing(t / "ca"), ca_before);
    // The refused "issued_certs" label must not leave a node key in the CA's issued_certs
    // directory.
    EXPECT_FALSE(fs::exists(t / "issued_certs/private.pem"));
    // The longest name the bus accepts still makes a certificate.
    RunResult r = run({CERTFORGE_PATH, "-p", t.path, "-c", "/" + std::string(65534, 'z'), "-a", "-l", "longest"});
    // A 65535-byte name is the longest accepted.
    EXPECT_EQ(r.status, 0);
}

// Issuing is one critical section across processes: parallel runs on one CA never share a serial
// number or lose a database row.
TEST_F(Pki, ParallelCertforgeRunsIssueDistinctSerials) {
    make_ca(t.path);
    // Counts index rows by their newline endings.
    const auto rows = [&] {
        std::string index = slurp(t / "ca/index.txt");
        return std::count(index.begin(), index.end(), '\n');
    };
    const auto rows_before = rows();
    constexpr int kRuns = 20;
    std::vector<RunResult> results(kRuns);
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i)
        runs.emplace_back([&, i] {
            results[i] = run({CERTFORGE_PATH, "-p", t.path, "-c", "/ECU/N" + std::to_string(i), "-a", "-l",
                              "n" + std::to_string(i)});
        });
    for (auto &r : runs)
        r.join();
    std::set<std::string> serials;
    for (int i = 0; i < kRuns; ++i) {
        ASSERT_EQ(results[i].status, 0) << results[i].out;
        X509 *x = read_cert(t / ("n" + std::to_string(i) + "/cert.pem"));
        ASSERT_NE(x, nullptr);
        BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
        char *hex = BN_bn2hex(bn);
        serials.insert(hex);
        OPENSSL_free(hex);
        BN_free(bn);
        X509_free(x);
    }
    // Twenty distinct serials and exactly twenty new rows show that no two runs read the same
    // serial file state.
    EXPECT_EQ(serials.size(), static_cast<size_t>(kRuns));
    EXPECT_EQ(rows() - rows_before, kRuns);
}

TEST_F(Pki, KeysGoIntoNewFilesThatOnlyTheOwnerReads) {
    // An older file with a looser mode may be open elsewhere: the new key must not reach it.
    for (bool ca : {false, true}) {
        // An existing key file is first given mode 0644, and a descriptor is opened on it.
        std::string key = t / (ca ? "old-ca.key" : "old.key");
        spit(key, "old content\n");
        ASSERT_EQ(chmod(key.c_str(), 0644), 0);
        int reader = open(key.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        // Both the node key and the CA key writers are checked the same way.
        ASSERT_EQ(ca ? openssl_create_ca_private_key(key.c_str(), kPass.c_str()) : openssl_generate_private_key(key.c_str(), 2048), 0);
        EXPECT_EQ(mode_of(key), 0600) << ca;
        EXPECT_NE(slurp(key).find("PRIVATE KEY"), std::string::npos) << ca;
        char buf[64] = {};
        ssize_t n = pread(reader, buf, sizeof buf - 1, 0);
        close(reader);
        // The old descriptor still reads the old text, so the key went into a new file. Had the
        // file been truncated and rewritten in place, pread would return key bytes here.
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "old content\n") << ca;
    }
}

TEST_F(Pki, RootCertificate) {
    std::string key = t / "ca.key", pem = t / "ca.pem";
    ASSERT_EQ(openssl_create_ca_private_key(key.c_str(), kPass.c_str()), 0);
    EXPECT_EQ(mode_of(key), 0600);
    // A missing pass phrase for the CA key returns -31.
    EXPECT_EQ(openssl_create_ca_private_key(key.c_str(), nullptr), -31);
    // A days argument of 0 produces the 30-day certificate checked below.
    ASSERT_EQ(openssl_create_ca_cert(pem.c_str(), key.c_str(), kPass.c_str(), 0), 0);
    X509 *x = read_cert(pem);
    ASSERT_NE(x, nullptr);
    int days = 0, secs = 0;
    ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
    EXPECT_EQ(days, 30);
    BIGNUM *serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    // The root's serial is 64 bits with the top bit set.
    EXPECT_EQ(BN_num_bits(serial), 64);
    BN_free(serial);
    X509_free(x);
    // rfind at position 0 checks that the PEM file starts with the "Certificate:" text dump.
    EXPECT_EQ(slurp(pem).rfind("Certificate:", 0), 0u);  // the text dump comes first
    RunResult s = openssl({"x509", "-in", pem, "-noout", "-subject", "-ext", "basicConstraints"});
    EXPECT_NE(s.out.find("subject=C = DE, L = " CERTKIT_LOCALITY ", O = Vantrelli, OU = qm7bus, CN = CA, emailAddress = "),
              std::string::npos)
        << s.out;
    EXPECT_NE(s.out.find("CA:TRUE"), std::string::npos) << s.out;
    // A wrong pass phrase cannot open the key, so no certificate is made.
    EXPECT_NE(openssl_create_ca_cert(pem.c_str(), key.c_str(), "wrong", 10), 0);
}

TEST_F(Pki, GenerateNodeCertificateArguments) {
    make_ca(t.path);
    char *n[] = {const_cast<char *>("/X")};
    // The type must be given exactly as "UA". Lowercase, zero days or a null label each return -1.
    EXPECT_EQ(generate_node_certifiate(t.path.c_str(), 10, n, 1, "ua", "x"), -1);
    EXPECT_EQ(generate_node_certifiate(t.path.c_str(), 0, n, 1, "UA", "x"), -1);
    EXPECT_EQ(generate_node_certifiate(t.path.c_str(), 10, n, 1, "UA", nullptr), -1);
    EXPECT_EQ(generate_node_certifiate(t.path.c_str(), 10, n, 1, "UA", "x"), 0);
}

namespace {

// Builds a zip with libzip, replacing any earlier archive at path.
void zip_of(const std::string &path, const std::vector<std::pair<std::string, std::string>> &files) {
    int err = 0;
    zip_t *z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (auto &[name, content] : files)
    {
        // Each entry gets its own heap copy, because freep=1 gives the buffer to libzip, which may
        // read it as late as zip_close. The extra byte keeps the allocation non-empty for an empty
        // entry.
        void *copy = malloc(content.size() + 1);
        memcpy(copy, content.data(), content.size());
        zip_file_add(z, name.c_str(), zip_source_buffer(z, copy, content.size(), 1), 0);
    }
    zip_close(z);
}

}  // namespace

TEST_F(Pki, AgentRequestsGetOnlyWhatTheAllowListGrants) {
    make_ca(t.path);
    Key k;
    k.write(t / "agent.key");
    spit(t / "req.conf", "[req]\nprompt=no\ndistinguished_name=dn\n[dn]\nCN=agent\n");
    ASSERT_EQ(openssl({"req", "-new", "-key", t / "agent.key", "-config", t / "req.conf", "-out", t / "csr.pem"}).status, 0);
    ASSERT_EQ(openssl({"req", "-in", t / "csr.pem", "-outform", "DER", "-out", t / "csr.der"}).status, 0);
    // The same request in PEM and in DER, for the text and binary answer paths.
    std::string pem = slurp(t / "csr.pem"), der = slurp(t / "csr.der");

    // Trailing spaces after "/ECU/A" must be trimmed before the name is checked.
    zip_of(t / "req.zip", {{"csr.req", pem}, {"type_handler", "/ECU/A  \n/ECU/B\n"}});
    // No allow-list: nothing is granted.
    EXPECT_EQ(sign_csr_request_for_orvixagent(t.path.c_str(), (t / "req.zip").c_str(), kPass.c_str(), 5,
                                              (t / "ans.zip").c_str(), 0, "agent"),
              -30);
    // Allow-list lines are "label address" with a space or tab between them, and "#" lines are
    // comments. Only lines for the requested label grant anything.
    spit(t / "agent_allowlist", "# label address\nagent /ECU/A\nagent\t/ECU/B\nother /ECU/C\nagent update-listener\n"
                                "agent hmi-sim\n");
    ASSERT_EQ(sign_csr_request_for_orvixagent(t.path.c_str(), (t / "req.zip").c_str(), kPass.c_str(), 5,
                                              (t / "ans.zip").c_str(), 0, "agent"),
              0);
    ASSERT_EQ(unzip((t / "ans.zip").c_str(), (t / "ans").c_str()), 0);
    X509 *x = read_cert(t / "ans/cert.pem");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(ext_der(x, kBusAddr), seq({addr(3, "/ECU/A"), addr(3, "/ECU/B")}));
    X509_free(x);
    // The answer archive also carries a copy of the CA certificate.
    EXPECT_EQ(slurp(t / "ans/ca.pem"), slurp(t / "ca/ca.pem"));

    // The archive brings only the request files into the work directory.
    spit(t / "agent/private.pem", "kept");
    // The archive's extra private.pem must not overwrite the file already in the label's work
    // directory.
    zip_of(t / "req1.zip", {{"csr.req", pem}, {"type_handler", "/ECU/A\n"}, {"private.pem", "replaced"}});
    ASSERT_EQ(sign_csr_request_for_orvixagent(t.path.c_str(), (t / "req1.zip").c_str(), kPass.c_str(), 5,
                                              (t / "ans1.zip").c_str(), 0, "agent"),
              0);
    EXPECT_EQ(slurp(t / "agent/private.pem"), "kept");
    // A grant of another label does not count.
    zip_of(t / "req2.zip", {{"csr.req", pem}, {"type_handler", "/ECU/A\n/ECU/C\n"}});
    // /ECU/C is granted only to "other", so asking for it as "agent" fails the whole request with
    // -30.
    EXPECT_EQ(sign_csr_request_for_orvixagent(t.path.c_str(), (t / "req2.zip").c_str(), kPass.c_str(), 5,
                                              (t / "ans2.zip").c_str(), 0, "agent"),
              -30);
    // update-listener makes every line a group; DER in, DER out.
    zip_of(t / "req3.zip", {{"csr.req", der}, {"type_handler", "hmi-sim\nupdate-listener\n"}});
    // Format flag 1 reads a DER request and answers with cert.der and ca.der. Because
    // update-listener is listed, every line is treated as a group.
    ASSERT_EQ(sign_csr_request_for_orvixagent(t.path.c_str(), (t / "req3.zip").c_str(), kPass.c_str(), 5,
                                              (t / "ans3.zip").c_str(), 1, "agent"),
              0);
    ASSERT_EQ(unzip((t / "ans3.zip").c_str(), (t / "ans3").c_str()), 0);
    ASSERT_EQ(openssl_convert_der_to_pem((t / "ans3/cert.der").c_str(), (t / "ans3/cert.pem").c_str()), 0);
    x = read_cert(t / "ans3/cert.pem");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(ext_der(x, kBusGroups), set_of({utf8("hmi-sim"), utf8("update-listener")}));
    X509_free(x);
    EXPECT_TRUE(fs::exists(t / "ans3/ca.der"));

    struct {
        const char *what;
        std::vector<std::pair<std::string, std::string>> files;
        const char *label;
        int rc;
    } bad[] = {
        {"no type_handler", {{"csr.req", pem}}, "agent", -30},
        {"no request", {{"type_handler", "/ECU/A\n"}}, "agent", -14},
        {"CA directory as label", {{"csr.req", pem}, {"type_handler", "/ECU/A\n"}}, "ca", -1},
        {"escaping entry", {{"../evil", "x"}, {"type_handler", "/ECU/A\n"}}, "agent", -13},
    };
    for (auto &b : bad) {
        zip_of(t / "bad.zip", b.files);
        EXPECT_EQ(sign_csr_request_for_orvixagent(t.path.c_str(), (t / "bad.zip").c_str(), kPass.c_str(), 5,
                                                  (t / "bad-ans.zip").c_str(), 0, b.label),
                  b.rc)
            << b.what;
    }
    // The "../evil" entry must not be extracted next to the work directory.
    EXPECT_FALSE(fs::exists(t / "evil"));
}

namespace {

// Encodes v big-endian in four bytes; for example, be32(7) is 00 00 00 07.
std::string be32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    return s;
}

// A signed metadata file: 2048-byte header, then the package.
std::string make_meta(const Key &k, const std::string &package, bool corrupt_sig = false) {
    // Header layout: 8-byte magic starting with a NUL, be32 value 7, be32 signature length, the
    // signature, be32 32, the SHA-256 of the package, be32 4, "hmac", then 16 bytes. It is padded
    // to 2048 bytes, so the package starts at offset 2048.
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(package.data(), package.size(), md, &n, EVP_sha256(), nullptr);
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(k.k, nullptr);
    EVP_PKEY_sign_init(c);
    EVP_PKEY_CTX_set_signature_md(c, EVP_sha256());
    size_t siglen = 0;
    EVP_PKEY_sign(c, nullptr, &siglen, md, 32);
    std::string sig(siglen, '\0');
    EVP_PKEY_sign(c, reinterpret_cast<unsigned char *>(sig.data()), &siglen, md, 32);
    EVP_PKEY_CTX_free(c);
    // Flipping one bit keeps the header parseable but makes the signature fail against the package
    // digest.
    if (corrupt_sig)
        sig[5] ^= 1;
    std::string h = std::string("\0KR_FOTA", 8) + be32(7) + be32(static_cast<uint32_t>(sig.size())) + sig + be32(32) +
                    std::string(reinterpret_cast<char *>(md), 32) + be32(4) + "hmac" + std::string(16, 'i');
    h.resize(2048, '\0');
    return h + package;
}

}  // namespace

TEST_F(Pki, SignedPackageMetadata) {
    Key k, other;
    k.write_public(t / "pub.pem");
    other.write_public(t / "other.pem");
    std::string pkg = "PK\x03\x04 pretend zip content";
    spit(t / "good.meta", make_meta(k, pkg));
    char *err = nullptr;
    meta_data m;
    // A null output path makes the parser write the package to dummy.zip in the metadata file's
    // directory.
    ASSERT_EQ(parse_meta_data_from_file((t / "good.meta").c_str(), &m, nullptr, &err), 0);
    EXPECT_EQ(m.value, 7u);
    // A 256-byte signature fixes the later offsets: the hmac length field sits at 16 + 256 + 4 +
    // 32 = 308.
    EXPECT_EQ(m.sig_len, 256u);
    EXPECT_EQ(m.hash_len, 32u);
    EXPECT_EQ(m.hmac_len, 4u);
    EXPECT_EQ(m.raw_data_len, pkg.size());
    EXPECT_EQ(slurp(m.raw_data_path), pkg);
    EXPECT_EQ(std::string(m.raw_data_path), t / "dummy.zip");
    fs::create_directories(t / "work");
    EXPECT_EQ(verify_signature(&m, (t / "work").c_str(), (t / "pub.pem").c_str(), 1, &err), 0);
    // The temporary signature file is removed from the work directory after verifying.
    EXPECT_FALSE(fs::exists(t / "work/signature.p1"));
    EXPECT_EQ(verify_signature(&m, (t / "work").c_str(), (t / "other.pem").c_str(), 1, &err), -26);
    // err is a malloc'd message that the caller frees and resets before reuse.
    EXPECT_STREQ(err, "Failed to verify the signature file");
    free(err);
    err = nullptr;
    release_memory_from(&m);

    // The whole check: the package stays only when asked for and good.
    EXPECT_EQ(verify_signature_from_file((t / "good.meta").c_str(), nullptr, (t / "pub.pem").c_str(), 1,
                                         (t / "pkg.zip").c_str(), &err),
              0);
    // The package is written to the requested path only after the signature holds, and no
    // verified_dir is left behind.
    EXPECT_EQ(slurp(t / "pkg.zip"), pkg);
    EXPECT_FALSE(fs::exists(t / "verified_dir"));
    fs::remove(t / "dummy.zip");
    // Without an output path the package copy is not kept.
    EXPECT_EQ(verify_signature_from_file((t / "good.meta").c_str(), nullptr, (t / "pub.pem").c_str(), 1, nullptr, &err), 0);
    EXPECT_FALSE(fs::exists(t / "dummy.zip"));
    // Without a key path the build-time key file is asked for; it is not there in tests.
    EXPECT_EQ(verify_signature_from_file((t / "good.meta").c_str(), nullptr, nullptr, 0, nullptr, &err), -26);

    std::string good = make_meta(k, pkg);
    std::string tampered = good;
    // Flipping the package's last byte changes its digest, so the file still parses but fails the
    // signature check.
    tampered.back() ^= 1;
    std::string badmagic = good;
    badmagic[0] = 'X';
    std::string hugesig = good;
    // Offset 12 is the signature length field (8 magic bytes plus 4 value bytes). A huge length
    // points past the 2048-byte header, so parsing returns -19.
    hugesig.replace(12, 4, be32(0xfffffff0u));
    std::string hugehmac = good;
    // Bytes 308 to 311 hold the hmac length. 4000 runs past the header, so parsing returns -19.
    hugehmac.replace(16 + 256 + 4 + 32, 4, be32(4000));
    struct {
        const char *what;
        std::string content;
        // parse is the expected code from parsing alone; check is the code from the whole
        // verify_signature_from_file run.
        int parse, check;
    } cases[] = {
        {"tampered package", tampered, 0, -26},
        {"signature of other data", make_meta(k, pkg, true), 0, -26},
        {"bad magic", badmagic, -23, -23},
        {"header only", good.substr(0, 2048), -18, -18},
        {"empty", "", -17, -17},
        {"signature length past the header", hugesig, -19, -19},
        {"hmac length past the header", hugehmac, -19, -19},
    };
    for (auto &c : cases) {
        spit(t / "case.meta", c.content);
        // The previous case's message is freed first, because each call may allocate a new one.
        free(err);
        err = nullptr;
        meta_data mm;
        EXPECT_EQ(parse_meta_data_from_file((t / "case.meta").c_str(), &mm, (t / "case.pkg").c_str(), &err), c.parse)
            << c.what;
        // Each parse failure must leave a message in err.
        if (c.parse != 0) {
            EXPECT_NE(err, nullptr) << c.what;
        }
        release_memory_from(&mm);
        EXPECT_EQ(verify_signature_from_file((t / "case.meta").c_str(), (t / "work").c_str(), (t / "pub.pem").c_str(), 1,
                                             (t / "case.pkg").c_str(), &err),
                  c.check)
            << c.what;
        // No case passes, so the package output must never be left behind.
        EXPECT_FALSE(fs::exists(t / "case.pkg")) << c.what;
    }
    free(err);
    err = nullptr;
    // A metadata file that does not exist makes parsing return -1.
    EXPECT_EQ(parse_meta_data_from_file((t / "none.meta").c_str(), &m, nullptr, &err), -1);
    free(err);
}
