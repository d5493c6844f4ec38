// libpatchread against patches made by the test writer, applied to memory devices.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <tuple>

#include "mem_devices.h"
#include "ovpatch.h"
#include "patchwriter.h"

namespace {

using memdev::Bytes;
using memdev::Devices;
using memdev::Feed;
using memdev::RunOptions;

// Firmware-like content: runs of zeros, repeated structures and noise.
Bytes make_image(size_t n, unsigned seed) {
    // Blocks of 700 bytes cycle through four kinds by block index modulo 4: zeros, the low byte of
    // i*7, then two blocks of generator output. For i = 750, block 1 gives (750*7) & 0xff = 130.
    // The generator is drawn only in noise blocks and in order, so with one seed a shorter image
    // is a prefix of a longer one.
    std::mt19937 rng(seed);
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        size_t block = i / 700;
        b[i] = block % 4 == 0 ? 0 : block % 4 == 1 ? (uint8_t)(i * 7) : (uint8_t)rng();
    }
    return b;
}

// Each pass XORs one byte with a value from 1 to 255, so a hit always changes that byte. Positions
// may repeat, though, and a second hit can restore a byte, so count is an upper bound on changed
// bytes. The empty check keeps the modulo away from a zero size.
void scatter_edits(Bytes &b, size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < count && !b.empty(); ++i)
        b[rng() % b.size()] ^= (uint8_t)(1 + rng() % 255);
}

// ref is the old image the patch starts from and img the image it must rebuild; sector_size is
// handed to the writer's Options.
struct Pair {
    const char *name;
    Bytes ref, img;
    uint32_t sector_size;
};

// Indices 0 to 5 pick a named case and any other index picks the last one; every case but refsize0
// starts from the same 12000-byte reference.
Pair make_pair_case(int which) {
    Bytes ref = make_image(12000, 1);
    switch (which) {
    case 0:
        return {"equal", ref, ref, 1024};
    case 1: {
        Bytes img = ref;
        scatter_edits(img, 40, 2);
        return {"small_edit", ref, img, 1024};
    }
    case 2: {
        Bytes img = ref;
        scatter_edits(img, 20, 3);
        Bytes ins = make_image(900, 4);
        // The 900 inserted bytes shift everything after offset 5000, and the tail adds 3000 more,
        // so the new image is 12000 + 900 + 3000 = 15900 bytes.
        img.insert(img.begin() + 5000, ins.begin(), ins.end());
        Bytes tail = make_image(3000, 5);
        img.insert(img.end(), tail.begin(), tail.end());
        return {"growth", ref, img, 1024};
    }
    case 3: {
        // 7001 bytes with 1024-byte sectors is 6 full sectors plus an 857-byte partial one.
        Bytes img(ref.begin(), ref.begin() + 7001);
        scatter_edits(img, 10, 6);
        return {"shrink", ref, img, 1024};
    }
    case 4:
        // An empty reference, so all 9000 bytes must come from the patch itself.
        return {"refsize0", Bytes{}, make_image(9000, 7), 1024};
    case 5: {
        // 700 bytes is less than a single 1024-byte sector.
        Bytes img(ref.begin(), ref.begin() + 700);  // fewer sectors than SECTORDELAY
        scatter_edits(img, 5, 9);
        return {"one_sector", ref, img, 1024};
    }
    default: {
        // 16384 bytes is exactly four 4096-byte sectors; seed 1 makes its first 12000 bytes equal
        // the reference before the edits.
        Bytes img = make_image(16384, 1);
        scatter_edits(img, 30, 8);
        return {"sector_multiple", ref, img, 4096};
    }
    }
}

// Each field feeds one setting of the equivalence run: rle to rlediff, delay to sector_delay,
// split to split_size, digests to digest_list and in_place to Devices::ref_is_new.
struct Variant {
    bool rle;
    uint32_t delay;
    uint32_t split;
    bool digests;
    bool in_place;
};

