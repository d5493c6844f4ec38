/*
 * Backs the library's read and write callbacks with byte vectors and feeds a patch to ovpProcess
 * whole, byte by byte or in random pieces. ov_malloc and ov_free record every block in a set
 * behind a size header, so tests can read live and peak bytes and free leftovers with release_all.
 * apply_keep runs the feed loop until a status other than OVPOK or OVPOK_MORE and returns the
 * context; apply frees it at once.
 */
#include "mem_devices.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>

namespace {

std::set<void *> g_blocks;
size_t g_live = 0;
size_t g_peak = 0;
// The header holds the block size and keeps returned pointers aligned to max_align_t.
constexpr size_t kHeader = alignof(max_align_t);

memdev::Bytes &read_target(memdev::Devices *d, int device) {
    if (device == OVP_DEV_REF)
        return d->ref_is_new ? d->out : d->ref;
    return device == OVP_DEV_NEW ? d->out : d->scratch;
}

size_t mem_read(void *user, int device, size_t offset, uint8_t *buffer, size_t length) {
    auto *d = static_cast<memdev::Devices *>(user);
    d->max_read = std::max(d->max_read, length);
    memdev::Bytes &b = read_target(d, device);
    // Scratch reads past the end fail with 0. Other devices read zeros there and report the full
    // length: with 100 bytes held, a 20-byte read at 90 copies 10 bytes and zeroes 10.
    if (device == OVP_DEV_SCRATCH && (offset > b.size() || length > b.size() - offset))
        return 0;
    size_t have = offset < b.size() ? std::min(length, b.size() - offset) : 0;
    if (have)
        std::memcpy(buffer, b.data() + offset, have);
    std::memset(buffer + have, 0, length - have);
    return length;
}

size_t mem_write(void *user, int device, size_t offset, const uint8_t *data, size_t length) {
    auto *d = static_cast<memdev::Devices *>(user);
    ++d->writes;
    if (device == OVP_DEV_NEW) {
        if (offset + length > d->size_limit)
            ++d->out_of_bounds;
        // Bytes at or past write_limit are dropped and the short count is returned: with limit
        // 100, a 20-byte write at 90 keeps 10, and a write at 120 keeps none.
        if (offset + length > d->write_limit)
            length = offset < d->write_limit ? d->write_limit - offset : 0;
    }
    memdev::Bytes &b = device == OVP_DEV_NEW ? d->out : device == OVP_DEV_SCRATCH ? d->scratch : d->ref;
    if (b.size() < offset + length)
        b.resize(offset + length);
    if (length)
        std::memcpy(b.data() + offset, data, length);
    return length;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void *ov_malloc(size_t size, const char *) {
    // calloc keeps new blocks zeroed.
    auto *raw = static_cast<uint8_t *>(std::calloc(1, size + kHeader));
    if (!raw)
        return nullptr;
    std::memcpy(raw, &size, sizeof size);
    g_blocks.insert(raw);
    g_live += size;
    g_peak = std::max(g_peak, g_live);
    return raw + kHeader;
}

extern "C" __attribute__((visibility("default"))) void ov_free(void *block, const char *) {
    if (!block)
        return;
    auto *raw = static_cast<uint8_t *>(block) - kHeader;
    size_t size;
    std::memcpy(&size, raw, sizeof size);
    g_live -= size;
    g_blocks.erase(raw);
    std::free(raw);
}

namespace memdev {

size_t live_blocks() { return g_blocks.size(); }
size_t live_bytes() { return g_live; }
size_t peak_bytes() { return g_peak; }
void reset_peak() { g_peak = g_live; }

void release_all() {
    // Frees the raw pointers directly; peak is left as it was.
    for (void *raw : g_blocks)
        std::free(raw);
    g_blocks.clear();
    g_live = 0;
}

OvpConfig config_for(Devices &dev, uint8_t *rdbuf, uint32_t rdsec, uint8_t *wrbuf, uint32_t wrsize) {
    return OvpConfig{mem_read, mem_write, nullptr, &dev, rdsec, rdbuf, wrsize, wrbuf, wrsize};
}

OvpContext *apply_keep(Devices &dev, const Bytes &patch, const RunOptions &o, Result *r, std::vector<uint8_t> *rdbuf,
                       std::vector<uint8_t> *wrbuf, std::vector<uint8_t> *work) {
    // Rounds the context size up to a multiple of 16, so 1000 becomes 1008.
    auto *ctx = static_cast<OvpContext *>(std::aligned_alloc(alignof(max_align_t), (ovpPrepare() + 15) & ~size_t{15}));
    rdbuf->assign(o.rdsec_size, 0);
    wrbuf->assign(o.wrbuf_size, 0);
    work->assign(o.work_size, 0);
    OvpConfig cfg = config_for(dev, rdbuf->data(), o.rdsec_size, wrbuf->data(), o.wrbuf_size);
    OvpStatus st = ovpInit(ctx, &cfg, work->data(), work->size());
    if (st != OVPOK) {
        r->status = st;
        // An init failure still returns the context, which the caller must free.
        return ctx;
    }
    std::mt19937 rng(o.seed);
    std::vector<uint8_t> buf;
    size_t pos = 0, kept = 0;
    st = OVPOK_MORE;
    while (st == OVPOK_MORE || st == OVPOK) {
        // With OVPOK no new bytes are added, and the kept bytes are passed again.
        size_t add = 0;
        if (st == OVPOK_MORE) {
            // Random pieces are 1 to 3000 bytes from the seeded generator, so the same seed
            // replays the same split.
            size_t piece = o.feed == Feed::Whole ? patch.size() : o.feed == Feed::Bytewise ? 1 : 1 + rng() % 3000;
            add = std::min(piece, patch.size() - pos);
            // The library wants more input, but the patch is used up.
            if (!add) {
                st = OVPERR_EOF;
                break;
            }
        }
        buf.resize(kept + add + 1);
        std::memcpy(buf.data() + kept, patch.data() + pos, add);
        pos += add;
        size_t left = 0;
        st = ovpProcess(ctx, buf.data(), kept + add, &left);
        // the bytes not taken stand at the start of the buffer
        kept = left;
        if (st == OVPOK_INFO) {
            ++r->info_count;
            ovpGetInfo(ctx, &r->info);
            r->had_comment = r->info.comment != nullptr;
            if (r->info.comment)
                r->comment = r->info.comment;
            if (o.disable_ref_validate)
                ovpDisableRefValidate(ctx);
            // Info is then treated like OVPOK, so the loop resumes without new input.
            st = OVPOK;
        }
    }
    r->status = st;
    r->error_line = ovpDbgGetErrorLine(ctx);
    return ctx;
}

// std::free matches the aligned_alloc in apply_keep; nothing else is released here.
void free_context(OvpContext *ctx) { std::free(ctx); }

Result apply(Devices &dev, const Bytes &patch, const RunOptions &o) {
    Result r;
    std::vector<uint8_t> rdbuf, wrbuf, work;
    OvpContext *ctx = apply_keep(dev, patch, o, &r, &rdbuf, &wrbuf, &work);
    free_context(ctx);
    return r;
}

}  // namespace memdev
