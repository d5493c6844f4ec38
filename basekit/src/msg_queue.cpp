// Ring buffer of named, variable-length messages with timed put and get.
//
// Record layout in the ring (big-endian): u32 total length (0 = wrap marker), u16 name length with its
// NUL (0 without a name), u16 sequence number, name, payload. Records never straddle the end of the
// ring; a 4-byte reserve keeps the write position from catching up with the read position, so equal
// positions always mean empty and a wrap marker always fits.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>

#include "basekit_queue.h"
#include "basekit_util.h"

struct msg_queue {
    uint8_t *ring;
    uint32_t size;
    uint32_t wr;
    uint32_t rd;
    uint32_t seq;
    pthread_mutex_t lock;
    pthread_cond_t room; // writers wait here; signalled when the reader frees space
    pthread_cond_t data; // the reader waits here; signalled after each stored message
    datcmp_ctx *ctx;
    msg_queue_state_t state;
    msg_queue_stats_t stats;
};

namespace {
constexpr uint32_t kHeader = 8;
constexpr uint32_t kReserve = 4;

uint32_t get_be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t get_be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
void put_be16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Contiguous space at the write position usable for a record (the reserve taken off).
uint32_t usable(const msg_queue *q) {
    uint32_t f = q->wr < q->rd ? q->rd - q->wr : q->size - q->wr;
    return f > kReserve ? f - kReserve : 0;
}

// Waits on cond for at most timeout_ms from now on the monotonic clock. False on time-out or error.
// A time-out of 0 has passed already: no wait at all.
bool wait_for(pthread_cond_t *cond, pthread_mutex_t *lock, uint16_t timeout_ms) {
    if (timeout_ms == 0)
        return false;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += timeout_ms / 1000;
    ts.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return pthread_cond_timedwait(cond, lock, &ts) == 0;
}

bool init_cond(pthread_cond_t *c) {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0)
        return false;
    bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(c, &attr) == 0;
    pthread_condattr_destroy(&attr);
    return ok;
}

// Stores one record, waiting for room at most timeout_ms at a time; counts offered bytes on success.
int store(msg_queue *q, const char *name, const void *payload, uint32_t len, uint16_t timeout_ms,
          uint32_t offered) {
    size_t namelen = name ? std::strlen(name) + 1 : 0;
    if (namelen > 0xFFFF)
        return 0; // the length field could not describe it
    uint64_t total = uint64_t{len} + kHeader + namelen;
    if (total > q->size - kReserve)
        return 0; // can never fit: refuse without waiting
    const auto t = static_cast<uint32_t>(total);

    pthread_mutex_lock(&q->lock);
    for (;;) {
        if (t <= usable(q)) {
            uint8_t *p = q->ring + q->wr;
            put_be32(p, t);
            put_be16(p + 4, static_cast<uint16_t>(namelen));
            put_be16(p + 6, static_cast<uint16_t>(q->seq));
            if (namelen)
                std::memcpy(p + kHeader, name, namelen);
            std::memcpy(p + kHeader + namelen, payload, len);
            q->seq++;
            q->wr += t;
            q->stats.offered += offered;
            q->stats.stored += len;
            pthread_cond_signal(&q->data);
            pthread_mutex_unlock(&q->lock);
            return 1;
        }
        if (q->wr < q->rd || q->rd == 0) {
            if (!wait_for(&q->room, &q->lock, timeout_ms)) {
                pthread_mutex_unlock(&q->lock);
                return 0;
            }
            continue;
        }
        // Not enough at the end but room at the start: leave a wrap marker and go round.
        put_be32(q->ring + q->wr, 0);
        if (q->rd == q->wr)
            q->rd = 0;
        q->wr = 0;
    }
}
} // namespace

