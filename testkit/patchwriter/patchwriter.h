// Test patch writer: makes delta patches from a reference and a new image, so that the decoder's
// tests, benchmark and fuzz seeds have patches to apply. Written from the format alone; it shares
// no code with the decoder (own varints, OpenSSL's SHA-256, liblzma's encoder).
//
// Knobs make each fault the decoder must reject: wrong version, missing magic or digests, a wrong
// member name, a corrupted or cut stream, a record past SIZE, a diff below the overwrite bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace patchwriter {

using Bytes = std::vector<uint8_t>;

struct Options {
    // format
    uint32_t sector_size = 4096;
    uint32_t sector_delay = 0;
    uint32_t split_size = 0;             // 0: one split for the whole image
    bool rlediff = true;
    bool digest_list = false;            // OPTIONS bit 0
    bool digest_list_every_split = true; // else later splits carry an empty list
    std::optional<std::string> comment;
    uint32_t xz_preset = 6;
    uint32_t dict_size = 0;              // 0: the preset's dictionary
    uint32_t dict_size_field = 0;        // declared dictionary in the block header (0: the real one)
    bool check_none = false;             // XZ integrity check none instead of CRC32
    bool tar_end = true;                 // pad the last member and end the archive (for tar -t)

    // header text
    std::string version = "2.6";
    bool newline_after_magic = true;
    std::vector<std::string> lines_before; // extra lines placed right after the magic
    std::optional<uint32_t> size_field;    // SIZE written instead of the image's size
    std::optional<uint32_t> sector_size_field;

    // faults
    bool omit_magic = false;
    bool omit_ref = false;
    bool omit_new = false;
    bool wrong_new_digest = false;
    std::string header_member = "p-vrfy";
    int wrong_member_split = -1;          // this split's member is named wrong_member_name
    std::string wrong_member_name = "p-dat9.xz";
    int corrupt_xz_split = -1;            // flips one byte of this split's .xz data
    size_t corrupt_xz_offset = 0;         // counted from the middle of the stream
    int trailing_split = -1;              // bytes after this split's end record
    int no_end_split = -1;                // this split has no end record
    bool refoff_violation = false;        // one diff reads below the overwrite bound
    size_t truncate_to = 0;               // cut the patch to this many bytes (0: whole)

    // Replaces the generated control data: one decompressed payload per split, used as given
    // (digest list included only when the caller wrote it).
    std::vector<Bytes> custom_splits;
};

// Makes the patch that turns ref into img. Throws std::runtime_error on impossible options.
Bytes make_patch(const Bytes &ref, const Bytes &img, const Options &options = {});

// Building blocks, for tests that write their own control data.
void put_varint(Bytes &out, uint64_t value);
Bytes rle_encode(const Bytes &diff);
// One control record: D, R (when D != 0), X, [E], diff, extra. With rle the diff is coded (an
// all-zero diff as E = 0).
void put_record(Bytes &out, const Bytes &diff, uint64_t ref_pos, const Bytes &extra, bool rle);
void put_end(Bytes &out);
Bytes sha256(const uint8_t *data, size_t length);

}  // namespace patchwriter
