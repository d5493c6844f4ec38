// File, path, zip and checksum helpers.
#include <cerrno>
#include <set>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <zip.h>

#include "certkit.h"
#include "safezip.h"
#include "testutil.h"

using namespace cktest;

namespace {

// Turns an allocated C string into a std::string and frees it, so each call below both checks the
// value and releases it. A null result becomes "<null>", which no expected value here equals.
std::string take(char *p) {
    std::string s = p ? p : "<null>";
    free(p);
    return s;
}

// Writes a zip archive with the given entries; a name ending in "@link" becomes a symbolic link
// entry pointing at the content.
void make_zip(const std::string &path, const std::vector<std::pair<std::string, std::string>> &entries) {
    int err = 0;
    // ZIP_TRUNCATE lets the same path be rebuilt for each case.
    zip_t *z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // A fatal assertion here returns only from this helper, so the calling test goes on and meets
    // a missing or partial archive.
    ASSERT_NE(z, nullptr);
    for (const auto &[name, content] : entries) {
        // Names of five characters or fewer can never carry the suffix, which also keeps substr in
        // range.
        bool link = name.size() > 5 && name.substr(name.size() - 5) == "@link";
        std::string n = link ? name.substr(0, name.size() - 5) : name;
        // A trailing slash makes a directory entry with no data, so content is ignored for it.
        if (!n.empty() && n.back() == '/') {
            ASSERT_GE(zip_dir_add(z, n.c_str(), 0), 0);
            continue;
        }
        // The last argument hands the strdup copy to libzip, which frees it with the source.
        zip_source_t *s = zip_source_buffer(z, strdup(content.c_str()), content.size(), 1);
        // ZIP_FL_OVERWRITE replaces an entry already under that name, so an archive built here
        // never holds one name twice.
        zip_int64_t idx = zip_file_add(z, n.c_str(), s, ZIP_FL_OVERWRITE);
        ASSERT_GE(idx, 0);
        if (link)
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
    // libzip writes the archive at zip_close; nothing is on disk before it.
    ASSERT_EQ(zip_close(z), 0);
}

// Gives an empty set when the archive does not open, so a missing archive compares equal to an
// empty expectation.
std::set<std::string> zip_names(const std::string &path) {
    std::set<std::string> names;
    int err = 0;
    zip_t *z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!z)
        return names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i)
        names.insert(zip_get_name(z, static_cast<zip_uint64_t>(i), 0));
    // zip_discard closes without writing, leaving the archive as it was.
    zip_discard(z);
    return names;
}

}  // namespace

TEST(Paths, SplittingAndJoining) {
    struct {
        const char *in, *file, *base;
    } cases[] = {{"/file", "file", ""}, {"a/b", "b", "a"}, {"dir/", "", "dir"}, {"plain", "plain", "plain"}};
    for (auto &c : cases) {
        EXPECT_EQ(take(get_file_from_path(c.in)), c.file) << c.in;
        EXPECT_EQ(take(get_base_path(c.in)), c.base) << c.in;
    }
    // The argument list ends with nullptr. A trailing slash on a part is not doubled and an empty
    // part adds nothing, while a null first part gives nullptr.
    EXPECT_EQ(take(join_path("a", "b", "c", nullptr)), "a/b/c");
    EXPECT_EQ(take(join_path("a/", "b", nullptr)), "a/b");
    EXPECT_EQ(take(join_path("", "b", nullptr)), "b");
    EXPECT_EQ(join_path(nullptr, "x", nullptr), nullptr);
    // Only the text before the first newline is kept.
    EXPECT_EQ(take(strdup_wo_new_line("line\nrest")), "line");
    EXPECT_EQ(take(f_dirname("/a/b/c")), "/a/b");
}

