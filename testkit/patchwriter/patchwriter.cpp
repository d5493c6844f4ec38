/*
 * Builds a delta patch as a tar archive: a header member holding the magic and value:KEY: text
 * lines, then one p-datK.xz member per split. Each split payload is an optional digest list (a
 * varint count and a SHA-256 per sector prefix of the new image), control records from
 * split_records, and a two-byte end record, compressed by xz_compress. split_records walks the new
 * image in its split, emitting diff runs against the reference at the same offset and verbatim
 * extra runs. The fault fields of Options alter bytes at each stage, and custom_splits replaces
 * the generated payloads entirely.
 */
#include "patchwriter.h"

#include <lzma.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace patchwriter {
namespace {

// Size of a tar block; the header text must also stay below it.
constexpr size_t kBlock = 512;
constexpr size_t kMinMismatch = 32;  // shorter mismatch runs stay inside a diff
constexpr size_t kResync = 8;        // equal bytes that end an extra run

struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using md_ctx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Throws rather than returning a null or uninitialised SHA-256 context.
md_ctx new_sha() {
    md_ctx c(EVP_MD_CTX_new());
    if (!c || EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("sha256 init");
    return c;
}

// Finalizes a copy, so the caller's context keeps accumulating; the digest list uses this to get
// every prefix digest in one pass.
Bytes finish_copy(EVP_MD_CTX *c) {
    md_ctx copy(EVP_MD_CTX_new());
    Bytes out(32);
    unsigned len = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), c) != 1 || EVP_DigestFinal_ex(copy.get(), out.data(), &len) != 1)
        throw std::runtime_error("sha256 final");
    return out;
}

// Lowercase, high nibble first: 0xA5 becomes a5.
std::string hex(const Bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

// The name is cut to 99 bytes so the 100-byte field keeps a NUL; mode 0644, owner, group and mtime
// zero, type '0'. With pad the data is rounded to whole blocks: 700 bytes get (512 - 188) % 512 =
// 324 zero bytes.
void put_tar_member(Bytes &out, const std::string &name, const Bytes &data, bool pad) {
    uint8_t h[kBlock] = {};
    std::memcpy(h, name.data(), std::min<size_t>(name.size(), 99));
    std::snprintf(reinterpret_cast<char *>(h + 100), 8, "%07o", 0644);
    std::snprintf(reinterpret_cast<char *>(h + 108), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char *>(h + 116), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char *>(h + 124), 12, "%011llo", (unsigned long long)data.size());
    std::snprintf(reinterpret_cast<char *>(h + 136), 12, "%011o", 0);
    h[156] = '0';
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    // The checksum is summed with its own field as eight spaces, then written as six octal digits,
    // a NUL and a space.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t v : h)
        sum += v;
    std::snprintf(reinterpret_cast<char *>(h + 148), 8, "%06o", sum);
    h[155] = ' ';
    out.insert(out.end(), h, h + kBlock);
    out.insert(out.end(), data.begin(), data.end());
    if (pad)
        out.resize(out.size() + (kBlock - data.size() % kBlock) % kBlock, 0);
}

// Rewrites the dictionary size that the first block header declares (the data stays valid: it was
// compressed with a smaller dictionary).
void declare_dict_size(Bytes &xz, uint32_t dict_size, lzma_check check) {
    // The xz stream header is 12 bytes, so the first block header starts there and its first byte
    // gives its size.
    constexpr size_t kStreamHeader = 12;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 0;
    block.check = check;
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(xz[kStreamHeader]);
    if (lzma_block_header_decode(&block, nullptr, xz.data() + kStreamHeader) != LZMA_OK)
        throw std::runtime_error("xz block header");
    static_cast<lzma_options_lzma *>(filters[0].options)->dict_size = dict_size;
    lzma_ret r = lzma_block_header_encode(&block, xz.data() + kStreamHeader);
    // Filter options decoded with a null allocator are freed with free(), before the result is
    // checked, so they are released on both paths.
    for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i)
        free(filters[i].options);
    if (r != LZMA_OK)
        throw std::runtime_error("xz block header encode");
}

