// The patch decoder: a state machine fed with patch bytes in pieces of any size.
//
// Input flows through three areas of the host's work buffer: patch bytes (inbuf) go to the XZ
// decoder, whose output (dbuf) holds control records, diff and extra bytes; run-length coded diffs
// expand into rbuf. The new image is assembled one sector at a time in the write buffer and staged
// on the scratch device; a sector reaches the new device N sectors later, so a device that is
// patched in place keeps the reference data that later records still read.
#include <lzma.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "ovp_sha256.h"
#include "ovp_str.h"
#include "ovpatch.h"
#include "patch_header.h"

namespace {

// Two expansion steps let __LINE__ become its number before # turns it into text, so each
// allocation is tagged with the source line of the call.
#define OVP_STR2(x) #x
#define OVP_STR1(x) OVP_STR2(x)
#define OVP_STR_LINE OVP_STR1(__LINE__)

// Size of the patch input area at the front of the work buffer. The header is parsed from one
// block of this size, and ovpProcess never holds more than this many unconsumed input bytes.
constexpr size_t kInSize = 1024;
// ovpInit rejects smaller work areas. The part beyond kInSize is split evenly into dbuf and rbuf,
// so 1152 bytes give each 64 bytes.
constexpr size_t kMinWork = 1152;
// The largest dictionary a split may use, plus what the stream and block decoders need beside it.
constexpr uint64_t kXzMemLimit = (64ull << 20) + (1ull << 20);

// The values index kStateNames, so the order here must match that table. fail() uses S_ERR as the
// upper bound when it looks up a name.
enum State : int {
    S_INIT = 0,
    S_WAITHDR,
    S_HEADER,
    S_OPENDAT,
    S_XZDEC,
    S_SHACOUNT,
    S_SHALIST,
    S_CTRL,
    S_RLELEN,
    S_DIFFRLE,
    S_DIFF,
    S_EXTRA,
    S_NEXTSPLIT,
    S_CHKSIZE,
    S_CHKSHA,
    S_END,
    S_ERR,
};

// dbg prints only messages whose level is at most this value. The calls use levels 1 to 4, so 0
// silences every message.
int g_level = 0;

__attribute__((format(printf, 2, 3))) void dbg(int level, const char *fmt, ...) {
    if (g_level < level)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
}

// Allocator handed to liblzma. A product nmemb * size that would overflow returns null, which
// liblzma treats as an allocation failure.
void *xz_alloc(void *, size_t nmemb, size_t size) {
    if (size && nmemb > SIZE_MAX / size)
        return nullptr;
    return ov_malloc(nmemb * size, "decoder.cpp(" OVP_STR_LINE ")");
}
void xz_free(void *, void *ptr) {
    if (ptr)
        ov_free(ptr, "decoder.cpp(" OVP_STR_LINE ")");
}

}  // namespace

// The whole decoder state. ovpPrepare reports its size so the host can allocate it, and ovpInit
// zeroes it. Apart from liblzma's own allocations, all buffers belong to the host.
struct OvpContext {
    // header facts
    uint64_t refsize, size, splitsize;
    // next_split is incremented when a member is opened, so while split k is being decoded it
    // equals k + 1. The tests for == 1 therefore mean "inside the first split".
    uint32_t splitnum, refsplits, next_split;
    // pad_left is the tar padding still to skip after the current member. refbase is the reference
    // offset that the R values of control records are relative to.
    uint64_t pad_left, refbase;
    char comment[32];
    bool has_comment;
    uint8_t ref_sha[32], new_sha[32];
    sha256_state sha;
    bool rlediff, refvalidate, digestlist, have_header;
    // resume bookkeeping
    uint64_t digests_left, sector_counter;
    bool resume_permitted, resume, new_matches;
    // resume_wr_off is the number of bytes the new device already holds correctly, and flush skips
    // moves below it. resume_dec_off is the number of output bytes already produced, and emit
    // skips them.
    uint64_t resume_wr_off, resume_dec_off;
    uint32_t scratch_count;
    // XZ decoder
    lzma_allocator allocator;
    lzma_stream xz;
    // xz_out_full is set when the last lzma_code call filled dbuf, so output may still be pending
    // even though no input is left.
    bool xz_active, xz_ended, xz_out_full;
    // run-length sub-state
    int rle_state;
    uint32_t rle_zeros;
    OvpConfig cfg;
    // read cache
    int cache_dev;
    uint64_t cache_idx;
    bool cache_valid;
    // Index of the sector currently being assembled in the front of wrbuf.
    uint64_t cur_sector;
    // work areas: [start, start + len) holds unconsumed bytes
    uint8_t *inbuf;
    size_t in_start, in_len;
    uint8_t *dbuf;
    size_t dbuf_size, d_start, d_len;
    uint8_t *rbuf;
    size_t rbuf_size;
    // sector geometry
    uint64_t S, N, L, last_size;
    uint32_t sector_delay;
    // The last overwrite bound computed; it is kept only so that changes can be logged.
    uint64_t bound;
    // control record
    uint64_t P, R, D, E, X;
    // ret_state is the state that st_xzdec returns to after it refills dbuf.
    int state, ret_state;
    OvpStatus status;
    int err_line;
};