TEST(Paths, MkdirpNeedsAnAbsolutePath) {
    TempDir t;
    const fs::path before = fs::current_path();
    // Working from inside t means a relative path would land in t, where the check below would see
    // it.
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    errno = 0;
    // A relative path gives 1 with errno EINVAL and creates nothing; failures on absolute paths
    // give -1 instead.
    EXPECT_EQ(mkdirp("rel/dir", 0755), 1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(fs::exists(t / "rel"));
    fs::current_path(before);  // the temporary directory goes away with t
    // Every missing level of an absolute path is created.
    EXPECT_EQ(mkdirp((t / "x/y/z").c_str(), 0755), 0);
    EXPECT_TRUE(fs::is_directory(t / "x/y/z"));
    spit(t / "file", "x");
    // A regular file in the middle of the path gives -1.
    EXPECT_EQ(mkdirp((t / "file/sub").c_str(), 0755), -1);
    // f_is_dir gives 0 for a directory, 1 for an existing non-directory and -1 for a missing path.
    EXPECT_EQ(f_is_dir((t / "x").c_str()), 0);
    EXPECT_EQ(f_is_dir((t / "file").c_str()), 1);
    EXPECT_EQ(f_is_dir((t / "none").c_str()), -1);
}

TEST(Files, CopyNeedsAnExistingTargetAndKeepsItsTail) {
    TempDir t;
    spit(t / "from", "abc");
    // The target must already exist; copy_file does not create it.
    EXPECT_EQ(copy_file((t / "from").c_str(), (t / "missing").c_str()), -1);
    spit(t / "to", "0123456789");
    EXPECT_EQ(copy_file((t / "from").c_str(), (t / "to").c_str()), 0);
    // The target is not truncated: "abc" overwrites its first three bytes and "3456789" stays.
    EXPECT_EQ(slurp(t / "to"), "abc3456789");
    std::string big(5000, 'q');
    EXPECT_EQ(write_file((t / "w").c_str(), big.data(), big.size()), 0);
    // A missing file reports length 0, the same as an empty one.
    EXPECT_EQ(get_file_length((t / "w").c_str()), 5000u);
    EXPECT_EQ(get_file_length((t / "nothing").c_str()), 0u);
}

TEST(Files, RemoveDirDoesNotFollowLinks) {
    TempDir t, outside;
    spit(outside / "keep", "precious");
    fs::create_directories(t / "d/sub");
    spit(t / "d/sub/f", "x");
    // link inside d points at another temporary directory; removing d must drop the link itself
    // and leave the directory it names untouched.
    fs::create_directory_symlink(outside.path, t / "d/link");
    EXPECT_EQ(remove_dir((t / "d").c_str()), 0);
    EXPECT_FALSE(fs::exists(t / "d"));
    EXPECT_EQ(slurp(outside / "keep"), "precious");

    // The link given itself, in the spellings that make the kernel resolve it before the last component.
    fs::create_directory_symlink(outside.path, t / "link");
    // Both removal functions give -1 for each spelling, and the checks after each one show that
    // outside still holds keep and that the link is still a link.
    for (const char *spelling : {"link/", "link//", "link/.", "link/./"}) {
        std::string path = t / spelling;
        EXPECT_EQ(safezip_remove_tree(path.c_str()), -1) << spelling;
        EXPECT_EQ(remove_dir(path.c_str()), -1) << spelling;
        EXPECT_EQ(slurp(outside / "keep"), "precious") << spelling;
        EXPECT_TRUE(fs::is_symlink(t / "link")) << spelling;
    }
    // A directory named with a trailing slash is still removed.
    fs::create_directories(t / "plain/sub");
    // Doubled trailing slashes on a real directory still remove it, with 0.
    EXPECT_EQ(safezip_remove_tree((t / "plain//").c_str()), 0);
    EXPECT_FALSE(fs::exists(t / "plain"));
}

TEST(Files, TextHelpers) {
    char buf[4];
    // strlcpy returns the full source length, 6, and copies 3 bytes plus the terminator into the
    // 4-byte buffer, so a result at least the buffer size marks truncation.
    EXPECT_EQ(strlcpy(buf, "abcdef", sizeof buf), 6u);
    EXPECT_STREQ(buf, "abc");
    unsigned char bytes[] = {0x00, 0xab, 0xff};
    char hex[16];
    // Each byte becomes two lowercase hex digits and the return is the digit count: three bytes
    // give "00abff" and 6.
    EXPECT_EQ(convert_byte_to_char(bytes, 3, hex, sizeof hex), 6);
    EXPECT_STREQ(hex, "00abff");
    // Room for 5 chars holds two whole bytes' digits plus the terminator, hence 4.
    EXPECT_EQ(convert_byte_to_char(bytes, 3, hex, 5), 4);  // only what fits
    // 2^32 is about 4.29e9; the value must exceed it.
    EXPECT_GT(gettime_ms(), 1ull << 32);
    // This is the MD5 digest of "abc" in lowercase hex; with a null third argument the function
    // still returns an allocated string, which take frees.
    EXPECT_EQ(take(cal_md5sum_memory("abc", 3, nullptr)), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Zip, ExtractsTreesAndRefusesEntriesThatLeaveTheDestination) {
    TempDir t;
    // "sub/deep/" appears only inside a file name, so unzip must create missing parent directories
    // itself.
    make_zip(t / "good.zip", {{"top.txt", "T"}, {"sub/", ""}, {"sub/deep/f.txt", "F"}});
    EXPECT_EQ(unzip((t / "good.zip").c_str(), (t / "out").c_str()), 0);
    EXPECT_EQ(slurp(t / "out/top.txt"), "T");
    EXPECT_EQ(slurp(t / "out/sub/deep/f.txt"), "F");

    struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> entries;
    } bad[] = {
        {"dotdot", {{"../escaped", "x"}}},
        {"inner dotdot", {{"a/../../escaped", "x"}}},
        {"absolute", {{(t / "escaped").c_str(), "x"}}},
        {"link", {{"lnk@link", "/etc/passwd"}}},
    };
    // Each bad archive is rebuilt at bad.zip and extracted into a fresh destination. escaped is
    // checked in t, one level above every destination, which is where "../escaped" and
    // "a/../../escaped" would land and where the absolute entry points.
    for (auto &b : bad) {
        std::string dest = t / (std::string("bad-") + b.name);
        make_zip(t / "bad.zip", b.entries);
        EXPECT_EQ(unzip((t / "bad.zip").c_str(), dest.c_str()), -1) << b.name;
        EXPECT_FALSE(fs::exists(t / "escaped")) << b.name;
        // The link entry is named lnk, so no lnk symlink may appear in either destination.
        EXPECT_FALSE(fs::is_symlink(dest + "/lnk")) << b.name;
        // The unzip program must not get a second go at an archive refused for its names: it
        // would make the link, or drop the ".." and write the entry anyway.
        std::string pkg_dest = t / (std::string("pkg-") + b.name);
        // unzip must give exactly -1, while for unzip_pkg_file only a nonzero result is asserted.
        EXPECT_NE(unzip_pkg_file((t / "bad.zip").c_str(), pkg_dest.c_str()), 0) << b.name;
        EXPECT_FALSE(fs::exists(t / "escaped")) << b.name;
        EXPECT_FALSE(fs::is_symlink(pkg_dest + "/lnk")) << b.name;
        EXPECT_FALSE(fs::exists(pkg_dest + "/escaped")) << b.name;
    }
    // A link already in the destination is not followed either.
    fs::create_directories(t / "pre");
    TempDir outside;
    // pre/sub is a symbolic link out of the destination, and the entry sub/f would be written
    // through it.
    fs::create_directory_symlink(outside.path, t / "pre/sub");
    make_zip(t / "via.zip", {{"sub/f", "x"}});
    // Both extraction routes refuse rather than follow the existing link.
    EXPECT_EQ(unzip((t / "via.zip").c_str(), (t / "pre").c_str()), -1);
    EXPECT_FALSE(fs::exists(outside / "f"));
    EXPECT_NE(unzip_pkg_file((t / "via.zip").c_str(), (t / "pre").c_str()), 0);
    EXPECT_FALSE(fs::exists(outside / "f"));
}

// A zip with one entry of n zero bytes, deflated as it is read: megabytes of zeros never sit in memory.
void make_zeros_zip(const std::string &path, const std::string &name, zip_uint64_t n) {
    // Holds the count of zero bytes still to hand out. It is allocated with new and deleted by the
    // callback on ZIP_SOURCE_FREE, so libzip owns it once the source exists.
    struct zeros {
        zip_uint64_t left;
    };
    // Answers libzip's source commands; any command not listed returns -1.
    auto cb = [](void *ud, void *data, zip_uint64_t len, zip_source_cmd_t cmd) -> zip_int64_t {
        auto *z = static_cast<zeros *>(ud);
        switch (cmd) {
        case ZIP_SOURCE_OPEN: return 0;
        case ZIP_SOURCE_READ: {
            // Each read gives at most len bytes, and once left reaches zero a read returns 0,
            // which ends the entry.
            zip_uint64_t k = std::min(len, z->left);
            memset(data, 0, k);
            z->left -= k;
            return static_cast<zip_int64_t>(k);
        }
        case ZIP_SOURCE_CLOSE: return 0;
        // An initialized stat with no valid fields gives libzip no size in advance, so it learns
        // the length by reading.
        case ZIP_SOURCE_STAT: zip_stat_init(static_cast<zip_stat_t *>(data)); return sizeof(zip_stat_t);
        // Reports the size libzip expects for the error reply, two ints.
        case ZIP_SOURCE_ERROR: return 2 * sizeof(int);
        case ZIP_SOURCE_FREE: delete z; return 0;
        default: return -1;
        }
    };
    int err = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    zip_source_t *src = zip_source_function(za, cb, new zeros{n});
    ASSERT_NE(src, nullptr);
    ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
    ASSERT_EQ(zip_close(za), 0);
}

// True only for an existing directory with no entries; a missing path gives false.
bool empty_dir(const std::string &path) { return fs::is_directory(path) && fs::is_empty(path); }

// A package over a bound is refused before anything is written; the unzip program gets no second go.
TEST(Zip, PackagesOverABoundAreRefusedWithNothingWritten) {
    TempDir t;
    // 48u << 20 is 50331648 bytes.
    make_zeros_zip(t / "bomb.zip", "image.bin", 48u << 20);  // 48 MiB of zeros in about 48 KiB
    std::string deep_name;
    for (int i = 0; i < 2000; ++i)
        deep_name += "d/";
    make_zip(t / "deep.zip", {{"top.txt", "T"}, {deep_name + "f", "F"}});
    // Each case sets one bound low enough to trip. 16u << 20 is 16777216, below 50331648; cutting
    // the second value from 1100 to 100 gives the "expands" refusal; a depth bound of 64 is under
    // 2001.
    struct {
        const char *what, *archive;
        safezip_limits limits;
        const char *reason;
    } cases[] = {
        {"total size", "bomb.zip", {16u << 20, 1100, 64}, "package extracts to more than 16777216 bytes"},
        {"ratio", "bomb.zip", {1ull << 30, 100, 64}, "package expands "},
        {"depth", "deep.zip", {1ull << 30, 1100, 64}, "entry of 2001 path components, at most 64"},
    };
    for (auto &c : cases) {
        std::string dest = t / (std::string("out-") + c.what);
        fs::create_directories(dest);
        char why[256] = "";
        // refused starts at 0, so the expected 1 must come from the call; why receives the reason
        // text.
        int refused = 0;
        EXPECT_EQ(safezip_extract_within((t / c.archive).c_str(), dest.c_str(), 0700, 0600, &c.limits, why, sizeof why, &refused), -1)
            << c.what;
        EXPECT_EQ(refused, 1) << c.what;
        EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << c.what << ": " << why;
        // The destination stays empty, so the bound was checked before any entry was written.
        EXPECT_TRUE(empty_dir(dest)) << c.what;
    }
    // Within the bounds the same archive is written whole.
    safezip_limits roomy{64u << 20, 1100, 64};
    std::string dest = t / "roomy";
    fs::create_directories(dest);
    ASSERT_EQ(safezip_extract_within((t / "bomb.zip").c_str(), dest.c_str(), 0700, 0600, &roomy, nullptr, 0, nullptr), 0);
    EXPECT_EQ(fs::file_size(dest + "/image.bin"), 48u << 20);
    fs::remove(dest + "/image.bin");

    // The defaults come from the environment too; a package refused there never reaches unzip(1).
    setenv("SAFEZIP_MAX_BYTES", "1048576", 1);
    EXPECT_EQ(safezip_default_limits().max_bytes, 1048576u);
    EXPECT_NE(unzip_pkg_file((t / "bomb.zip").c_str(), (t / "pkg").c_str()), 0);
    EXPECT_TRUE(!fs::exists(t / "pkg/image.bin"));
    unsetenv("SAFEZIP_MAX_BYTES");
    EXPECT_EQ(safezip_default_limits().max_bytes, 1ull << 30);
    // deep.zip is still refused under the default limits, so by default a bound other than the
    // byte total stops 2001 components.
    EXPECT_NE(unzip_pkg_file((t / "deep.zip").c_str(), (t / "pkg").c_str()), 0);
    EXPECT_FALSE(fs::exists(t / "pkg/d"));
}

// A package 2000 directories deep, extracted and removed twice under the usual limit of 1024 open
// files, as the flashing agent does for two installs of one version: the removal holds no descriptor
// per level, so the second install finds the directory gone.
TEST(Zip, DeepTreesAreRemovedUnderTheUsualLimitOfOpenFiles) {
    TempDir t;
    std::string deep_name;
    for (int i = 0; i < 2000; ++i)
        deep_name += "d/";
    make_zip(t / "deep.zip", {{"top.txt", "T"}, {deep_name + "f", "F"}, {"d/side.txt", "S"}});
    struct rlimit old {};
    // old is restored at the end so that later tests run with the original limit.
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    // The soft limit is cut to 1024, or kept if already lower; the hard limit is untouched, so
    // setrlimit needs no privilege.
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 1024);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // A depth bound of 4096 admits the 2001-component entry.
    safezip_limits deep_ok{1ull << 30, 1100, 4096};
    std::string dest = t / "ECU-1.0";
    for (int install = 0; install < 2; ++install) {
        // The second pass can start only if the first removal left nothing, since mkdir fails on
        // an existing path.
        ASSERT_FALSE(fs::exists(dest)) << install;
        ASSERT_EQ(mkdir(dest.c_str(), 0700), 0) << install;
        char why[256] = "";
        EXPECT_EQ(safezip_extract_within((t / "deep.zip").c_str(), dest.c_str(), 0700, 0600, &deep_ok, why, sizeof why, nullptr), 0)
            << why;
        // strerror(errno) is printed on failure, so the cause of a failed removal shows in the
        // output.
        EXPECT_EQ(safezip_remove_tree(dest.c_str()), 0) << install << ": " << strerror(errno);
    }
    EXPECT_FALSE(fs::exists(dest));
    // A directory that cannot be emptied ends the removal with an error, and the walk stops there.
    ASSERT_EQ(mkdir(dest.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dest + "/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dest + "/a/b").c_str(), 0700), 0);
    spit(dest + "/a/b/f", "x");
    // Root ignores the directory's mode, so the refusal can only be shown for another user.
    if (geteuid() != 0) {
        // 0500 on a/b forbids removing f from it, so the removal stops with -1 and f is kept.
        ASSERT_EQ(chmod((dest + "/a/b").c_str(), 0500), 0);
        EXPECT_EQ(safezip_remove_tree(dest.c_str()), -1);
        EXPECT_TRUE(fs::exists(dest + "/a/b/f"));
        // Write permission is restored so that the next removal can finish.
        chmod((dest + "/a/b").c_str(), 0700);
    }
    EXPECT_EQ(safezip_remove_tree(dest.c_str()), 0);
    EXPECT_FALSE(fs::exists(dest));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
}

TEST(Zip, TheUnzipProgramNeverSeesAnArchiveWithUnsafeEntries) {
    // The first entry's data is broken, so libzip stops there, before it reaches the link; the
    // unzip program would skip the broken entry and make the link.
    TempDir t;
    make_zip(t / "broken.zip", {{"a", std::string(4000, 'A')}, {"lnk@link", "/etc/passwd"}});
    std::string bytes = slurp(t / "broken.zip");
    // The fixed part of a local header is 30 bytes, so the one-character name "a" at offset 30
    // puts the entry's first data byte at 31.
    ASSERT_EQ(bytes.substr(30, 1), "a");
    bytes[31] = '\xff';  // a deflate block of the reserved type
    spit(t / "broken.zip", bytes);
    EXPECT_NE(unzip_pkg_file((t / "broken.zip").c_str(), (t / "out").c_str()), 0);
    EXPECT_FALSE(fs::is_symlink(t / "out/lnk"));
}

// Little-endian fields of the zip headers.
void put32(std::string &bytes, size_t at, uint32_t v) {
    // Writes v as four little-endian bytes starting at at, the byte order of zip header fields.
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(v >> (8 * i));
}
uint32_t get32(const std::string &bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return v;
}

// Archives that libzip cannot open while the unzip program extracts every entry of them, with a warning.
TEST(Zip, ArchivesLibzipCannotListAreRefusedWithNothingWritten) {
    TempDir t;
    std::string deep_name;
    for (int i = 0; i < 100; ++i)
        deep_name += "d/";
    // The archive holds a 100-level-deep file, a link and a 2 MiB entry, so a reader that skipped
    // the checks would write something under the destination.
    make_zip(t / "base.zip", {{"top.txt", "T"}, {deep_name + "f", "F"}, {"lnk@link", "/etc/passwd"},
                              {"big.bin", std::string(2u << 20, 'A')}});
    const std::string base = slurp(t / "base.zip");
    // The end-of-central-directory record comes last, so it is searched for from the back.
    const size_t eocd = base.rfind("PK\x05\x06");
    ASSERT_NE(eocd, std::string::npos);
    struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"multi-disk field", base},
        {"stub in front", "#!/bin/sh\nexit 0\n" + base},
        {"wrong comment length", base},
    };
    // cases[0] and cases[2] start as copies of base and differ from it only in the byte set here.
    cases[0].bytes[eocd + 4] = 1;   // number of this disk
    cases[2].bytes[eocd + 20] = 5;  // comment length, with no comment there
    // With the byte bound at 1048576, big.bin's 2097152 bytes are over it as well.
    setenv("SAFEZIP_MAX_BYTES", "1048576", 1);
    for (auto &c : cases) {
        spit(t / "odd.zip", c.bytes);
        std::string dest = t / (std::string("out-") + c.what);
        EXPECT_EQ(unzip_pkg_file((t / "odd.zip").c_str(), dest.c_str()), -1) << c.what;
        // The destination may have been created before the refusal, but it must hold nothing.
        EXPECT_TRUE(!fs::exists(dest) || empty_dir(dest)) << c.what;
    }
    unsetenv("SAFEZIP_MAX_BYTES");
    spit(t / "junk.zip", "this is not a zip archive");
    // Text that is not an archive gives -1 from both routes.
    EXPECT_EQ(unzip((t / "junk.zip").c_str(), (t / "o").c_str()), -1);
    EXPECT_EQ(unzip_pkg_file((t / "junk.zip").c_str(), (t / "o").c_str()), -1);
    // A real archive that libzip reads goes through.
    make_zip(t / "ok.zip", {{"a", "1"}});
    // unzip_pkg_file creates o2 itself.
    EXPECT_EQ(unzip_pkg_file((t / "ok.zip").c_str(), (t / "o2").c_str()), 0);
    EXPECT_EQ(slurp(t / "o2/a"), "1");
}

