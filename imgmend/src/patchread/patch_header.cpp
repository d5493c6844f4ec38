/*
 * Checks a tar member named "p-vrfy", held in a 1024-byte buffer as a header block followed by a
 * data block, and pulls the patch's header facts out of its text. The tar helpers check the
 * member's name and its octal size field. parse_header then requires the data to start with the
 * magic and to hold a NUL within its block. It finds each value by looking for the line that
 * carries its tag, and reads the value from the start of that line, so a value comes before its
 * tag. Every helper works only on the buffers passed to it and keeps no state.
 */
#include "patch_header.h"

#include <cstring>
#include <string_view>

namespace ovp {
namespace {

constexpr size_t kNameField = 100;
constexpr size_t kSizeOffset = 124;
constexpr size_t kSizeField = 12;
constexpr std::string_view kMagic = "QM7DELTA";

// The header text after the magic, cut into lines. The text after the magic starts the first line
// whether or not a line feed follows the magic.
struct Text {
    const char *begin;
    const char *end;

    // The start of the first line that holds token, or nullptr.
    const char *line_with(std::string_view token) const {
        const char *line = begin;
        // line may equal end, which is an empty last line; after the last line, eol + 1 passes end
        // and ends the loop.
        while (line <= end) {
            const char *eol = static_cast<const char *>(std::memchr(line, '\n', (size_t)(end - line)));
            if (!eol)
                eol = end;
            if (std::string_view(line, (size_t)(eol - line)).find(token) != std::string_view::npos)
                return line;
            line = eol + 1;
        }
        return nullptr;
    }
};

uint32_t decimal(const char *p) {
    if (!p)
        return 0;
    // Leading blanks are skipped and digits are read up to the first non-digit, so
    // "4096:SECTORSIZE:" gives 4096.
    while (*p == ' ' || *p == '\t')
        ++p;
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (uint32_t)(*p++ - '0');
    return v;
}

// Text up to the first ':' or character at or below 0x20, cut to max characters.
void word(const char *p, char *out, size_t max) {
    size_t n = 0;
    // A null p writes an empty string; out needs max + 1 bytes for the terminator.
    while (p && n < max && (unsigned char)p[n] > 0x20 && p[n] != ':') {
        out[n] = p[n];
        ++n;
    }
    out[n] = 0;
}

int hexval(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Needs 64 hex digits of either case at the start of the line. hexval rejects the NUL that ends
// the text, so a short line fails before the read goes past it.
bool digest(const char *p, uint8_t out[32]) {
    if (!p)
        return false;
    for (int i = 0; i < 32; ++i) {
        int hi = hexval(p[2 * i]);
        int lo = hi < 0 ? -1 : hexval(p[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = (uint8_t)(hi << 4 | lo);
    }
    return true;
}

}  // namespace

bool tar_name_is(const uint8_t *block, const char *expected) {
    size_t n = std::strlen(expected);
    // Comparing n + 1 bytes includes the terminator, so a name that only starts with expected does
    // not match; names of 100 or more characters are rejected.
    return n < kNameField && std::memcmp(block, expected, n + 1) == 0;
}

bool tar_size(const uint8_t *block, uint64_t *size) {
    const uint8_t *f = block + kSizeOffset;
    uint64_t v = 0;
    size_t i = 0;
    for (; i < kSizeField && f[i] >= '0' && f[i] <= '7'; ++i)
        v = v * 8 + (uint64_t)(f[i] - '0');
    // The digits must start the field and be ended by a NUL inside it: "00000001000" followed by a
    // NUL gives 512, while twelve digits with no NUL fail.
    if (i == 0 || i == kSizeField || f[i] != 0)
        return false;
    *size = v;
    return true;
}

// *facts is reset first; after a failed check it keeps the values parsed before that check.
OvpStatus parse_header(const uint8_t *member, HeaderFacts *facts, const char **why) {
    *facts = HeaderFacts{};
    uint64_t size = 0;
    // The text must fit in the one data block that follows, so only sizes from 1 to 512 are
    // accepted.
    if (!tar_name_is(member, "p-vrfy") || !tar_size(member, &size) || size < 1 || size > kTarBlock) {
        *why = "header member \"p-vrfy\" not found";
        return OVPERR_HDR;
    }
    const char *data = reinterpret_cast<const char *>(member + kTarBlock);
    // The terminator may lie anywhere in the 512-byte block, not only within the member's size.
    const char *nul = static_cast<const char *>(std::memchr(data, 0, kTarBlock));
    if (!nul) {
        *why = "header text not terminated";
        return OVPERR_HDR;
    }
    if ((size_t)(nul - data) < kMagic.size() || std::memcmp(data, kMagic.data(), kMagic.size()) != 0) {
        *why = "error header not found - likely not a Orvix patch file";
        return OVPERR_HDR;
    }
    const Text text{data + kMagic.size(), nul};

    // Copies the text before the first ':' of the VERSION line, so "2.6:VERSION:" gives "2.6"; a
    // missing line leaves the field empty, and the check below then fails.
    word(text.line_with(":VERSION:"), facts->version, 15);
    if (std::strcmp(facts->version, "2.6") != 0) {
        *why = "version";
        return OVPERR_VER;
    }
    // Only the presence of the tag counts.
    facts->rlediff = text.line_with(":RLEDIFF:") != nullptr;
    facts->sector_delay = decimal(text.line_with(":SECTORDELAY:"));
    facts->options = decimal(text.line_with(":OPTIONS:"));
    facts->sector_size = decimal(text.line_with(":SECTORSIZE:"));
    facts->split_size = decimal(text.line_with(":SPLITSIZE:"));
    facts->split_num = decimal(text.line_with(":SPLITNUM:"));
    facts->ref_size = decimal(text.line_with(":REFSIZE:"));
    facts->size = decimal(text.line_with(":SIZE:"));
    if (!digest(text.line_with(":REF:"), facts->ref_sha) || !digest(text.line_with(":NEW:"), facts->new_sha)) {
        *why = "REF or NEW digest missing";
        return OVPERR_HDR;
    }
    if (const char *c = text.line_with(":COMMENT:")) {
        facts->has_comment = true;
        word(c, facts->comment, 31);
    }
    // decimal turns a missing tag into 0, so this also rejects a header that lacks any of these
    // three tags.
    if (!facts->sector_size || !facts->split_size || !facts->size) {
        *why = "SECTORSIZE, SPLITSIZE or SIZE is 0";
        return OVPERR_HDR;
    }
    return OVPOK;
}

}  // namespace ovp