namespace {

// Indexed by State, so the order must match the enum.
const char *const kStateNames[] = {"INIT",   "WAITHDR", "HEADER", "OPENDAT",   "XZDEC",   "SHACOUNT",
                                   "SHALIST", "CTRL",   "RLELEN", "DIFFRLE",   "DIFF",    "EXTRA",
                                   "NEXTSPLIT", "CHKSIZE", "CHKSHA", "END", "ERR"};

void xz_release(OvpContext *c) {
    if (c->xz_active) {
        lzma_end(&c->xz);
        c->xz_active = false;
    }
}

// Records the code and line and enters S_ERR, which step and ovpProcess keep returning from then
// on. It also ends the XZ decoder.
OvpStatus fail(OvpContext *c, OvpStatus code, int line) {
    dbg(1, "ERROR: %s in state %s [line:%d]\n", ovpStatusName(code),
        c->state >= 0 && c->state <= S_ERR ? kStateNames[c->state] : "?", line);
    c->status = code;
    c->err_line = line;
    c->state = S_ERR;
    xz_release(c);
    return code;
}
#define FAIL(c, code) fail((c), (code), __LINE__)

// Asks the XZ decoder for more data and comes back to the current state.
OvpStatus need_data(OvpContext *c) {
    // Returning OVPOK makes ovpProcess call step again at once, so decoding continues without
    // going back to the host.
    c->ret_state = c->state;
    c->state = S_XZDEC;
    return OVPOK;
}

// Consumes n bytes from the front of the input area. Callers never pass more than in_len.
void drop_in(OvpContext *c, size_t n) {
    c->in_start += n;
    c->in_len -= n;
}
void drop_d(OvpContext *c, size_t n) {
    c->d_start += n;
    c->d_len -= n;
}
const uint8_t *dptr(const OvpContext *c) { return c->dbuf + c->d_start; }

// Length of the complete varint at p within avail bytes, 0 when it is not complete yet.
size_t varint_len(const uint8_t *p, size_t avail) {
    // A byte with its top bit clear ends the varint. For example, 0x85 0x01 has length 2, while a
    // lone 0x85 returns 0.
    for (size_t i = 0; i < avail; ++i)
        if (!(p[i] & 0x80))
            return i + 1;
    return 0;
}

// Fetches the read-sector holding offset of device dev into rdbuf. The count is not examined:
// a reference that cannot be read shows up in the final digest.
const uint8_t *cached_block(OvpContext *c, int dev, uint64_t offset) {
    // Example: with rdsec_size 512, offset 1300 gives idx 2, so bytes 1024..1535 are read, and the
    // caller adds 1300 % 512 = 276.
    uint64_t idx = offset / c->cfg.rdsec_size;
    if (!c->cache_valid || c->cache_dev != dev || c->cache_idx != idx) {
        c->cfg.read(c->cfg.user, dev, (size_t)(idx * c->cfg.rdsec_size), c->cfg.rdbuf, c->cfg.rdsec_size);
        c->cache_dev = dev;
        c->cache_idx = idx;
        c->cache_valid = true;
    }
    return c->cfg.rdbuf;
}

// Example: size 10000 and S 4096 give L = 2 and last_size 1808. Indices beyond L yield 0, so flush
// skips them.
uint64_t sector_len(const OvpContext *c, uint64_t k) { return k < c->L ? c->S : k == c->L ? c->last_size : 0; }

// Moves sector k - N from its scratch slot to the new device, then stages sector k (the assembly
// sector) in slot k mod N. Work already done by an earlier run is skipped.
OvpStatus flush(OvpContext *c, uint64_t k) {
    uint8_t *assembly = c->cfg.wrbuf;
    // The transfer sector sits right after the assembly sector, which is why st_header requires a
    // write buffer of at least 2 * S.
    uint8_t *transfer = c->cfg.wrbuf + c->S;
    // Example: with N = 3, sector 7 uses slot 1 at offset S, the same slot that sector 4 used.
    uint64_t slot_off = (k % c->N) * c->S;
    if (k >= c->N) {
        uint64_t j = k - c->N;
        uint64_t len = sector_len(c, j);
        // len is 0 for indices beyond the image. Sectors below resume_wr_off already hold correct
        // data on the new device and are not moved again.
        if (len && j * c->S >= c->resume_wr_off) {
            if (c->cfg.read(c->cfg.user, OVP_DEV_SCRATCH, (size_t)slot_off, transfer, (size_t)len) != len)
                return FAIL(c, OVPERR_READ);
            if (c->cache_valid && c->cache_dev == OVP_DEV_SCRATCH)
                c->cache_valid = false;
            if (c->cfg.write(c->cfg.user, OVP_DEV_NEW, (size_t)(j * c->S), transfer, (size_t)len) != len)
                return FAIL(c, OVPERR_WRITE);
            dbg(2, "move sector %" PRIu64 " slot %" PRIu64 "\n", j, k % c->N);
        }
    }
    // Past the last sector nothing remains to stage. Sectors below resume_dec_off are already in
    // their scratch slots from an earlier run.
    if (k <= c->L && k * c->S >= c->resume_dec_off) {
        uint64_t len = sector_len(c, k);
        if (c->cfg.write(c->cfg.user, OVP_DEV_SCRATCH, (size_t)slot_off, assembly, (size_t)len) != len)
            return FAIL(c, OVPERR_WRITE);
        // The slot just written may be the block held in rdbuf, so the cache is dropped to keep
        // later reads current.
        if (c->cache_valid && c->cache_dev == OVP_DEV_SCRATCH)
            c->cache_valid = false;
    }
    return OVPOK;
}

// Overwrite bound for output position P: reference bytes below it may already hold new data.
OvpStatus check_bound(OvpContext *c, uint64_t pos, uint64_t refpos_rel) {
    if (!c->refvalidate)
        return OVPOK;
    uint64_t sec = pos / c->S;
    // Example: S 4096, sector_delay 2 and pos in sector 5 give b = 4096 * 4 = 16384. Any reference
    // read below that offset is refused.
    uint64_t b = sec + 1 >= c->sector_delay ? c->S * (sec + 1 - c->sector_delay) : 0;
    if (b != c->bound) {
        c->bound = b;
        dbg(2, "ref exclude : %" PRIu64 "\n", b);
    }
    // refbase + R < bound, without overflow
    if (c->refbase < b && refpos_rel < b - c->refbase) {
        dbg(1, "diff error: %" PRIu64 " -> %" PRIu64 " %" PRIu64 "\n", pos, c->refbase + refpos_rel, b);
        return FAIL(c, OVPERR_REFOFF);
    }
    return OVPOK;
}

enum class Emit { Diff, Copy, Extra };

// Adds byte-wise modulo 256, sixteen lanes at a time. memcpy avoids any alignment requirement, and
// a scalar loop finishes the tail.
inline void add_bytes(uint8_t *out, const uint8_t *ref, const uint8_t *diff, size_t n) {
    typedef uint8_t v16 __attribute__((vector_size(16)));
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        v16 a, b;
        std::memcpy(&a, ref + i, 16);
        std::memcpy(&b, diff + i, 16);
        a += b;
        std::memcpy(out + i, &a, 16);
    }
    for (; i < n; ++i)
        out[i] = (uint8_t)(ref[i] + diff[i]);
}