// Each entry is read to its end, where libzip checks the CRC and the stated size.
TEST(Zip, EntriesWhoseDataDoesNotMatchTheirHeadersAreRefused) {
    TempDir t;
    struct {
        const char *what;
        zip_int32_t method;
        std::string content;
        bool bad_crc;
        uint32_t stated;  // the uncompressed size the headers give; 0 keeps the true one
        // Expected value: 1 when the extraction refuses the entry, 0 when reading its data fails.
        int refused;
        const char *reason;
    } cases[] = {
        {"stored, wrong CRC", ZIP_CM_STORE, "hello, world", true, 0, 0, "error reading data.bin"},
        {"deflated, wrong CRC", ZIP_CM_DEFLATE, std::string(5000, 'x'), true, 0, 0, "error reading data.bin"},
        {"inflates beyond its size", ZIP_CM_DEFLATE, std::string(100000, 'A'), false, 100, 1,
         "data.bin: entry holds more than its stated 100 bytes"},
        {"ends before its size", ZIP_CM_DEFLATE, std::string(100, 'A'), false, 1000, 0, "error reading data.bin"},
    };
    for (auto &c : cases) {
        int err = 0;
        zip_t *z = zip_open((t / "e.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        ASSERT_NE(z, nullptr);
        // The last argument, 0, leaves content owned by the case; it stays alive past zip_close,
        // where the data is read.
        zip_source_t *src = zip_source_buffer(z, c.content.data(), c.content.size(), 0);
        zip_int64_t idx = zip_file_add(z, "data.bin", src, ZIP_FL_OVERWRITE);
        ASSERT_GE(idx, 0);
        ASSERT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), c.method, 0), 0);
        ASSERT_EQ(zip_close(z), 0);
        std::string bytes = slurp(t / "e.zip");
        // The file starts with the local header and the central header follows the data; both
        // carry the CRC and sizes, and both are edited so that they agree with each other.
        size_t local = bytes.find("PK\x03\x04"), central = bytes.find("PK\x01\x02");
        ASSERT_EQ(local, 0u) << c.what;
        ASSERT_NE(central, std::string::npos) << c.what;
        if (c.bad_crc) {
            // CRC-32 sits at offset 14 of the local header and 16 of the central header; flipping
            // its lowest bit in both leaves the headers consistent and the data mismatched.
            put32(bytes, local + 14, get32(bytes, local + 14) ^ 1);
            put32(bytes, central + 16, get32(bytes, central + 16) ^ 1);
        }
        if (c.stated) {
            // The uncompressed size sits at offset 22 of the local header and 24 of the central
            // one.
            put32(bytes, local + 22, c.stated);
            put32(bytes, central + 24, c.stated);
        }
        spit(t / "e.zip", bytes);

        std::string dest = t / (std::string("out-") + c.what);
        fs::create_directories(dest);
        char why[256] = "";
        // refused starts at -1, so each expected 0 or 1 has to be written by the call.
        int refused = -1;
        EXPECT_EQ(safezip_extract((t / "e.zip").c_str(), dest.c_str(), 0700, 0600, why, sizeof why, &refused), -1)
            << c.what;
        // Only data running past its stated size is a refusal; a wrong CRC or data ending early is
        // a read error, with refused 0.
        EXPECT_EQ(refused, c.refused) << c.what;
        EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << c.what << ": " << why;
        if (fs::exists(dest + "/data.bin")) {
            // Any partial output is no longer than the stated size, 100 for the oversized case, or
            // the true length when no size was stated.
            EXPECT_LE(fs::file_size(dest + "/data.bin"), c.stated ? c.stated : c.content.size()) << c.what;
        }
        // unzip_pkg_file must fail on each of these archives too.
        EXPECT_EQ(unzip_pkg_file((t / "e.zip").c_str(), (t / "pkg").c_str()), -1) << c.what;
    }
}