// Starts from the preset's LZMA2 options; a nonzero dict_size replaces the dictionary. The output
// buffer comes from lzma_stream_buffer_bound, so the one-shot encoder has room, and is then
// trimmed to the bytes written.
Bytes xz_compress(const Bytes &in, const Options &o) {
    lzma_options_lzma lz;
    if (lzma_lzma_preset(&lz, o.xz_preset))
        throw std::runtime_error("xz preset");
    if (o.dict_size)
        lz.dict_size = o.dict_size;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes out(lzma_stream_buffer_bound(in.size()));
    size_t pos = 0;
    if (lzma_stream_buffer_encode(filters, o.check_none ? LZMA_CHECK_NONE : LZMA_CHECK_CRC32, nullptr, in.data(),
                                  in.size(), out.data(), &pos, out.size()) != LZMA_OK)
        throw std::runtime_error("xz encode");
    out.resize(pos);
    if (o.dict_size_field)
        declare_dict_size(out, o.dict_size_field, o.check_none ? LZMA_CHECK_NONE : LZMA_CHECK_CRC32);
    return out;
}

// Overwrite bound for output position pos: with delay d and sector index c = pos / sector_size it
// is sector_size * (c + 1 - d), else 0. Sector 4096, d 2, pos 9000: c 2, bound 4096.
uint64_t bound_at(const Options &o, uint64_t pos) {
    if (!o.sector_delay)
        return 0;
    uint64_t c = pos / o.sector_size;
    return c + 1 >= o.sector_delay ? (uint64_t)o.sector_size * (c + 1 - o.sector_delay) : 0;
}

// Control records that rebuild img[a, b) with reference data from base on, the reference read at
// the same offset as the output ("aligned"), which always lies at or above the overwrite bound.
Bytes split_records(const Bytes &ref, const Bytes &img, size_t a, size_t b, size_t base, const Options &o,
                    bool *violated) {
    Bytes out;
    // A byte is diffable only at or above base and below both the split end and the reference end.
    const size_t diffable_end = std::min(b, ref.size());
    auto diffable = [&](size_t p) { return p >= base && p < diffable_end; };
    // For a diff below the bound: a record must start where the bound lies above the base.
    size_t cut = SIZE_MAX;
    // cut is the first sector start whose bound exceeds base; a diff crossing it is stopped there
    // so a later record can begin where the bound lies above base.
    if (o.refoff_violation && !*violated && o.sector_delay) {
        size_t c = 0;
        while (bound_at(o, (uint64_t)c * o.sector_size) <= base)
            ++c;
        cut = c * o.sector_size;
    }
    size_t p = a;
    while (p < b) {
        size_t q = p;
        if (diffable(p)) {
            // Equal bytes extend the diff, and mismatch runs shorter than kMinMismatch are
            // absorbed; a run reaching 32 ends the diff at its first byte.
            while (q < diffable_end) {
                if (img[q] == ref[q]) {
                    ++q;
                    continue;
                }
                size_t m = q;
                while (m < diffable_end && img[m] != ref[m] && m - q < kMinMismatch)
                    ++m;
                if (m - q >= kMinMismatch)
                    break;
                q = m;
            }
            if (p < cut && q > cut)
                q = cut;
        }
        // The extra run goes on until kResync diffable bytes match the reference, or to the split
        // end.
        size_t x = q;
        while (x < b) {
            if (diffable(x) && x + kResync <= diffable_end &&
                std::equal(img.begin() + (long)x, img.begin() + (long)(x + kResync), ref.begin() + (long)x))
                break;
            ++x;
        }
        // Diff bytes are the new byte minus the reference byte mod 256: new 0x05, reference 0x07
        // gives 0xFE.
        Bytes diff(q - p);
        for (size_t i = p; i < q; ++i)
            diff[i - p] = (uint8_t)(img[i] - ref[i]);
        uint64_t r = p - base;
        // Only the first nonempty diff starting where the bound exceeds base gets offset 0, and
        // the shared flag keeps it to one record across all splits.
        if (o.refoff_violation && !*violated && !diff.empty() && bound_at(o, p) > base) {
            r = 0;
            *violated = true;
        }
        Bytes extra(img.begin() + (long)q, img.begin() + (long)x);
        put_record(out, diff, r, extra, o.rlediff);
        p = x;
    }
    return out;
}

}  // namespace

