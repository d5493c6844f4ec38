// libpatchread fed with arbitrary bytes in arbitrary pieces, on memory devices.
//
// Input: byte 0 seeds the piece sizes, byte 1 picks the buffer sizes, the rest is the patch. The
// reference is a fixed 16 KiB pattern (gen_seeds.py writes the same one for the seed patches).
// Traps on a write past the new image's size or a read longer than the read buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "ovpatch.h"

namespace {

constexpr size_t kRefSize = 16384;
constexpr size_t kOutCap = 4u << 20;  // a run that writes further stops with a failed write
constexpr size_t kHeader = alignof(max_align_t);

std::set<void *> g_blocks;

struct Devices {
    std::vector<uint8_t> ref, out, scratch;
    size_t size = 0;  // SIZE once the header is known
    uint32_t rdsec = 0;
};

size_t dev_read(void *user, int device, size_t offset, uint8_t *buffer, size_t length) {
    auto *d = static_cast<Devices *>(user);
    if (length > d->rdsec && device != OVP_DEV_SCRATCH)
        __builtin_trap();
    std::vector<uint8_t> &b = device == OVP_DEV_REF ? d->ref : device == OVP_DEV_NEW ? d->out : d->scratch;
    if (device == OVP_DEV_SCRATCH && (offset > b.size() || length > b.size() - offset))
        return 0;
    size_t have = offset < b.size() ? std::min(length, b.size() - offset) : 0;
    if (have)
        std::memcpy(buffer, b.data() + offset, have);
    std::memset(buffer + have, 0, length - have);
    return length;
}

size_t dev_write(void *user, int device, size_t offset, const uint8_t *data, size_t length) {
    auto *d = static_cast<Devices *>(user);
    if (device == OVP_DEV_NEW && (!d->size || offset > d->size || length > d->size - offset))
        __builtin_trap();
    if (offset > kOutCap || length > kOutCap - offset)
        return 0;
    std::vector<uint8_t> &b = device == OVP_DEV_NEW ? d->out : d->scratch;
    if (b.size() < offset + length)
        b.resize(offset + length);
    std::memcpy(b.data() + offset, data, length);
    return length;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void *ov_malloc(size_t size, const char *) {
    auto *raw = static_cast<uint8_t *>(std::malloc(size + kHeader));
    if (!raw)
        return nullptr;
    g_blocks.insert(raw);
    return raw + kHeader;
}

extern "C" __attribute__((visibility("default"))) void ov_free(void *block, const char *) {
    if (!block)
        return;
    auto *raw = static_cast<uint8_t *>(block) - kHeader;
    if (!g_blocks.erase(raw))
        __builtin_trap();  // not ours, or freed twice
    std::free(raw);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    uint32_t seed = data[0] * 2654435761u + 1;
    const uint8_t pick = data[1];
    data += 2;
    size -= 2;

    static const size_t work_sizes[] = {1152, 2048, 4096};
    static const uint32_t wrbuf_sizes[] = {1024, 8192, 65536};
    static const uint32_t rdsec_sizes[] = {512, 4096};
    Devices dev;
    dev.ref.resize(kRefSize);
    for (size_t i = 0; i < kRefSize; ++i)
        dev.ref[i] = (uint8_t)(i * 31 ^ (i >> 7));
    dev.out = dev.ref;
    dev.rdsec = rdsec_sizes[(pick >> 4) & 1];
    std::vector<uint8_t> rdbuf(dev.rdsec), wrbuf(wrbuf_sizes[(pick >> 2) % 3]), work(work_sizes[pick % 3]);
    std::vector<uint8_t> ctxmem(ovpPrepare() + kHeader);
    auto *ctx = reinterpret_cast<OvpContext *>(ctxmem.data());
    OvpConfig cfg{dev_read, dev_write, nullptr, &dev, dev.rdsec, rdbuf.data(), (uint32_t)wrbuf.size(), wrbuf.data(),
                  (uint32_t)wrbuf.size()};
    OvpStatus st = ovpInit(ctx, &cfg, work.data(), work.size());
    std::vector<uint8_t> buf(size + 1);
    size_t pos = 0, kept = 0;
    while (st == OVPOK || st == OVPOK_MORE) {
        size_t add = 0;
        if (st == OVPOK_MORE) {
            seed = seed * 1103515245u + 12345u;
            size_t piece = (pick & 0x20) ? 1 + (seed >> 16) % 700 : size;
            add = std::min(piece, size - pos);
            if (!add)
                break;
            std::memcpy(buf.data() + kept, data + pos, add);
            pos += add;
        }
        size_t left = 0;
        st = ovpProcess(ctx, buf.data(), kept + add, &left);
        if (left > kept + add)
            __builtin_trap();
        kept = left;
        if (st == OVPOK_INFO) {
            OvpInfo info{};
            ovpGetInfo(ctx, &info);
            dev.size = info.size;
            if (info.comment && std::strlen(info.comment) > 31)
                __builtin_trap();
            if (pick & 0x40)
                ovpDisableRefValidate(ctx);
            st = OVPOK;
        }
    }
    if (st == OVPOK_DONE && !ovpCheckNew(ctx))
        __builtin_trap();  // DONE means the new device holds the image
    // an abandoned run keeps its XZ decoder: the host releases it with the context
    for (void *raw : g_blocks)
        std::free(raw);
    g_blocks.clear();
    return 0;
}