// Two entries that resolve to one output path would leave only the later one on disk: the archive is
// refused before anything is written, also an entry named before the two. Distinct names extract.
TEST(Zip, TwoEntriesForOneOutputPathAreRefusedWithNothingWritten) {
    TempDir t;
    struct {
        const char *what, *first, *second;
    } cases[] = {
        {"one name twice", "a.bin", "a.bin"},
        {"with ./", "a.bin", "./a.bin"},
        {"with //", "d/a.bin", "d//a.bin"},
        {"a file where a directory is", "d/", "d"},
    };
    for (auto &c : cases) {
        // libzip writes no name twice: the second is written under a stand-in of the same length,
        // which the bytes of the archive then turn into the name.
        std::string second = c.second;
        // Since make_zip replaces a same-name entry, an identical second name first gets 'Z' as
        // its first character, and the rewrite below swaps the real name back in; both have the
        // same length, so no offset in the archive moves.
        if (second == c.first)
            second[0] = 'Z';
        make_zip(t / "dup.zip", {{"top.txt", "T"}, {c.first, "first"}, {second, "second"}});
        if (second != c.second) {
            std::string bytes = slurp(t / "dup.zip");
            // Every occurrence is replaced, which covers the name in both the local and the
            // central header.
            for (size_t at = bytes.find(second); at != std::string::npos; at = bytes.find(second, at + 1))
                bytes.replace(at, second.size(), c.second);
            spit(t / "dup.zip", bytes);
        }
        std::string dest = t / (std::string("out-") + c.what);
        fs::create_directories(dest);
        char why[256] = "";
        int refused = 0;
        EXPECT_EQ(safezip_extract((t / "dup.zip").c_str(), dest.c_str(), 0700, 0600, why, sizeof why, &refused), -1)
            << c.what;
        EXPECT_EQ(refused, 1) << c.what;
        // why names both entries in archive order, for example "d/ and d: two entries for one
        // path".
        EXPECT_NE(std::string(why).find(std::string(c.first) + " and " + c.second + ": two entries for one path"),
                  std::string::npos)
            << c.what << ": " << why;
        EXPECT_TRUE(empty_dir(dest)) << c.what;
        // unzip refuses the same archive and leaves the destination empty too.
        EXPECT_EQ(unzip((t / "dup.zip").c_str(), dest.c_str()), -1) << c.what;
        EXPECT_TRUE(empty_dir(dest)) << c.what;
    }
    // Names that only look alike are other files; a directory named twice loses nothing.
    make_zip(t / "distinct.zip", {{"a.bin", "1"}, {"A.bin", "2"}, {"a.bin.1", "3"}, {"d/", ""}, {"d/a.bin", "4"},
                                  {"./d/", ""}, {"e/a.bin", "5"}});
    // Names differing only in case or suffix, and a directory given as both "d/" and "./d/", all
    // extract with 0.
    ASSERT_EQ(unzip((t / "distinct.zip").c_str(), (t / "distinct").c_str()), 0);
    for (const auto &[file, content] : {std::pair<const char *, const char *>{"a.bin", "1"}, {"A.bin", "2"},
                                        {"a.bin.1", "3"}, {"d/a.bin", "4"}, {"e/a.bin", "5"}})
        EXPECT_EQ(slurp(t / (std::string("distinct/") + file)), content) << file;
}

