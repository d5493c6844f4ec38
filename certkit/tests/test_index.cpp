// The CA database and the serial file.
#include <openssl/bn.h>

#include "certkit.h"
#include "testutil.h"

using namespace cktest;

namespace {

// Deleter that hands a loaded CA_DB to free_index, so each db_ptr releases its database even when
// an ASSERT ends the test early.
struct db_closer {
    void operator()(CA_DB *d) const { free_index(d); }
};
using db_ptr = std::unique_ptr<CA_DB, db_closer>;

// Takes ownership of b. It renders the number as hex text with BN_bn2hex, frees that OpenSSL
// string and the BIGNUM, and returns a copy. Callers can therefore pass the result of load_serial
// straight in, as the checks below do.
std::string bn_hex(BIGNUM *b) {
    char *h = BN_bn2hex(b);
    std::string s = h;
    OPENSSL_free(h);
    // b is freed here, so the caller must not touch it after this call; in the first test this is
    // the last use of b.
    BN_free(b);
    return s;
}

}  // namespace

// load_serial decides by the file's size and content. A 16-byte file with no line end is replaced
// by a fresh random serial and removed. A 17-byte file ending in a newline is parsed as hex. With
// the create flag at 0, a removed short file yields nullptr.
TEST(Serial, ShortFilesStartARandomSeries) {
    TempDir t;
    std::string s = t / "serial";
    spit(s, "0123456789ABCDEF");  // 16 bytes: the CA's own serial without a line end
    BIGNUM *b = load_serial(s.c_str(), 1, nullptr);
    ASSERT_NE(b, nullptr);
    // 64 bits means the random value has its top bit set, so its length is fixed and not just
    // bounded by 64.
    EXPECT_EQ(BN_num_bits(b), 64);  // random, top bit set
    EXPECT_NE(bn_hex(b), "0123456789ABCDEF");
    // The short file is gone after the call; nothing is written back until save_serial.
    EXPECT_FALSE(fs::exists(s));

    spit(s, "0123456789ABCDEF\n");  // 17 bytes: used as it is
    EXPECT_EQ(bn_hex(load_serial(s.c_str(), 1, nullptr)), "0123456789ABCDEF");

    // "12" is also short, so it is deleted like the 16-byte case. With creation off, nothing
    // replaces it.
    spit(s, "12");
    EXPECT_EQ(load_serial(s.c_str(), 0, nullptr), nullptr);  // deleted, and no creation asked for

    // Long enough to be read as a serial, but not hex, so the load fails and returns nullptr.
    spit(s, "not hex at all, but long enough\n");
    EXPECT_EQ(load_serial(s.c_str(), 1, nullptr), nullptr);
}

// save_serial writes hex plus a newline to "<name>.new"; rotate_serial then moves it over the base
// name. Here no earlier serial exists, so nothing can become serial.old.
TEST(Serial, SaveAndRotate) {
    TempDir t;
    std::string s = t / "serial";
    BIGNUM *b = BN_new();
    BN_set_word(b, 0x1234);
    // 0x1234 is stored as the text "1234\n", with uppercase hex and no leading zeros.
    ASSERT_EQ(save_serial(s.c_str(), "new", b, nullptr), 1);
    EXPECT_EQ(slurp(s + ".new"), "1234\n");
    ASSERT_EQ(rotate_serial(s.c_str(), "new", "old"), 1);  // no previous serial: accepted
    EXPECT_EQ(slurp(s), "1234\n");
    EXPECT_FALSE(fs::exists(s + ".old"));
    BN_free(b);
    // A 260-character file name is longer than the 255-byte name limit of common Linux
    // filesystems, so the renames cannot succeed and rotate_serial reports 0.
    std::string longname = t.path + "/" + std::string(260, 'x');
    EXPECT_EQ(rotate_serial(longname.c_str(), "new", "old"), 0);
}