// Builds names such as "rle_d3_s5000_list" for Variant{true, 3, 5000, true, false}; the six
// variants in the table give six different names, which the generated test names depend on.
std::string variant_name(const Variant &v) {
    return std::string(v.rle ? "rle" : "raw") + "_d" + std::to_string(v.delay) + "_s" + std::to_string(v.split) +
           (v.digests ? "_list" : "") + (v.in_place ? "_inplace" : "");
}
// Lets googletest print a Variant in failure output by this name rather than as raw bytes.
void PrintTo(const Variant &v, std::ostream *os) { *os << variant_name(v); }

class Equivalence : public ::testing::TestWithParam<std::tuple<int, Variant>> {
  protected:
    // Drops whatever memdev still holds after each test, so allocation counts do not carry over
    // into the next one.
    void TearDown() override { memdev::release_all(); }
};

TEST_P(Equivalence, RebuildsTheNewImageWhateverTheFeeding) {
    const Pair pair = make_pair_case(std::get<0>(GetParam()));
    const Variant v = std::get<1>(GetParam());
    patchwriter::Options o;
    o.sector_size = pair.sector_size;
    o.sector_delay = v.delay;
    o.split_size = v.split;
    o.rlediff = v.rle;
    o.digest_list = v.digests;
    // The comment must come back unchanged in Result::comment after every run.
    o.comment = "4096";
    const Bytes patch = patchwriter::make_patch(pair.ref, pair.img, o);

    // The same patch bytes are applied three times, each time on fresh devices, so any difference
    // in the output can only come from how the input is cut up.
    for (Feed feed : {Feed::Whole, Feed::Bytewise, Feed::Random}) {
        SCOPED_TRACE(pair.name + std::string(" ") + variant_name(v) + " feed " + std::to_string((int)feed));
        Devices dev;
        dev.ref = pair.ref;
        dev.out = pair.ref;  // the new device starts as the old image, as storage patched in place does
        // In the in_place variants the reference device is flagged with ref_is_new, the situation
        // of storage patched where it lies.
        dev.ref_is_new = v.in_place;
        // The device refuses writes past the new image size; out_of_bounds counts such attempts
        // and must stay zero.
        dev.size_limit = pair.img.size();
        RunOptions ro;
        ro.feed = feed;
        ro.seed = 11;
        // The write buffer holds max(2, delay) sectors: 2048 bytes for 1024-byte sectors with
        // delay 0 or 1, and 3072 with delay 3. BufferSizes shows that smaller buffers are refused.
        ro.wrbuf_size = pair.sector_size * std::max<uint32_t>(2, v.delay);
        std::vector<uint8_t> rdbuf, wrbuf, work;
        memdev::Result r;
        // apply_keep leaves the context and the three buffers alive after the run, so the checks
        // below can still query ctx; free_context releases it at the end of each pass.
        OvpContext *ctx = memdev::apply_keep(dev, patch, ro, &r, &rdbuf, &wrbuf, &work);
        ASSERT_EQ(r.status, OVPOK_DONE) << ovpStatusName(r.status) << " line " << r.error_line;
        EXPECT_EQ(r.info_count, 1);
        EXPECT_EQ(r.info.size, pair.img.size());
        EXPECT_EQ(r.info.refsize, pair.ref.size());
        // A delay of 0 still buffers one sector, hence max(1, delay).
        EXPECT_EQ(r.info.buf_sectors, std::max<uint32_t>(1, v.delay));
        EXPECT_EQ(r.comment, "4096");
        EXPECT_EQ(dev.out_of_bounds, 0u);
        EXPECT_LE(dev.max_read, ro.rdsec_size);
        // out began as the reference and may be longer than the new image (12000 bytes against
        // 7001 in the shrink case), so only its first img.size() bytes are compared.
        ASSERT_GE(dev.out.size(), pair.img.size());
        EXPECT_TRUE(std::equal(pair.img.begin(), pair.img.end(), dev.out.begin()));
        EXPECT_EQ(ovpCheckNew(ctx), 1);
        EXPECT_EQ(ovpCheckImg(ctx, pair.img.data(), pair.img.size()), OVPOK);
        EXPECT_EQ(memdev::live_blocks(), 0u) << "the XZ decoder is released at every stream end";
        memdev::free_context(ctx);
    }
}