// Produces n bytes of output at P (reference bytes at refbase + R for diffs and copies).
// Bytes below the resume decode offset were produced by an earlier run and are skipped.
OvpStatus emit(OvpContext *c, Emit kind, const uint8_t *src, uint64_t n) {
    uint64_t pos = c->P;
    uint64_t rel = c->R;
    if (pos < c->resume_dec_off) {
        // Example: resume_dec_off 8192, P 8000 and n 500 give skip 192, so 308 bytes are produced
        // starting at 8192. R and src advance by the same amount to stay in step.
        uint64_t skip = std::min(n, c->resume_dec_off - pos);
        dbg(2, "%s clip off=%" PRIu64 ", len=%" PRIu64 "\n", kind == Emit::Extra ? "xtracopy" : "diffcopy", pos, skip);
        pos += skip;
        rel += skip;
        if (src)
            src += skip;
        n -= skip;
    }
    while (n) {
        uint64_t in_sector = pos % c->S;
        // A piece ends at the sector boundary and, for reference reads, also at the read-sector
        // boundary, so one cached_block call covers it. Example: S 4096, rdsec 512, pos 4000,
        // refpos 1000 gives min(n, 96, 24) = 24.
        uint64_t piece = std::min(n, c->S - in_sector);
        uint64_t refpos = c->refbase + rel;
        if (kind != Emit::Extra) {
            if (check_bound(c, pos, rel) != OVPOK)
                return c->status;
            piece = std::min<uint64_t>(piece, c->cfg.rdsec_size - refpos % c->cfg.rdsec_size);
        }
        uint64_t sec = pos / c->S;
        // wrbuf holds only one assembly sector, so the previous sector must be staged before any
        // byte of the new one is written into it.
        if (sec != c->cur_sector) {
            if (flush(c, c->cur_sector) != OVPOK)
                return c->status;
            c->cur_sector = sec;
        }
        uint8_t *out = c->cfg.wrbuf + in_sector;
        if (kind == Emit::Extra) {
            std::memcpy(out, src, (size_t)piece);
        } else {
            const uint8_t *ref = cached_block(c, OVP_DEV_REF, refpos) + refpos % c->cfg.rdsec_size;
            if (kind == Emit::Diff)
                add_bytes(out, ref, src, (size_t)piece);
            else
                std::memmove(out, ref, (size_t)piece);
        }
        // Output is hashed strictly in position order, so the running digest always covers the
        // image from byte 0. verify_sector relies on this when it extends the digest.
        sha256_update(&c->sha, out, (size_t)piece);
        dbg(3, "%s %" PRIu64 " <- %" PRIu64 " %" PRIu64 "\n", kind == Emit::Extra ? "xtra" : "diff", pos, refpos, piece);
        pos += piece;
        rel += piece;
        if (src)
            src += piece;
        n -= piece;
    }
    return OVPOK;
}

// Hashes the device range into a copy of the running digest and compares it with digest. On a
// match the copy becomes the running digest: the sector counts as produced.
bool verify_sector(OvpContext *c, int dev, uint64_t offset, uint64_t len, const uint8_t *digest) {
    // The hash is extended on a copy, so a failed match leaves the running digest as it was.
    sha256_state copy = c->sha;
    uint64_t pos = offset, left = len;
    while (left) {
        uint64_t in_block = pos % c->cfg.rdsec_size;
        uint64_t piece = std::min<uint64_t>(left, c->cfg.rdsec_size - in_block);
        sha256_update(&copy, cached_block(c, dev, pos) + in_block, (size_t)piece);
        pos += piece;
        left -= piece;
    }
    // Finalizing changes the state, so a second copy is finalized and the first stays usable.
    sha256_state fin = copy;
    uint8_t got[32];
    sha256_final(&fin, got);
    if (std::memcmp(got, digest, 32) != 0)
        return false;
    c->sha = copy;
    return true;
}