// Empty index and attribute files load. The check finds no bad rows (0), and building the indexes
// succeeds (1). Save writes ".new" files, and rotate moves them in place, keeping the previous
// index as ".old".
TEST(Index, EmptyDatabaseLoadsAndSaves) {
    TempDir t;
    std::string db = t / "index.txt";
    spit(db, "");
    spit(db + ".attr", "");
    DB_ATTR attr{0};
    db_ptr d(load_index(db.c_str(), &attr));
    ASSERT_TRUE(d);
    EXPECT_EQ(certkit_check_index(d.get()), 0);
    EXPECT_EQ(index_index(d.get()), 1);
    ASSERT_EQ(save_index(db.c_str(), "new", d.get()), 1);
    ASSERT_EQ(rotate_index(db.c_str(), "new", "old"), 1);
    // The rewritten attribute file holds the one setting taken from the zeroed DB_ATTR, since the
    // empty input file set nothing.
    EXPECT_EQ(slurp(db + ".attr"), "unique_subject = no\n");
    EXPECT_TRUE(fs::exists(db + ".old"));

    // Any attribute line that is not "key = value" makes the whole load fail, not just that line.
    spit(db + ".attr", "a line without an equal sign\n");
    EXPECT_FALSE(db_ptr(load_index(db.c_str(), &attr)));
    EXPECT_FALSE(db_ptr(load_index((t / "missing").c_str(), &attr)));
}

TEST(Index, RowsAreCheckedAsTheSigningNeedsThem) {
    TempDir t;
    std::string db = t / "index.txt";
    struct {
        // Each row is tab-separated: status, expiry, revocation field, serial, file name and
        // subject, as in the ca command's index file.
        const char *row;
        // Expected result of certkit_check_index: 0 accepts the row, -1 refuses it.
        int ok;
    } cases[] = {
        {"V\t491231235959Z\t\t0A\tunknown\t/CN=a\n", 0},
        {"V\t20561231235959Z\t\t-0A1B\tunknown\t/CN=a\n", 0},
        {"R\t491231235959Z\t250101000000Z,keyCompromise\t0B\tunknown\t/CN=b\n", 0},
        {"R\t491231235959Z\t250101000000Z,holdInstruction,1.2.840.10040.2.2\t0B\tunknown\t/CN=b\n", 0},
        {"V\t491231235959Z\t250101000000Z\t0C\tunknown\t/CN=c\n", -1},  // revocation date on a valid row
        {"R\t491231235959Z\t250101000000Z,madeUp\t0C\tunknown\t/CN=c\n", -1},
        {"R\t491231235959Z\t250101000000Z,holdInstruction\t0C\tunknown\t/CN=c\n", -1},
        {"V\tnot-a-date\t\t0D\tunknown\t/CN=d\n", -1},
        {"V\t491231235959Z\t\tABC\tunknown\t/CN=e\n", -1},  // odd length
        {"V\t491231235959Z\t\t0G\tunknown\t/CN=e\n", -1},   // not hexadecimal
    };
    // Each case overwrites the index and reloads it, so only one row is checked at a time. A load
    // never fails here; judging the row is left to certkit_check_index.
    for (auto &c : cases) {
        spit(db, c.row);
        DB_ATTR attr{0};
        db_ptr d(load_index(db.c_str(), &attr));
        // Streaming the row into the assertion names the failing case in the test output.
        ASSERT_TRUE(d) << c.row;
        EXPECT_EQ(certkit_check_index(d.get()), c.ok) << c.row;
    }
}

TEST(Index, RowsSurviveALoadAndSaveUnchanged) {
    // Subjects with characters outside ASCII are written as \xHH escapes; a tab inside a field is
    // written behind a backslash. Every signing loads and rewrites the whole database.
    TempDir t;
    // Rows are compared byte for byte with the ".new" output. Any change in escaping or field
    // order would make the rows drift on each signing.
    std::string db = t / "index.txt";
    const std::string rows = "V\t491231235959Z\t\t0A\tunknown\t/C=DE/CN=J\\xC3\\xBCrgen\n"
                             "V\t491231235959Z\t\t0B\tunknown\t/CN=back\\slash\n"
                             "V\t491231235959Z\t\t0C\tunknown\t/CN=a\\\tb\n";
    spit(db, rows);
    DB_ATTR attr{0};
    db_ptr d(load_index(db.c_str(), &attr));
    ASSERT_TRUE(d);
    ASSERT_EQ(certkit_check_index(d.get()), 0);
    ASSERT_EQ(save_index(db.c_str(), "new", d.get()), 1);
    EXPECT_EQ(slurp(db + ".new"), rows);
}