// Seven bits per byte, low group first, high bit set on all but the last: 300 gives 0xAC 0x02.
void put_varint(Bytes &out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back((uint8_t)(value | 0x80));
        value >>= 7;
    }
    out.push_back((uint8_t)value);
}

// Pairs of a zero count (at most 255) and the byte after it; {0, 0, 7, 0} gives 2, 7, 1. After 255
// zeros a further zero is written as the literal byte.
Bytes rle_encode(const Bytes &diff) {
    Bytes code;
    size_t i = 0;
    while (i < diff.size()) {
        size_t zeros = 0;
        while (i < diff.size() && diff[i] == 0 && zeros < 255) {
            ++zeros;
            ++i;
        }
        code.push_back((uint8_t)zeros);
        if (i == diff.size())
            break;  // a trailing run of zeros: the last pair stops after its count
        code.push_back(diff[i++]);
    }
    return code;
}

// A record with an empty diff has neither R nor E, only D = 0, X and the extra bytes.
void put_record(Bytes &out, const Bytes &diff, uint64_t ref_pos, const Bytes &extra, bool rle) {
    put_varint(out, diff.size());
    if (!diff.empty())
        put_varint(out, ref_pos);
    put_varint(out, extra.size());
    if (!diff.empty()) {
        if (rle) {
            bool all_zero = std::all_of(diff.begin(), diff.end(), [](uint8_t v) { return v == 0; });
            Bytes code = all_zero ? Bytes{} : rle_encode(diff);
            put_varint(out, code.size());
            out.insert(out.end(), code.begin(), code.end());
        } else {
            out.insert(out.end(), diff.begin(), diff.end());
        }
    }
    out.insert(out.end(), extra.begin(), extra.end());
}

// The end marker reads as D = 0 and X = 0.
void put_end(Bytes &out) {
    out.push_back(0);
    out.push_back(0);
}

// Empty input skips the update and yields the empty-message digest.
Bytes sha256(const uint8_t *data, size_t length) {
    md_ctx c = new_sha();
    if (length && EVP_DigestUpdate(c.get(), data, length) != 1)
        throw std::runtime_error("sha256 update");
    return finish_copy(c.get());
}