// Hashes the first length bytes of dev from a fresh state and compares them with expect. The reads
// bypass the cache but overwrite rdbuf, so the cache is marked invalid afterwards.
bool hash_device(OvpContext *c, int dev, uint64_t length, const uint8_t *expect) {
    sha256_state st;
    sha256_init(&st);
    for (uint64_t off = 0; off < length; off += c->cfg.rdsec_size) {
        uint64_t piece = std::min<uint64_t>(c->cfg.rdsec_size, length - off);
        c->cfg.read(c->cfg.user, dev, (size_t)off, c->cfg.rdbuf, (size_t)piece);
        sha256_update(&st, c->cfg.rdbuf, (size_t)piece);
    }
    c->cache_valid = false;
    uint8_t got[32];
    sha256_final(&st, got);
    return std::memcmp(got, expect, 32) == 0;
}

// ---- states ----

OvpStatus st_header(OvpContext *c) {
    ovp::HeaderFacts h;
    const char *why = "";
    // The whole kInSize block is parsed here and dropped as a unit on success.
    OvpStatus st = ovp::parse_header(c->inbuf + c->in_start, &h, &why);
    if (st == OVPERR_VER) {
        dbg(1, "Header: ver:%s mismatch, file is ver:%s\n", "2.6", h.version);
        return FAIL(c, OVPERR_VER);
    }
    if (st != OVPOK) {
        dbg(1, "Header: %s\n", why);
        return FAIL(c, OVPERR_HDR);
    }
    c->rlediff = h.rlediff;
    c->sector_delay = h.sector_delay;
    c->refvalidate = h.sector_delay != 0;
    c->digestlist = (h.options & 1) != 0;
    c->S = h.sector_size;
    c->splitsize = h.split_size;
    c->splitnum = h.split_num;
    c->refsize = h.ref_size;
    // Rounds up. For example, a reference of 10 MiB with 4 MiB splits gives 3.
    c->refsplits = (uint32_t)((c->refsize + c->splitsize - 1) / c->splitsize);
    c->size = h.size;
    std::memcpy(c->ref_sha, h.ref_sha, 32);
    std::memcpy(c->new_sha, h.new_sha, 32);
    c->has_comment = h.has_comment;
    std::memcpy(c->comment, h.comment, sizeof c->comment);
    dbg(1, "Header: rlediff=%d delay=%u options=%u sector=%" PRIu64 " split=%" PRIu64 " splits=%u ref=%" PRIu64
           " size=%" PRIu64 " comment=%s\n",
        c->rlediff, c->sector_delay, h.options, c->S, c->splitsize, c->splitnum, c->refsize, c->size,
        c->has_comment ? c->comment : "(none)");

    // The write buffer holds the assembly and the transfer sector, and at least SECTORDELAY sectors.
    uint64_t n = std::max<uint64_t>(c->sector_delay, 1);
    // Example: S 4096 and delay 4 need 16384 bytes. With delay 1 the requirement is 8192, because
    // the assembly and transfer sectors both have to fit.
    uint64_t required = std::max(c->S * n, 2 * c->S);
    if (c->cfg.wrbuf_size < required) {
        dbg(1, "Header: error wrbuf size=%u, required=%" PRIu64 "\n", c->cfg.wrbuf_size, required);
        return FAIL(c, OVPERR_MEM);
    }
    c->N = n;
    c->L = (c->size + c->S - 1) / c->S - 1;
    c->last_size = c->size - c->L * c->S;
    // There are never more slots than sectors. For example, size 8192, S 4096 and delay 4 leave N
    // = 2.
    if (c->N > c->L + 1)
        c->N = c->L + 1;
    dbg(2, "sectors: last=%" PRIu64 " last size=%" PRIu64 " slots=%" PRIu64 "\n", c->L, c->last_size, c->N);

    if (hash_device(c, OVP_DEV_REF, c->refsize, c->ref_sha)) {
        dbg(1, "Reference SHA matches\n");
    } else if (c->resume_permitted) {
        dbg(1, "Reference SHA differs: resume mode\n");
        c->resume = true;
        c->new_matches = true;
    } else {
        return FAIL(c, OVPERR_REFSHA);
    }
    c->have_header = true;
    drop_in(c, kInSize);
    c->state = S_OPENDAT;
    // OVPOK_INFO stops ovpProcess so the host can call ovpGetInfo before any data is decoded.
    return OVPOK_INFO;
}