// Seven pair cases times six variants give 42 tests, and each of them runs with three feeds.
INSTANTIATE_TEST_SUITE_P(Table, Equivalence,
                         ::testing::Combine(::testing::Range(0, 7),
                                            ::testing::Values(Variant{true, 0, 0, false, false},
                                                              Variant{false, 0, 0, false, false},
                                                              Variant{true, 1, 0, true, true},
                                                              Variant{true, 3, 5000, true, false},
                                                              Variant{false, 2, 4096, false, true},
                                                              Variant{true, 0, 3000, true, true})),
                         [](const auto &info) {
                             // Test names join the pair name and the variant name, for example
                             // "growth_rle_d3_s5000_list".
                             return make_pair_case(std::get<0>(info.param)).name + std::string("_") +
                                    variant_name(std::get<1>(info.param));
                         });

class Decoder : public ::testing::Test {
  protected:
    void TearDown() override { memdev::release_all(); }
    // Both members are built anew for each test. img is declared after ref and its initializer
    // copies ref, so this declaration order must stay.
    Bytes ref = make_image(10000, 21);
    Bytes img = [this] {
        Bytes b = ref;
        scatter_edits(b, 25, 22);
        return b;
    }();
};

// Each fault of the format gets its own answer, and no run writes past SIZE.
TEST_F(Decoder, ErrorTable) {
    struct Case {
        const char *name;
        void (*tweak)(patchwriter::Options &);
        OvpStatus expect;
    };
    // Each tweak changes one thing about the patch the writer produces. The shared sector_size is
    // set before the tweak, so a case may override it, as "diff below the bound" does with 512.
    const Case cases[] = {
        {"wrong version", [](patchwriter::Options &o) { o.version = "2.5"; }, OVPERR_VER},
        {"version missing", [](patchwriter::Options &o) { o.version = ""; }, OVPERR_VER},
        {"magic missing", [](patchwriter::Options &o) { o.omit_magic = true; }, OVPERR_HDR},
        {"REF missing", [](patchwriter::Options &o) { o.omit_ref = true; }, OVPERR_HDR},
        {"NEW missing", [](patchwriter::Options &o) { o.omit_new = true; }, OVPERR_HDR},
        {"header member name", [](patchwriter::Options &o) { o.header_member = "p-vrfx"; }, OVPERR_HDR},
        {"SECTORSIZE 0", [](patchwriter::Options &o) { o.sector_size_field = 0; }, OVPERR_HDR},
        {"value after token", [](patchwriter::Options &o) { o.lines_before = {":SIZE:10000"}; }, OVPERR_HDR},
        {"split member name", [](patchwriter::Options &o) { o.wrong_member_split = 0; }, OVPERR_TAR},
        {"second split name", [](patchwriter::Options &o) {
             // A split size of 4000 makes the 10000-byte image span several data members, so
             // wrong_member_split = 1 can rename the second one.
             o.split_size = 4000;
             o.wrong_member_split = 1;
             o.wrong_member_name = "p-dat01.xz";
         }, OVPERR_TAR},
        {"corrupt xz byte", [](patchwriter::Options &o) { o.corrupt_xz_split = 0; }, OVPERR_XZ},
        {"data after end record", [](patchwriter::Options &o) { o.trailing_split = 0; }, OVPERR_XZ},
        {"no end record", [](patchwriter::Options &o) { o.no_end_split = 0; }, OVPERR_XZ},
        {"record past SIZE", [](patchwriter::Options &o) { o.size_field = 9000; }, OVPERR_READ},
        {"SIZE too large", [](patchwriter::Options &o) { o.size_field = 10001; }, OVPERR_SIZE},
        {"wrong NEW digest", [](patchwriter::Options &o) { o.wrong_new_digest = true; }, OVPERR_IMGSHA},
        {"diff below the bound", [](patchwriter::Options &o) {
             o.sector_size = 512;
             o.sector_delay = 2;
             o.refoff_violation = true;
         }, OVPERR_REFOFF},
        {"cut patch", [](patchwriter::Options &o) { o.truncate_to = 1500; }, OVPERR_EOF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        patchwriter::Options o;
        o.sector_size = 1024;
        c.tweak(o);
        Bytes patch = patchwriter::make_patch(ref, img, o);
        for (Feed feed : {Feed::Whole, Feed::Random}) {
            Devices dev;
            dev.ref = ref;
            dev.out = ref;
            // The device limit follows a forced SIZE field when one is set. "record past SIZE"
            // therefore stops at 9000 bytes, and "SIZE too large" allows 10001, one byte more than
            // the image.
            dev.size_limit = o.size_field.value_or((uint32_t)img.size());
            RunOptions ro;
            ro.feed = feed;
            memdev::Result r = memdev::apply(dev, patch, ro);
            EXPECT_EQ(r.status, c.expect) << ovpStatusName(r.status);
            EXPECT_EQ(dev.out_of_bounds, 0u);
            // Only the cut patch is exempt from the checks for a nonzero error line and a released
            // decoder; every other case must pass both.
            if (c.expect != OVPERR_EOF) {
                EXPECT_NE(r.error_line, 0);
                EXPECT_EQ(memdev::live_blocks(), 0u) << "an error releases the XZ decoder";
            }
            // Each run is released here, because TearDown clears memdev only once, after all cases
            // and feeds.
            memdev::release_all();
        }
    }
}

TEST_F(Decoder, ErrorsAreSticky) {
    patchwriter::Options o;
    // SIZE says 5000 while the edited image is 10000 bytes, so the run fails with OVPERR_READ once
    // records reach past it.
    o.size_field = 5000;
    Bytes patch = patchwriter::make_patch(ref, img, o);
    Devices dev;
    dev.ref = ref;
    dev.out = ref;
    std::vector<uint8_t> rdbuf, wrbuf, work;
    memdev::Result r;
    OvpContext *ctx = memdev::apply_keep(dev, patch, {}, &r, &rdbuf, &wrbuf, &work);
    ASSERT_EQ(r.status, OVPERR_READ);
    // The write count and error line at the first failure are kept to prove that later calls
    // change neither.
    const size_t writes = dev.writes;
    const int line = ovpDbgGetErrorLine(ctx);
    Bytes more(3000, 0x5a);
    size_t left = 0;
    // Further input after the error is refused with the same status and none of it is consumed:
    // left stays at all 3000 bytes.
    EXPECT_EQ(ovpProcess(ctx, more.data(), more.size(), &left), OVPERR_READ);
    EXPECT_EQ(left, more.size());
    // size is preset to 77 so that any write by ovpGetInfo would show.
    OvpInfo info{};
    info.size = 77;
    EXPECT_EQ(ovpGetInfo(ctx, &info), OVPERR_READ);
    EXPECT_EQ(info.size, 77u) << "an error leaves OvpInfo untouched";
    EXPECT_EQ(ovpCheckImg(ctx, img.data(), img.size()), OVPERR_READ);
    EXPECT_EQ(dev.writes, writes);
    EXPECT_EQ(ovpDbgGetErrorLine(ctx), line);
    memdev::free_context(ctx);
}

TEST_F(Decoder, RecordLengthsThatWouldWrapAreRefused) {
    // One hand-made record whose lengths each exceed any image; the run must end in OVPERR_READ
    // without any write out of bounds.
    Bytes split;
    patchwriter::put_varint(split, 1ull << 63);  // D
    patchwriter::put_varint(split, 0);           // R
    patchwriter::put_varint(split, 1ull << 63);  // X: D + X wraps to 0
    patchwriter::put_end(split);
    patchwriter::Options o;
    o.rlediff = false;
    // custom_splits supplies this data in place of the records the writer would derive from the
    // images.
    o.custom_splits = {split};
    Devices dev;
    dev.ref = ref;
    dev.size_limit = img.size();
    memdev::Result r = memdev::apply(dev, patchwriter::make_patch(ref, img, o));
    EXPECT_EQ(r.status, OVPERR_READ);
    EXPECT_EQ(dev.out_of_bounds, 0u);
}

// Records written by hand: copies from another offset, insert-only records, an empty run-length
// code, a code whose last pair stops after its count.
TEST_F(Decoder, HandWrittenRecords) {
    // The diff adds 5 at byte 10 and 0xff at byte 11, so ref[11] drops by one modulo 256; every
    // other byte is copied unchanged.
    Bytes diff(300, 0);
    diff[10] = 5;
    diff[11] = 0xff;  // the rest stays zero: the code ends with a bare count
    // The expected output is 500 bytes copied from reference offset 100, then the five inserted
    // bytes, then the 300 diffed bytes: 805 bytes in all.
    Bytes expect(ref.begin() + 100, ref.begin() + 600);
    const std::string hello = "hello";
    expect.insert(expect.end(), hello.begin(), hello.end());
    for (size_t i = 0; i < diff.size(); ++i)
        expect.push_back((uint8_t)(ref[i] + diff[i]));

    Bytes split;
    patchwriter::put_record(split, Bytes(500, 0), 100, {}, true);  // E = 0: plain copy from 100
    patchwriter::put_record(split, {}, 0, Bytes(hello.begin(), hello.end()), true);
    patchwriter::put_record(split, diff, 0, {}, true);
    patchwriter::put_end(split);
    patchwriter::Options o;
    o.custom_splits = {split};
    // With 256-byte sectors the 805-byte output is three full sectors plus 37 bytes, so the last
    // sector is partial.
    o.sector_size = 256;
    // expect is passed to the writer as the new image, so the header describes what the hand-made
    // records build.
    Bytes patch = patchwriter::make_patch(ref, expect, o);
    for (Feed feed : {Feed::Whole, Feed::Bytewise}) {
        Devices dev;
        dev.ref = ref;
        RunOptions ro;
        ro.feed = feed;
        memdev::Result r = memdev::apply(dev, patch, ro);
        ASSERT_EQ(r.status, OVPOK_DONE) << ovpStatusName(r.status);
        // out is cut to the expected length before the comparison; bytes beyond that length are
        // not checked.
        dev.out.resize(expect.size());
        EXPECT_EQ(dev.out, expect);
    }
}

TEST_F(Decoder, HeaderTextRules) {
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        bool newline_after_magic;
        std::optional<std::string> comment;
        bool expect_comment;
        const char *expect_text;
        size_t expect_sector;
    };
    // A field's value is the text in front of its :TOKEN: on the same line. Leading blanks are
    // skipped, and the value ends at a space and is cut to 31 characters. lines_before come ahead
    // of the writer's own lines and the first occurrence wins, so "7" beats "second" and 512 beats
    // the default 1024.
    const Case cases[] = {
        {"no comment", {}, true, std::nullopt, false, "", 1024},
        {"first line counts", {"7:COMMENT: first"}, true, "second", true, "7", 1024},
        {"cut to 31", {"abcdefghijklmnopqrstuvwxyz0123456789:COMMENT:"}, true, std::nullopt, true,
         "abcdefghijklmnopqrstuvwxyz01234", 1024},
        {"stops at a space", {"two words:COMMENT:"}, true, std::nullopt, true, "two", 1024},
        {"blanks before a number", {" \t512:SECTORSIZE:"}, true, std::nullopt, false, "", 512},
        {"token anywhere on the line", {"512 is the size :SECTORSIZE: of a sector"}, true, std::nullopt, false, "", 512},
        {"text right after the magic", {"512:SECTORSIZE:"}, false, std::nullopt, false, "", 512},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        patchwriter::Options o;
        o.sector_size = 1024;
        o.lines_before = c.lines;
        // With newline_after_magic off, the first header line starts directly after the magic and
        // must still be read.
        o.newline_after_magic = c.newline_after_magic;
        o.comment = c.comment;
        Devices dev;
        dev.ref = ref;
        memdev::Result r = memdev::apply(dev, patchwriter::make_patch(ref, img, o));
        ASSERT_EQ(r.status, OVPOK_DONE) << ovpStatusName(r.status);
        EXPECT_EQ(r.had_comment, c.expect_comment);
        EXPECT_EQ(r.comment, c.expect_text);
        EXPECT_EQ(r.info.sector_size, c.expect_sector);
        dev.out.resize(img.size());
        EXPECT_EQ(dev.out, img);
    }
}