TEST(Index, SerialsWithLeadingZerosAreOneKey) {
    TempDir t;
    std::string db = t / "index.txt";
    // 00FF and FF are the same number. Loading accepts both rows, but the serial index treats them
    // as one key.
    spit(db, "V\t491231235959Z\t\t00FF\tunknown\t/CN=a\nV\t491231235959Z\t\tFF\tunknown\t/CN=b\n");
    DB_ATTR attr{0};
    db_ptr d(load_index(db.c_str(), &attr));
    ASSERT_TRUE(d);
    // index_index returns 0 when a unique index meets a duplicate, which is the database's guard
    // against reusing a serial.
    EXPECT_EQ(index_index(d.get()), 0);  // the serial index refuses the duplicate
}

// rotate_index moves four files: index to ".old", ".new" to index, and the same for the ".attr"
// pair. If any rename fails, the earlier renames are reversed.
TEST(Index, RotationIsUndoneWhenARenameFails) {
    TempDir t;
    std::string db = t / "index.txt";
    spit(db, "old rows\n");
    spit(db + ".attr", "unique_subject = yes\n");
    spit(db + ".new", "new rows\n");
    // index.txt.attr.new is missing: the last rename fails and the earlier ones are undone.
    EXPECT_EQ(rotate_index(db.c_str(), "new", "old"), 0);
    // After the failed rotation every file holds its old content, and no ".old" file is left
    // behind.
    EXPECT_EQ(slurp(db), "old rows\n");
    EXPECT_EQ(slurp(db + ".attr"), "unique_subject = yes\n");
    EXPECT_EQ(slurp(db + ".new"), "new rows\n");
    EXPECT_FALSE(fs::exists(db + ".old"));
    EXPECT_FALSE(fs::exists(db + ".attr.old"));

    // Without an attribute file the rotation succeeds and leaves no attr.old.
    fs::remove(db + ".attr");
    // With no current attribute file there is nothing to move to ".attr.old", so only the new
    // attribute file is renamed in.
    spit(db + ".attr.new", "unique_subject = no\n");
    EXPECT_EQ(rotate_index(db.c_str(), "new", "old"), 1);
    EXPECT_EQ(slurp(db), "new rows\n");
    EXPECT_FALSE(fs::exists(db + ".attr.old"));
}

TEST(Index, YesNoAndRevocationReasons) {
    // parse_yesno ignores case ("False" gives 0), returns the given default for unknown words, and
    // returns the default for nullptr.
    EXPECT_EQ(parse_yesno("yes", 0), 1);
    EXPECT_EQ(parse_yesno("False", 1), 0);
    EXPECT_EQ(parse_yesno("maybe", 7), 7);
    EXPECT_EQ(parse_yesno(nullptr, 3), 3);
    // make_revoked with a null entry only validates the text. It returns 1 for a date alone, 2
    // when a reason follows, and 0 for errors such as a bad date or keyTime without its time.
    EXPECT_EQ(make_revoked(nullptr, "250101000000Z"), 1);
    EXPECT_EQ(make_revoked(nullptr, "250101000000Z,KEYCOMPROMISE"), 2);
    EXPECT_EQ(make_revoked(nullptr, "250101000000Z,keyTime,20250101000000Z"), 2);
    EXPECT_EQ(make_revoked(nullptr, "250101000000Z,keyTime"), 0);
    EXPECT_EQ(make_revoked(nullptr, "bad"), 0);
    // With a real X509_REVOKED, a CAkeyTime entry adds both a CRL reason extension and an
    // invalidity date extension.
    X509_REVOKED *r = X509_REVOKED_new();
    EXPECT_EQ(make_revoked(r, "250101000000Z,CAkeyTime,20250101000000Z"), 2);
    EXPECT_GE(X509_REVOKED_get_ext_by_NID(r, NID_crl_reason, -1), 0);
    EXPECT_GE(X509_REVOKED_get_ext_by_NID(r, NID_invalidity_date, -1), 0);
    X509_REVOKED_free(r);
}