extern "C" {

msg_queue *msg_queue_new(int size, int level) {
    if (size <= static_cast<int>(kReserve))
        return nullptr;
    auto *q = static_cast<msg_queue *>(std::calloc(1, sizeof(msg_queue)));
    if (!q)
        return nullptr;
    q->size = static_cast<uint32_t>(size);
    q->state.size = q->size;
    q->ring = static_cast<uint8_t *>(std::calloc(1, static_cast<size_t>(size) + kReserve));
    bool ok = q->ring && (level <= 0 || (q->ctx = datcmp_init(DATCMP_COMPRESS, level)));
    const bool have_lock = ok && pthread_mutex_init(&q->lock, nullptr) == 0;
    const bool have_room = have_lock && init_cond(&q->room);
    const bool have_data = have_room && init_cond(&q->data);
    if (have_data)
        return q;
    if (have_room)
        pthread_cond_destroy(&q->room);
    if (have_lock)
        pthread_mutex_destroy(&q->lock);
    datcmp_free(q->ctx);
    std::free(q->ring);
    std::free(q);
    return nullptr;
}

void msg_queue_free(msg_queue *q) {
    if (!q)
        return;
    pthread_cond_destroy(&q->data);
    pthread_cond_destroy(&q->room);
    pthread_mutex_destroy(&q->lock);
    datcmp_free(q->ctx);
    std::free(q->ring);
    std::free(q);
}

int msq_queue_max_msg_length(const msg_queue *q) { return q ? static_cast<int>(q->size) - 14 : 0; }

int msg_queue_put(msg_queue *q, const char *name, const void *payload, unsigned int len, uint16_t timeout_ms) {
    if (!q || !name || !payload || len == 0)
        return 0;
    return store(q, name, payload, len, timeout_ms, len);
}

int msg_queue_compress_put(msg_queue *q, const char *name, const void *payload, unsigned int len,
                           uint16_t timeout_ms) {
    if (!q || !q->ctx || !payload || len == 0)
        return 0;
    size_t cap = size_t{len} + 1024;
    void *buf = std::malloc(cap);
    if (!buf)
        return 0;
    size_t clen = datcmp_compress(q->ctx, buf, cap, payload, len);
    int ok = clen > 0 && clen <= 0xFFFFFFFFu && store(q, name, buf, static_cast<uint32_t>(clen), timeout_ms, len);
    std::free(buf);
    return ok;
}

int msg_queue_get(msg_queue *q, const char **name, const void **payload, unsigned int *len, uint16_t timeout_ms) {
    if (!q || !payload || !len)
        return 0;
    pthread_mutex_lock(&q->lock);
    for (;;) {
        if (q->rd == q->wr) {
            if (!wait_for(&q->data, &q->lock, timeout_ms)) {
                pthread_mutex_unlock(&q->lock);
                return 0;
            }
            continue;
        }
        if (get_be32(q->ring + q->rd) == 0) {
            q->rd = 0;
            pthread_cond_broadcast(&q->room);
            continue;
        }
        break;
    }
    const uint8_t *p = q->ring + q->rd;
    uint32_t total = get_be32(p);
    uint16_t namelen = get_be16(p + 4);
    if (name)
        *name = namelen ? reinterpret_cast<const char *>(p + kHeader) : nullptr;
    *payload = p + kHeader + namelen;
    *len = total - kHeader - namelen;
    q->state.last_seq = get_be16(p + 6);
    q->state.seq = q->seq;
    q->state.free = usable(q);
    pthread_mutex_unlock(&q->lock);
    return 1;
}

int msg_queue_pop(msg_queue *q) {
    if (!q)
        return 0;
    pthread_mutex_lock(&q->lock);
    if (q->rd != q->wr && get_be32(q->ring + q->rd) == 0)
        q->rd = 0; // a wrap marker that no get has skipped yet
    if (q->rd != q->wr) {
        q->rd += get_be32(q->ring + q->rd);
        // Several writers may wait for differently sized room: wake them all.
        pthread_cond_broadcast(&q->room);
    }
    pthread_mutex_unlock(&q->lock);
    return 0;
}

int msg_queue_state(msg_queue *q, msg_queue_state_t *state) {
    if (!q || !state)
        return 0;
    pthread_mutex_lock(&q->lock);
    *state = q->state;
    pthread_mutex_unlock(&q->lock);
    return 1;
}

int msg_queue_stats(msg_queue *q, msg_queue_stats_t *stats) {
    if (!q || !stats)
        return 0;
    pthread_mutex_lock(&q->lock);
    *stats = q->stats;
    pthread_mutex_unlock(&q->lock);
    return 1;
}

int msg_queue_stats_reset(msg_queue *q) {
    if (!q)
        return 0;
    pthread_mutex_lock(&q->lock);
    q->stats = {};
    pthread_mutex_unlock(&q->lock);
    return 1;
}

} // extern "C"