TEST_F(Decoder, BufferSizes) {
    struct Case {
        size_t work;
        uint32_t delay;
        uint32_t wrbuf;
        OvpStatus expect;
    };
    // The work area needs at least 1152 bytes here, and the write buffer at least max(2, delay)
    // sectors of 1024 bytes. A 1024-byte buffer fails even for delay 0 or 1; for delay 3, 2048
    // fails and 3072 passes.
    const Case cases[] = {
        {1151, 0, 2048, OVPERR_MEM},  {1152, 0, 2048, OVPOK_DONE}, {2048, 0, 1024, OVPERR_MEM},
        {2048, 1, 1024, OVPERR_MEM},  {2048, 3, 2048, OVPERR_MEM}, {2048, 3, 3072, OVPOK_DONE},
        {65536, 2, 2048, OVPOK_DONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.work) + " " + std::to_string(c.delay) + " " + std::to_string(c.wrbuf));
        patchwriter::Options o;
        o.sector_size = 1024;
        o.sector_delay = c.delay;
        Devices dev;
        dev.ref = ref;
        RunOptions ro;
        ro.work_size = c.work;
        ro.wrbuf_size = c.wrbuf;
        ro.feed = Feed::Random;
        EXPECT_EQ(memdev::apply(dev, patchwriter::make_patch(ref, img, o), ro).status, c.expect);
    }
}