Bytes make_patch(const Bytes &ref, const Bytes &img, const Options &o) {
    // sector_size is a divisor in bound_at and the step of the digest loop.
    if (!o.sector_size)
        throw std::runtime_error("sector size 0");
    const size_t size = img.size();
    // Without split_size one split covers the larger of image and reference; image 10000 with
    // split 4096 gives 3 splits.
    const uint64_t split_size = o.split_size ? o.split_size : std::max<uint64_t>({size, ref.size(), 1});
    if (split_size > UINT32_MAX || size > UINT32_MAX || ref.size() > UINT32_MAX)
        throw std::runtime_error("image too large");
    uint32_t split_num = o.custom_splits.empty() ? (uint32_t)std::max<uint64_t>(1, (size + split_size - 1) / split_size)
                                                 : (uint32_t)o.custom_splits.size();
    // Reference splits clamp base: reference 5000, split 4096 gives 2, so split 3 diffs against
    // base 4096.
    const uint64_t ref_splits = (ref.size() + split_size - 1) / split_size;

    // digest list: SHA-256 of every prefix of the new image that ends a sector
    Bytes digests;
    if (o.digest_list) {
        md_ctx c = new_sha();
        // Digest i covers bytes [0, (i + 1) * sector_size), the last sector possibly shorter.
        for (size_t off = 0; off < size; off += o.sector_size) {
            size_t n = std::min<size_t>(o.sector_size, size - off);
            EVP_DigestUpdate(c.get(), img.data() + off, n);
            Bytes d = finish_copy(c.get());
            digests.insert(digests.end(), d.begin(), d.end());
        }
    }
    const uint64_t sectors = digests.size() / 32;

    Bytes header;
    if (!o.omit_magic)
        header = {'Q', 'M', '7', 'D', 'E', 'L', 'T', 'A'};
    std::string text = o.newline_after_magic ? "\n" : "";
    for (const auto &l : o.lines_before)
        text += l + "\n";
    auto field = [&](const std::string &value, const char *key) { text += value + ":" + key + ":\n"; };
    field(o.version, "VERSION");
    if (o.rlediff)
        field("1", "RLEDIFF");
    field(std::to_string(o.sector_delay), "SECTORDELAY");
    field(o.digest_list ? "1" : "0", "OPTIONS");
    // These fields let the header declare a size other than the one the records use.
    field(std::to_string(o.sector_size_field.value_or(o.sector_size)), "SECTORSIZE");
    field(std::to_string(split_size), "SPLITSIZE");
    field(std::to_string(split_num), "SPLITNUM");
    field(std::to_string(ref.size()), "REFSIZE");
    field(std::to_string(o.size_field.value_or((uint32_t)size)), "SIZE");
    if (!o.omit_ref)
        field(hex(sha256(ref.data(), ref.size())), "REF");
    Bytes new_sha = sha256(img.data(), img.size());
    if (o.wrong_new_digest)
        new_sha[31] ^= 1;
    if (!o.omit_new)
        field(hex(new_sha), "NEW");
    if (o.comment)
        field(*o.comment, "COMMENT");
    header.insert(header.end(), text.begin(), text.end());
    if (header.size() >= kBlock)
        throw std::runtime_error("header text too long");

    Bytes patch;
    put_tar_member(patch, o.header_member, header, true);
    // Shared across splits so refoff_violation injects a single violating record.
    bool violated = false;
    for (uint32_t k = 0; k < split_num; ++k) {
        Bytes payload;
        if (!o.custom_splits.empty()) {
            payload = o.custom_splits[k];
        } else {
            if (o.digest_list) {
                // Split 0 always carries the full list; with digest_list_every_split false, later
                // splits carry count 0.
                bool full = k == 0 || o.digest_list_every_split;
                put_varint(payload, full ? sectors : 0);
                if (full)
                    payload.insert(payload.end(), digests.begin(), digests.end());
            }
            // Bounds are clamped to the image, so splits past its end get no records.
            size_t a = (size_t)std::min<uint64_t>(split_size * k, size);
            size_t b = (size_t)std::min<uint64_t>(split_size * (k + 1), size);
            uint64_t base = split_size * k;
            if (ref_splits && base > split_size * (ref_splits - 1))
                base = split_size * (ref_splits - 1);
            Bytes records = split_records(ref, img, a, b, (size_t)base, o, &violated);
            payload.insert(payload.end(), records.begin(), records.end());
            if ((int)k != o.no_end_split)
                put_end(payload);
            if ((int)k == o.trailing_split)
                payload.insert(payload.end(), {1, 2, 3});
        }
        Bytes xz = xz_compress(payload, o);
        if ((int)k == o.corrupt_xz_split)
            xz[(xz.size() / 2 + o.corrupt_xz_offset) % xz.size()] ^= 0x55;
        std::string name = "p-dat" + std::to_string(k) + ".xz";
        // The last member is padded only with tar_end, which also appends two zero blocks to end
        // the archive.
        put_tar_member(patch, (int)k == o.wrong_member_split ? o.wrong_member_name : name, xz,
                       k + 1 < split_num || o.tar_end);
    }
    if (o.tar_end)
        patch.resize(patch.size() + 2 * kBlock, 0);
    if (o.truncate_to && o.truncate_to < patch.size())
        patch.resize(o.truncate_to);
    return patch;
}

}  // namespace patchwriter