OvpStatus st_opendat(OvpContext *c) {
    if (c->in_len < ovp::kTarBlock)
        return OVPOK_MORE;
    char namebuf[24];
    Str name;
    strConstruct(&name, namebuf, sizeof namebuf);
    // The member expected next is p-dat<next_split>.xz. A name that does not fit namebuf makes the
    // Str calls fail.
    if (!strSet(&name, "p-dat") || !strAppendUint32(&name, c->next_split) || !strAppend(&name, ".xz"))
        return FAIL(c, OVPERR_UNKOWN);
    const uint8_t *hdr = c->inbuf + c->in_start;
    uint64_t member_size = 0;
    if (!ovp::tar_name_is(hdr, strGet(&name)) || !ovp::tar_size(hdr, &member_size)) {
        dbg(1, "tar: expected member %s\n", strGet(&name));
        return FAIL(c, OVPERR_TAR);
    }
    dbg(1, "STATE: OPENDAT %s size %" PRIu64 "\n", strGet(&name), member_size);
    // The outer modulo makes a member whose size is an exact multiple of the block need no padding
    // at all, rather than a whole block.
    c->pad_left = (ovp::kTarBlock - member_size % ovp::kTarBlock) % ovp::kTarBlock;
    if (!c->xz_active) {
        c->xz = LZMA_STREAM_INIT;
        c->xz.allocator = &c->allocator;
        // One stream per member; no concatenation, so the decoder stops exactly at the stream's end.
        if (lzma_stream_decoder(&c->xz, kXzMemLimit, 0) != LZMA_OK) {
            lzma_end(&c->xz);
            return FAIL(c, OVPERR_XZ);
        }
        c->xz_active = true;
    }
    c->xz_ended = false;
    c->xz_out_full = false;
    // A split starts with its digest list when option bit 0 is set, and with a control record
    // otherwise.
    c->ret_state = c->digestlist ? S_SHACOUNT : S_CTRL;
    c->state = S_XZDEC;
    ++c->next_split;
    drop_in(c, ovp::kTarBlock);
    return OVPOK;
}

OvpStatus st_xzdec(OvpContext *c) {
    // A request for more data after the stream has ended means a record runs past the end of its
    // member.
    if (c->xz_ended || !c->xz_active)
        return FAIL(c, OVPERR_XZ);
    // Unconsumed bytes move to the front so that new output can be appended after them.
    if (c->d_start) {
        std::memmove(c->dbuf, c->dbuf + c->d_start, c->d_len);
        c->d_start = 0;
    }
    if (c->d_len == c->dbuf_size)  // a record longer than the decoded area
        return FAIL(c, OVPERR_XZ);
    // With no input and no pending output, only the host can supply more bytes.
    if (!c->in_len && !c->xz_out_full)
        return OVPOK_MORE;
    c->xz.next_in = c->inbuf + c->in_start;
    c->xz.avail_in = c->in_len;
    c->xz.next_out = c->dbuf + c->d_len;
    c->xz.avail_out = c->dbuf_size - c->d_len;
    lzma_ret r = lzma_code(&c->xz, LZMA_RUN);
    size_t taken = c->in_len - c->xz.avail_in;
    size_t produced = (c->dbuf_size - c->d_len) - c->xz.avail_out;
    drop_in(c, taken);
    c->d_len += produced;
    c->xz_out_full = c->xz.avail_out == 0;
    dbg(4, "xz: in %zu out %zu ret %d\n", taken, produced, (int)r);
    // The decoder is freed at stream end. Any later need_data then fails on the xz_ended check
    // above.
    if (r == LZMA_STREAM_END) {
        xz_release(c);
        c->xz_ended = true;
        c->xz_out_full = false;
    } else if (r == LZMA_BUF_ERROR && !taken && !produced && !c->in_len) {
        return OVPOK_MORE;
    } else if (r != LZMA_OK) {
        dbg(1, "xz: error %d\n", (int)r);
        return FAIL(c, OVPERR_XZ);
    }
    c->state = c->ret_state;
    return OVPOK;
}

OvpStatus st_shacount(OvpContext *c) {
    size_t n = varint_len(dptr(c), c->d_len);
    if (!n)
        return need_data(c);
    c->digests_left = varidec(dptr(c));
    drop_d(c, n);
    dbg(2, "digest list: %" PRIu64 "\n", c->digests_left);
    // Resume offsets are reset only at the first split. Later lists leave them as the first list
    // set them.
    if (c->next_split == 1) {
        c->sector_counter = 0;
        c->resume_wr_off = 0;
        c->resume_dec_off = 0;
        c->scratch_count = 0;
    }
    c->state = S_SHALIST;
    return OVPOK;
}

void end_resume(OvpContext *c) {
    if (!c->resume)
        return;
    c->resume = false;
    dbg(1, "Resume wr offset=%" PRIu64 ", dec offset=%" PRIu64 ", scratch=%u\n", c->resume_wr_off,
        c->resume_dec_off, c->scratch_count);
}

// The digest list of the first split drives resuming; the lists of later splits repeat what is
// known already and are only read past.
OvpStatus st_shalist(OvpContext *c) {
    while (c->digests_left) {
        if (c->d_len < 32)
            return need_data(c);
        const uint8_t *digest = dptr(c);
        uint64_t i = c->sector_counter;
        // Sectors are compared only while resuming, only during the first split, and only for
        // indices that exist in the image.
        if (c->resume && c->next_split == 1 && i <= c->L) {
            uint64_t len = sector_len(c, i);
            bool done = false;
            // Leading sectors may already have been moved to the new device. After the first
            // mismatch there, only scratch slots are compared.
            if (c->new_matches) {
                if (verify_sector(c, OVP_DEV_NEW, i * c->S, len, digest)) {
                    c->resume_wr_off = c->resume_dec_off = i * c->S + len;
                    dbg(2, "Resume %s block %u %u bytes - matches\n", "new", (unsigned)i, (unsigned)len);
                    done = true;
                } else {
                    c->new_matches = false;
                }
            }
            if (!done) {
                // A match in the scratch slot means the sector was staged but may not have been
                // moved. resume_wr_off stays put, so flush will still move it.
                if (verify_sector(c, OVP_DEV_SCRATCH, (i % c->N) * c->S, len, digest)) {
                    c->cur_sector = i + 1;
                    ++c->scratch_count;
                    c->resume_dec_off = i * c->S + len;
                    dbg(2, "Resume %s block %u %u bytes - matches\n", "scratch", (unsigned)i, (unsigned)len);
                } else {
                    // The first sector that matches neither device ends resuming. The remaining
                    // digests are still read past, but no longer compared.
                    end_resume(c);
                }
            }
        } else if (c->next_split == 1) {
            end_resume(c);
        }
        ++c->sector_counter;
        --c->digests_left;
        drop_d(c, 32);
    }
    if (c->next_split == 1)
        end_resume(c);
    c->state = S_CTRL;
    return OVPOK;
}