// Dictionaries up to 64 MiB are accepted, through the host's allocation hooks; larger ones are not.
TEST_F(Decoder, DictionaryLimit) {
    const struct {
        uint32_t dict;
        OvpStatus expect;
    } cases[] = {{64u << 20, OVPOK_DONE}, {96u << 20, OVPERR_XZ}};
    for (const auto &c : cases) {
        patchwriter::Options o;
        o.dict_size_field = c.dict;
        Devices dev;
        dev.ref = ref;
        // The peak is reset so that peak_bytes reflects only this run's allocations, which must
        // include the whole dictionary when it is accepted.
        memdev::reset_peak();
        EXPECT_EQ(memdev::apply(dev, patchwriter::make_patch(ref, img, o)).status, c.expect) << c.dict;
        if (c.expect == OVPOK_DONE) {
            EXPECT_GE(memdev::peak_bytes(), (size_t)c.dict);
        }
        EXPECT_EQ(memdev::live_blocks(), 0u);
    }
}

TEST_F(Decoder, NullArguments) {
    uint8_t work[2048], rd[4096], wr[4096];
    Devices dev;
    OvpConfig cfg = memdev::config_for(dev, rd, sizeof rd, wr, sizeof wr);
    // The context lives in caller memory of the size ovpPrepare reports, plus 16 bytes of room.
    std::vector<uint8_t> mem(ovpPrepare() + 16);
    auto *ctx = reinterpret_cast<OvpContext *>(mem.data());
    EXPECT_EQ(ovpInit(nullptr, &cfg, work, sizeof work), OVPERR_INIT);
    EXPECT_EQ(ovpInit(ctx, nullptr, work, sizeof work), OVPERR_INIT);
    size_t left = 9;
    EXPECT_EQ(ovpProcess(nullptr, work, 0, &left), OVPERR_INIT);
    EXPECT_EQ(ovpGetInfo(nullptr, nullptr), OVPERR_INIT);
    EXPECT_EQ(ovpDisableRefValidate(nullptr), OVPERR_INIT);
    EXPECT_EQ(ovpCheckImg(nullptr, nullptr, 0), OVPERR_INIT);
    // ovpCheckNew and ovpDbgGetErrorLine return 0 for a null context instead of OVPERR_INIT.
    EXPECT_EQ(ovpCheckNew(nullptr), 0);
    EXPECT_EQ(ovpDbgGetErrorLine(nullptr), 0);
}