TEST(Zip, CreatesArchivesOfFilesAndFolders) {
    TempDir t;
    fs::create_directories(t / "tree/sub/deeper");
    spit(t / "tree/a", "A");
    spit(t / "tree/sub/b", "B");
    spit(t / "tree/sub/deeper/c", "C");
    // The missing out directory is created; entry names are relative to tree, and each directory
    // gets its own entry ending in a slash.
    EXPECT_EQ(zip_folder((t / "out/tree.zip").c_str(), (t / "tree").c_str()), 0);
    EXPECT_EQ(zip_names(t / "out/tree.zip"),
              (std::set<std::string>{"a", "sub/", "sub/b", "sub/deeper/", "sub/deeper/c"}));

    spit(t / "f1", "1");
    spit(t / "f2", "2");
    std::string f1 = t / "f1", f2 = t / "f2", missing = t / "missing";
    const char *three[] = {f1.c_str(), f2.c_str(), missing.c_str()};
    // A missing file makes the call give -1, but the files before it stay in the archive under
    // their base names.
    EXPECT_EQ(zip_files((t / "files.zip").c_str(), three, 3), -1);
    EXPECT_EQ(zip_names(t / "files.zip"), (std::set<std::string>{"f1", "f2"}));
    // A count of 0 gives -1 and writes no archive.
    EXPECT_EQ(zip_files((t / "none.zip").c_str(), three, 0), -1);
    EXPECT_FALSE(fs::exists(t / "none.zip"));

    // Adds to the existing archive under the base name "a".
    EXPECT_EQ(libzip_add_file((t / "files.zip").c_str(), (t / "tree/a").c_str()), 0);
    EXPECT_EQ(zip_names(t / "files.zip"), (std::set<std::string>{"a", "f1", "f2"}));
}