OvpStatus st_ctrl(OvpContext *c) {
    // Record layout: D, then R only when D is non-zero, then X, all as varints. Nothing is dropped
    // until all fields are present, so a short record is parsed again from its start after a
    // refill.
    c->R = c->D = 0;
    const uint8_t *p = dptr(c);
    size_t avail = c->d_len, used = 0, n;
    if (!(n = varint_len(p, avail)))
        return need_data(c);
    uint64_t d = varidec(p);
    used += n;
    uint64_t r = 0;
    if (d) {
        if (!(n = varint_len(p + used, avail - used)))
            return need_data(c);
        r = varidec(p + used);
        used += n;
    }
    if (!(n = varint_len(p + used, avail - used)))
        return need_data(c);
    uint64_t x = varidec(p + used);
    used += n;
    dbg(3, "ctrl: %" PRIu64 " <- %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", c->P, r, d, x);
    // P never exceeds SIZE, so the differences below cannot wrap.
    if (d > c->size - c->P || x > c->size - c->P - d) {
        dbg(1, "Error: ctrl: %" PRIu64 " <- %" PRIu64 " %" PRIu64 " %" PRIu64 " > %" PRIu64 "\n", c->P, r, d, x, c->size);
        return FAIL(c, OVPERR_READ);
    }
    drop_d(c, used);
    c->D = d;
    c->R = r;
    c->X = x;
    // A record with D and X both zero marks the end of a split.
    if (d)
        c->state = c->rlediff ? S_RLELEN : S_DIFF;
    else if (x)
        c->state = S_EXTRA;
    else
        c->state = S_NEXTSPLIT;
    return OVPOK;
}

OvpStatus st_rlelen(OvpContext *c) {
    size_t n = varint_len(dptr(c), c->d_len);
    if (!n)
        return need_data(c);
    // E counts the run-length code bytes that encode the D diff bytes.
    c->E = varidec(dptr(c));
    drop_d(c, n);
    c->rle_state = 0;
    c->rle_zeros = 0;
    c->state = S_DIFFRLE;
    return OVPOK;
}

void advance_diff(OvpContext *c, uint64_t n) {
    c->P += n;
    c->R += n;
    c->D -= n;
}

// Decodes the code: a count byte b, then a literal. For b > 0 the count yields b zero bytes first.
// For example, 03 07 expands to 00 00 00 07, and 00 05 to 05. The expanded bytes are added to the
// reference.
OvpStatus st_diffrle(OvpContext *c) {
    if (!c->D) {
        c->state = S_EXTRA;
        return OVPOK;
    }
    if (check_bound(c, c->P, c->R) != OVPOK)
        return c->status;
    if (!c->E) {  // no code (left): the rest copies the reference unchanged
        if (emit(c, Emit::Copy, nullptr, c->D) != OVPOK)
            return c->status;
        advance_diff(c, c->D);
        return OVPOK;
    }
    // The output of one call is limited to rbuf. It may stop earlier when dbuf runs out of code
    // bytes.
    size_t want = (size_t)std::min<uint64_t>(c->D, c->rbuf_size), produced = 0;
    while (produced < want) {
        if (c->rle_state == 1) {
            size_t z = std::min<size_t>(c->rle_zeros, want - produced);
            std::memset(c->rbuf + produced, 0, z);
            produced += z;
            c->rle_zeros -= (uint32_t)z;
            if (!c->rle_zeros)
                c->rle_state = 2;
            continue;
        }
        if (!c->E || !c->d_len)
            break;
        uint8_t b = *dptr(c);
        drop_d(c, 1);
        --c->E;
        if (c->rle_state == 0) {
            c->rle_state = b ? 1 : 2;
            c->rle_zeros = b;
        } else {
            c->rbuf[produced++] = b;
            c->rle_state = 0;
        }
    }
    if (!produced)
        return c->E ? need_data(c) : OVPOK;
    if (emit(c, Emit::Diff, c->rbuf, produced) != OVPOK)
        return c->status;
    advance_diff(c, produced);
    return OVPOK;
}

OvpStatus st_diff(OvpContext *c) {
    if (!c->D) {
        c->state = S_EXTRA;
        return OVPOK;
    }
    if (check_bound(c, c->P, c->R) != OVPOK)
        return c->status;
    // Diff bytes are used directly from dbuf, as many as are decoded so far.
    uint64_t n = std::min<uint64_t>(c->D, c->d_len);
    if (!n)
        return need_data(c);
    if (emit(c, Emit::Diff, dptr(c), n) != OVPOK)
        return c->status;
    drop_d(c, (size_t)n);
    advance_diff(c, n);
    return OVPOK;
}