// A large caller buffer is taken in parts: the header comes back with the rest kept in place.
TEST_F(Decoder, KeptBytesStandAtTheStartOfTheCallerBuffer) {
    Bytes patch = patchwriter::make_patch(ref, img, {});
    Devices dev;
    dev.ref = ref;
    uint8_t work[2048], rd[4096];
    std::vector<uint8_t> wr(8192), mem(ovpPrepare() + 16);
    OvpConfig cfg = memdev::config_for(dev, rd, sizeof rd, wr.data(), (uint32_t)wr.size());
    auto *ctx = reinterpret_cast<OvpContext *>(mem.data());
    ASSERT_EQ(ovpInit(ctx, &cfg, work, sizeof work), OVPOK);
    Bytes buf = patch;
    size_t left = 0;
    // Given the whole patch at once, the first call stops once the header information is available
    // and returns OVPOK_INFO.
    ASSERT_EQ(ovpProcess(ctx, buf.data(), buf.size(), &left), OVPOK_INFO);
    ASSERT_EQ(left, patch.size() - 1024);
    // The unconsumed bytes have been moved to the start of buf, so the next call passes buf.data()
    // again with left.
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + (long)left, patch.begin() + 1024));
    EXPECT_EQ(ovpProcess(ctx, buf.data(), left, &left), OVPOK_DONE);
    EXPECT_EQ(memdev::live_blocks(), 0u);
}