TEST(Checksums, FolderDigestDependsOnContentAndName) {
    TempDir t;
    // The two folders hold identical files and differ only in their own names.
    for (const char *d : {"one", "two"}) {
        std::string dir = t / d;
        fs::create_directories(dir + "/s");
        spit(dir + "/x", "same");
        spit(dir + "/s/y", "content");
    }
    unsigned char a[16], b[16], a2[16];
    ASSERT_EQ(calc_md5_checksum_folder((t / "one").c_str(), a), 0);
    ASSERT_EQ(calc_md5_checksum_folder((t / "two").c_str(), b), 0);
    ASSERT_EQ(calc_md5_checksum_folder((t / "one").c_str(), a2), 0);
    // The digests differ, so the folder's path enters the digest along with the contents; a repeat
    // over one gives the same 16 bytes.
    EXPECT_NE(memcmp(a, b, 16), 0);
    EXPECT_EQ(memcmp(a, a2, 16), 0);
    // The same digest as the shell pipeline over the listing below the directory name.
    RunResult r = run({"sh", "-c", "find \"$0\"/ -type f -exec md5sum {} + | LC_ALL=C sort | md5sum", t / "one"});
    ASSERT_EQ(r.status, 0);
    char hex[33];
    // hex has 33 chars: 32 lowercase digits from the 16 bytes plus the terminator, the same form
    // md5sum prints.
    convert_byte_to_char(a, 16, hex, sizeof hex);
    EXPECT_EQ(r.out.substr(0, 32), hex);
    unsigned char file_md5[16];
    ASSERT_EQ(cal_md5sum((t / "one/x").c_str(), file_md5), 0);
    // A missing file gives -1.
    EXPECT_EQ(cal_md5sum((t / "none").c_str(), file_md5), -1);
}