// Extra bytes are copied literally. They read no reference, so emit checks no bound for them.
OvpStatus st_extra(OvpContext *c) {
    if (!c->X) {
        c->state = S_CTRL;
        return OVPOK;
    }
    uint64_t n = std::min<uint64_t>(c->X, c->d_len);
    if (!n)
        return need_data(c);
    if (emit(c, Emit::Extra, dptr(c), n) != OVPOK)
        return c->status;
    drop_d(c, (size_t)n);
    c->P += n;
    c->X -= n;
    return OVPOK;
}

OvpStatus st_nextsplit(OvpContext *c) {
    // The end record must be the last thing in the member's stream.
    if (c->d_len) {
        dbg(1, "split %u: data after the end record\n", c->next_split - 1);
        return FAIL(c, OVPERR_XZ);
    }
    if (!c->xz_ended)
        return need_data(c);
    // A split count of 0 is treated as a single split.
    if (c->next_split >= std::max<uint32_t>(c->splitnum, 1)) {
        c->state = S_CHKSIZE;
        return OVPOK;
    }
    // The tar padding may arrive over several calls, so whatever is present is consumed and the
    // rest is waited for.
    size_t skip = (size_t)std::min<uint64_t>(c->pad_left, c->in_len);
    drop_in(c, skip);
    c->pad_left -= skip;
    if (c->pad_left)
        return OVPOK_MORE;
    dbg(1, "STATE: NEXTSPLIT %u\n", c->next_split);
    // Example: with 4 MiB splits and refsplits 3, split 5 is based at 8 MiB, the start of the last
    // reference split.
    uint64_t base = c->splitsize * c->next_split;
    if (c->refsplits && base > c->splitsize * (c->refsplits - 1))
        base = c->splitsize * (c->refsplits - 1);
    c->refbase = base;
    dbg(1, "Split offset = %" PRIu64 "\n", c->refbase);
    c->state = S_OPENDAT;
    return OVPOK;
}

OvpStatus st_chksize(OvpContext *c) {
    if (c->P != c->size) {
        dbg(1, "size: %" PRIu64 ", expected: %" PRIu64 "\n", c->P, c->size);
        return FAIL(c, OVPERR_SIZE);
    }
    // Example: with L = 2 and N = 2, k = 2 stages sector 2 and moves sector 0, k = 3 moves sector
    // 1, and k = 4 moves sector 2.
    for (uint64_t k = c->L; k <= c->L + c->N; ++k) {
        dbg(1, "Flush Write Buffers %u %u\n", (unsigned)k, (unsigned)(k % c->N));
        if (flush(c, k) != OVPOK) {
            dbg(1, "write error during flush\n");
            return c->status;
        }
    }
    c->state = S_CHKSHA;
    return OVPOK;
}

OvpStatus st_chksha(OvpContext *c) {
    uint8_t got[32];
    // A copy is finalized so that the running state is left unchanged.
    sha256_state fin = c->sha;
    sha256_final(&fin, got);
    if (std::memcmp(got, c->new_sha, 32) != 0)
        return FAIL(c, OVPERR_IMGSHA);
    c->state = S_END;
    return OVPOK_DONE;
}

// Runs one state per call. OVPOK means "continue", and any other value goes back to the host.
OvpStatus step(OvpContext *c) {
    switch (c->state) {
    case S_INIT:
        // The digest starts before the header. During resume, verify_sector extends it with
        // sectors that already exist.
        sha256_init(&c->sha);
        c->state = S_WAITHDR;
        return OVPOK;
    case S_WAITHDR:
        if (c->in_len < kInSize)
            return OVPOK_MORE;
        c->state = S_HEADER;
        return OVPOK;
    case S_HEADER:
        return st_header(c);
    case S_OPENDAT:
        return st_opendat(c);
    case S_XZDEC:
        return st_xzdec(c);
    case S_SHACOUNT:
        return st_shacount(c);
    case S_SHALIST:
        return st_shalist(c);
    case S_CTRL:
        return st_ctrl(c);
    case S_RLELEN:
        return st_rlelen(c);
    case S_DIFFRLE:
        return st_diffrle(c);
    case S_DIFF:
        return st_diff(c);
    case S_EXTRA:
        return st_extra(c);
    case S_NEXTSPLIT:
        return st_nextsplit(c);
    case S_CHKSIZE:
        return st_chksize(c);
    case S_CHKSHA:
        return st_chksha(c);
    case S_END:
        return OVPOK_DONE;
    case S_ERR:
        return c->status;
    default:
        return FAIL(c, OVPERR_UNKOWN);
    }
}

}  // namespace