// Cut off after N bytes of the new device, then rerun in place with the same scratch: the second
// run finds the finished sectors and yields the same image.
TEST_F(Decoder, ResumesAnInterruptedRun) {
    Bytes big_ref = make_image(20000, 31);
    Bytes big_img = big_ref;
    scatter_edits(big_img, 60, 32);
    // The new image is 1000 bytes shorter than the 20000-byte reference and carries up to 60
    // edits.
    big_img.resize(19000);
    for (uint32_t delay : {0u, 1u, 3u}) {
        patchwriter::Options o;
        o.sector_size = 1024;
        o.sector_delay = delay;
        o.digest_list = true;
        // Only the delay-3 run splits its data into members, with a split size of 8192.
        o.split_size = delay == 3 ? 8192 : 0;
        Bytes patch = patchwriter::make_patch(big_ref, big_img, o);
        // Cuts range from no write at all to one byte short of the 19000-byte image.
        for (size_t cut : {size_t{0}, size_t{1}, size_t{1024}, size_t{5000}, size_t{18999}}) {
            SCOPED_TRACE("delay " + std::to_string(delay) + " cut " + std::to_string(cut));
            Devices dev;
            dev.ref = big_ref;
            dev.out = big_ref;
            // write_limit makes the device fail writes beyond cut bytes, so the first run must end
            // with OVPERR_WRITE.
            dev.write_limit = cut;
            RunOptions ro;
            ro.wrbuf_size = 1024 * std::max(2u, delay);
            memdev::Result first = memdev::apply(dev, patch, ro);
            ASSERT_EQ(first.status, OVPERR_WRITE);
            // Allocations from the failed run are released before the second run reuses the same
            // devices.
            memdev::release_all();
            // The second run sets ref_is_new, as the in-place equivalence variants do. It also
            // lifts the write limit and bounds writes to the image size.
            dev.ref_is_new = true;
            dev.write_limit = SIZE_MAX;
            dev.size_limit = big_img.size();
            ro.feed = Feed::Random;
            memdev::Result second = memdev::apply(dev, patch, ro);
            ASSERT_EQ(second.status, OVPOK_DONE) << ovpStatusName(second.status);
            dev.out.resize(big_img.size());
            EXPECT_EQ(dev.out, big_img);
            EXPECT_EQ(dev.out_of_bounds, 0u);
        }
    }
}

TEST_F(Decoder, AReferenceThatMatchesNothingFailsAtTheEnd) {
    patchwriter::Options o;
    o.digest_list = true;
    Bytes patch = patchwriter::make_patch(ref, img, o);
    Devices dev;
    dev.ref = ref;
    // One bit flipped at offset 3000 makes the reference differ from the one the patch was built
    // on, and out starts as this altered copy.
    dev.ref[3000] ^= 1;
    dev.out = dev.ref;
    // The fault surfaces only at the end, as a wrong digest of the new image.
    EXPECT_EQ(memdev::apply(dev, patch).status, OVPERR_IMGSHA);
}

}  // namespace