TEST(Commands, RunsAndCollectsOutput) {
    // Commands run through a shell, since "exit 3" is a shell builtin; any nonzero status counts
    // as failure.
    EXPECT_EQ(exec_cmd("true"), 0);
    EXPECT_NE(exec_cmd("exit 3"), 0);
    char buf[8];
    size_t len = sizeof buf;
    // len goes in as the buffer's capacity and comes back as the bytes captured; "ab\n" and "cd\n"
    // make 6 bytes, and adding "ef\n" would make 9, more than 8.
    EXPECT_EQ(exec_cmd2("printf 'ab\\ncd\\nef\\n'", buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), "ab\ncd\n");  // the third line would reach the capacity
    // Both a bare name and an absolute path count as runnable; an unknown name gives 0.
    EXPECT_EQ(is_cmd_runnable("sh"), 1);
    EXPECT_EQ(is_cmd_runnable("/bin/sh"), 1);
    EXPECT_EQ(is_cmd_runnable("no-such-command-here"), 0);
}

TEST(Mount, Ext4WithModeAndOwnerSetAfterwards) {
    TempDir t;
    // Root, a new mount namespace and private propagation keep the test's mounts out of the host's
    // view; without any of them the test is skipped.
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace";
    std::string img = t / "fs.img";
    ASSERT_EQ(run({"truncate", "-s", "4M", img}).status, 0);
    ASSERT_EQ(run({"mkfs.ext4", "-q", "-F", img}).status, 0);
    RunResult lo = run({"losetup", "-f", "--show", img});
    if (lo.status != 0)
        GTEST_SKIP() << "no loop device: " << lo.out;
    // losetup --show prints the device it attached, and its first line is the device path.
    std::string dev = lo.out.substr(0, lo.out.find('\n'));
    // The destructor unmounts and detaches on every way out of the test, failed fatal assertions
    // included.
    struct detach {
        std::string dev, mp;
        ~detach() {
            umount(mp.c_str());
            run({"losetup", "-d", dev});
        }
    } guard{dev, t / "mnt"};
    std::string mp = t / "mnt";
    // ext4 itself refuses the options a plain mount with mode= and uid= would pass.
    fs::create_directories(mp);
    EXPECT_NE(mount(dev.c_str(), mp.c_str(), "ext4", MS_SYNCHRONOUS, "mode=0770,uid=65534"), 0);
    // The mount point is removed, so fs_mount has to create it.
    fs::remove(mp);
    EXPECT_EQ(fs_mount(dev.c_str(), mp.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(mp.c_str(), &st), 0);
    // The mounted root must carry mode 0770 and owner 65534, which ext4 would not accept as mount
    // options.
    EXPECT_EQ(st.st_mode & 07777, 0770u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(fs_umount(mp.c_str()), 0);
}