extern "C" {

// The host allocates this many bytes for the context before calling ovpInit.
size_t ovpPrepare(void) { return sizeof(OvpContext); }

OvpStatus ovpInit(OvpContext *ctx, const OvpConfig *config, uint8_t *work, size_t work_size) {
    if (!ctx || !config || !config->read || !config->write || !config->rdbuf || !config->wrbuf || !work)
        return OVPERR_INIT;
    // Zeroing starts every flag, counter and resume offset at zero, so by default no output is
    // skipped.
    std::memset(static_cast<void *>(ctx), 0, sizeof *ctx);
    ctx->cfg = *config;
    ctx->cache_valid = false;
    ctx->state = S_INIT;
    ctx->status = OVPOK;
    ctx->allocator.alloc = xz_alloc;
    ctx->allocator.free = xz_free;
    ctx->inbuf = work;
    dbg(2, "ovpInit: rdsec=%u wrsec=%u wrbuf=%u work=%zu\n", config->rdsec_size, config->wrsec_size,
        config->wrbuf_size, work_size);
    // Even on this failure the context is left in S_ERR, so later ovpProcess calls return
    // OVPERR_MEM.
    if (work_size < kMinWork || config->rdsec_size == 0) {
        ctx->status = OVPERR_MEM;
        ctx->state = S_ERR;
        return OVPERR_MEM;
    }
    // Example: a work size of 9216 gives dbuf and rbuf 4096 bytes each.
    ctx->dbuf_size = ctx->rbuf_size = (work_size - kInSize) / 2;
    ctx->dbuf = work + kInSize;
    ctx->rbuf = ctx->dbuf + ctx->dbuf_size;
    ctx->resume_permitted = true;
    return OVPOK;
}

// Copies host bytes into inbuf as room allows and runs step until it returns anything but OVPOK.
// Unconsumed bytes are moved to the front of data and their count is stored in *left, so the host
// can append to them and call again.
OvpStatus ovpProcess(OvpContext *ctx, uint8_t *data, size_t length, size_t *left) {
    if (!data)
        length = 0;
    if (left)
        *left = length;
    if (!ctx)
        return OVPERR_INIT;
    if (ctx->state == S_ERR)
        return ctx->status;
    size_t taken = 0;
    for (;;) {
        if (ctx->in_start) {
            std::memmove(ctx->inbuf, ctx->inbuf + ctx->in_start, ctx->in_len);
            ctx->in_start = 0;
        }
        // The copy fills inbuf to at most kInSize.
        size_t n = std::min(kInSize - ctx->in_len, length - taken);
        if (n) {
            std::memcpy(ctx->inbuf + ctx->in_len, data + taken, n);
            ctx->in_len += n;
            taken += n;
        }
        OvpStatus st = step(ctx);
        if (st != OVPOK) {
            size_t rest = length - taken;
            if (rest && taken)
                std::memmove(data, data + taken, rest);
            if (left)
                *left = rest;
            return st;
        }
    }
}

OvpStatus ovpGetInfo(OvpContext *ctx, OvpInfo *info) {
    if (!ctx)
        return OVPERR_INIT;
    // Before the header is parsed, the current status is returned and info is left untouched.
    if (ctx->status <= OVPOK_MORE)
        return ctx->status;
    if (info) {
        info->reserved = 0;
        info->size = (size_t)ctx->size;
        info->refsize = (size_t)ctx->refsize;
        info->sector_size = (size_t)ctx->S;
        info->buf_sectors = ctx->sector_delay ? ctx->sector_delay : 1;
        info->sector_delay = ctx->sector_delay;
        info->comment = ctx->has_comment ? ctx->comment : nullptr;
    }
    return ctx->status;
}

// st_header sets refvalidate from the header, so this call has an effect only after the header has
// been read.
OvpStatus ovpDisableRefValidate(OvpContext *ctx) {
    if (!ctx)
        return OVPERR_INIT;
    ctx->refvalidate = false;
    return OVPOK;
}

int ovpCheckRef(OvpContext *ctx) {
    // Returns 0 before the header has been read, and otherwise reports whether the reference
    // hashes to the header's digest.
    return ctx && ctx->have_header && hash_device(ctx, OVP_DEV_REF, ctx->refsize, ctx->ref_sha);
}

int ovpCheckNew(OvpContext *ctx) {
    return ctx && ctx->have_header && hash_device(ctx, OVP_DEV_NEW, ctx->size, ctx->new_sha);
}

// Hashes the image in 16 MiB steps and compares it with the new-image digest. It requires the
// status to be OVPOK, and a null image hashes as empty.
OvpStatus ovpCheckImg(OvpContext *ctx, const uint8_t *image, size_t length) {
    if (!ctx)
        return OVPERR_INIT;
    if (ctx->status != OVPOK)
        return ctx->status;
    sha256_state st;
    sha256_init(&st);
    constexpr size_t kStep = 16u << 20;
    for (size_t off = 0; image && off < length; off += kStep)
        sha256_update(&st, image + off, std::min(kStep, length - off));
    uint8_t got[32];
    sha256_final(&st, got);
    if (std::memcmp(got, ctx->new_sha, 32) != 0)
        return FAIL(ctx, OVPERR_IMGSHA);
    return OVPOK;
}

// Sets the level that dbg compares against and returns it.
int ovpDbgSetLevel(int level) {
    g_level = level;
    return g_level;
}

int ovpDbgGetErrorLine(const OvpContext *ctx) { return ctx ? ctx->err_line : 0; }

// Indexed by the numeric status value; values outside the table give "?".
const char *ovpStatusName(int status) {
    static const char *const names[] = {
        "OVPERR_TAR",   "OVPERR_HDR",    "OVPERR_VER",   "OVPERR_REFSIZE", "OVPERR_REFSHA", "OVPERR_INIT",
        "OVPERR_XZ",    "OVPERR_RLE",    "OVPERR_READ",  "OVPERR_REFOFF",  "OVPERR_SIZE",   "OVPERR_IMGSHA",
        "OVPERR_WRITE", "OVPERR_MEM",    "OVPERR_WRBUFF", "OVPERR_POWER",  "OVPERR_EOF",    "OVPERR_UNKOWN",
        "OVPOK_MORE",   "OVPOK",         "OVPOK_INFO",   "OVPOK_XZEND",    "OVPOK_DONE"};
    return status >= 0 && status < (int)(sizeof names / sizeof names[0]) ? names[status] : "?";
}

}  // extern "C"
