// One-shot file compression and the thread-safe in-memory zstd context.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include "basekit_log.h"
#include "basekit_util.h"
#include "internal.h"

// cctx is created only for DATCMP_COMPRESS and dctx only for DATCMP_UNCOMPRESS; the other stays
// NULL from calloc. A zstd context cannot be used by two threads at once, so lock is held around
// every zstd call. level is set only for compression.
struct datcmp_ctx {
    ZSTD_CCtx *cctx;
    ZSTD_DCtx *dctx;
    pthread_mutex_t lock;
    int level;
};

namespace {
// The zstd level for whole files in compress_into; it is independent of a datcmp context's level.
constexpr int kFileLevel = 5;

// Closes the descriptor on every return path; code that closes it by hand sets fd to -1 first, so
// it is not closed twice.
struct fd_guard {
    int fd = -1;
    ~fd_guard() {
        if (fd >= 0)
            close(fd);
    }
};

// read may return fewer bytes than asked, so it loops; EINTR is retried, and an error or an end of
// file before size bytes gives false.
bool read_all(int fd, char *buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Same loop for writing; a return of 0 counts as failure so the loop cannot spin.
bool write_all(int fd, const char *buf, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, buf + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Compresses src into dst; false with the reason logged. The caller removes dst on failure.
bool compress_into(const char *src, const char *dst) {
    // dst is created and truncated before src is opened, so any later failure leaves an empty or
    // partial dst, which compressFile2 unlinks.
    fd_guard out;
    out.fd = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (out.fd < 0) {
        dbglog(LOGGIT_ERR, "Error creating file %s", dst);
        return false;
    }
    fd_guard in;
    in.fd = open(src, O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) {
        dbglog(LOGGIT_ERR, "Error opening file %s", src);
        return false;
    }
    struct stat st;
    // A failed fstat and an empty file take the same path and log the same "length is 0" text.
    if (fstat(in.fd, &st) != 0 || st.st_size <= 0) {
        dbglog(LOGGIT_ERR, "Error File %s length is 0", src);
        return false;
    }
    const auto size = static_cast<size_t>(st.st_size);
    const size_t bound = ZSTD_compressBound(size);
    // One allocation holds the input in its first size bytes and the output after them. bound is
    // zstd's worst case, so the output cannot run out of room.
    basekit::cstr_ptr buf(static_cast<char *>(std::malloc(size + bound)));
    if (!buf) {
        dbglog(LOGGIT_ERR, "oom error");
        return false;
    }
    if (!read_all(in.fd, buf.get(), size))
        return false;
    dbglog(LOGGIT_INFO, "Compress file %s length is %zd", src,
           static_cast<ssize_t>(size));
    size_t clen = ZSTD_compress(buf.get() + size, bound, buf.get(), size, kFileLevel);
    if (ZSTD_isError(clen)) {
        dbglog(LOGGIT_ERR, "ZSTD_compress error: %s", ZSTD_getErrorName(clen));
        return false;
    }
    // The share saved, e.g. 1000 bytes compressed to 250 logs 75.00%.
    dbglog(LOGGIT_INFO, "msg compression %zd bytes to %zd (%.2f%%)", static_cast<ssize_t>(size),
           static_cast<ssize_t>(clen), 100.0 - static_cast<double>(clen) * 100.0 / static_cast<double>(size));
    // close is checked because a write error may show only there. fd is set to -1 after that close
    // even when it fails, so fd_guard does not close it again.
    if (!write_all(out.fd, buf.get() + size, clen) || close(out.fd) != 0) {
        out.fd = -1;
        dbglog(LOGGIT_ERR, "error writing to %s", dst);
        return false;
    }
    out.fd = -1;
    return true;
}
} // namespace

extern "C" {

char *compressFile2(const char *src, const char *dst) {
    if (!src)
        return nullptr;
    // dst is duplicated so that the returned path is always a string the caller frees.
    basekit::cstr_ptr target(dst ? strdup(dst) : asprintf_s("%s.xst", src));
    if (!target)
        return nullptr;
    if (!compress_into(src, target.get())) {
        unlink(target.get());
        return nullptr;
    }
    return target.release(); // the caller frees it
}

int compressFile(const char *path) {
    // The source is removed only after its compressed copy was fully written and closed; on
    // failure it stays and the ".xst" name is removed.
    basekit::cstr_ptr out(compressFile2(path, nullptr));
    if (!out) {
        if (path) {
            basekit::cstr_ptr xst(asprintf_s("%s.xst", path));
            if (xst)
                unlink(xst.get());
        }
        return 0;
    }
    unlink(path);
    return 1;
}

datcmp_ctx *datcmp_init(int flags, int level) {
    if ((flags & (DATCMP_COMPRESS | DATCMP_UNCOMPRESS)) == 0)
        return nullptr;
    // calloc leaves both context pointers NULL; datcmp_free and the NULL checks in datcmp_compress
    // and datcmp_uncompress rely on that.
    auto *ctx = static_cast<datcmp_ctx *>(std::calloc(1, sizeof(datcmp_ctx)));
    if (!ctx) {
        dbglog(LOGGIT_ERR, "malloc failed\n");
        return nullptr;
    }
    if (flags & DATCMP_COMPRESS) {
        ctx->cctx = ZSTD_createCCtx();
        if (!ctx->cctx) {
            dbglog(LOGGIT_ERR, "ZSTD_createCCtx failed\n");
            std::free(ctx);
            return nullptr;
        }
        // Only the top is capped: e.g. 30 becomes 22, and 3 or a negative level passes unchanged.
        ctx->level = level < 22 ? level : 22;
    }
    if (flags & DATCMP_UNCOMPRESS) {
        ctx->dctx = ZSTD_createDCtx();
        if (!ctx->dctx) {
            dbglog(LOGGIT_ERR, "ZSTD_createDCtx failed\n");
            ZSTD_freeCCtx(ctx->cctx);
            std::free(ctx);
            return nullptr;
        }
    }
    // The mutex is initialised only once both contexts exist, so the failure paths above never
    // have to destroy it.
    pthread_mutex_init(&ctx->lock, nullptr);
    return ctx;
}

void datcmp_free(datcmp_ctx *ctx) {
    if (!ctx)
        return;
    pthread_mutex_destroy(&ctx->lock);
    ZSTD_freeCCtx(ctx->cctx);
    ZSTD_freeDCtx(ctx->dctx);
    std::free(ctx);
}

size_t datcmp_compress(datcmp_ctx *ctx, void *dst, size_t cap, const void *src, size_t len) {
    // A context made without DATCMP_COMPRESS has no cctx and gives 0. A cap below
    // ZSTD_compressBound(len) can make zstd fail, which also gives 0.
    if (!ctx || !ctx->cctx || !dst || !src)
        return 0;
    pthread_mutex_lock(&ctx->lock);
    size_t n = ZSTD_compressCCtx(ctx->cctx, dst, cap, src, len, ctx->level);
    pthread_mutex_unlock(&ctx->lock);
    if (ZSTD_isError(n)) {
        dbglog(LOGGIT_ERR, "ZSTD_compressCCtx failed: %s\n", ZSTD_getErrorName(n));
        return 0;
    }
    return n;
}

size_t datcmp_uncompress(datcmp_ctx *ctx, const void *src, size_t len, void **dst) {
    if (!ctx || !ctx->dctx || !src || !dst)
        return 0;
    // The size recorded in the frame header decides the buffer. A frame without a recorded size,
    // an invalid header or empty content allocates nothing, and 0 is returned with *dst NULL.
    unsigned long long size = ZSTD_getFrameContentSize(src, len);
    void *buf = nullptr;
    if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR && size > 0 && size <= SIZE_MAX)
        buf = std::malloc(static_cast<size_t>(size));
    *dst = buf;
    if (!buf) {
        dbglog(LOGGIT_ERR, "malloc failed\n");
        return 0;
    }
    pthread_mutex_lock(&ctx->lock);
    // After a failed decompression *dst still holds the buffer, which the caller frees.
    size_t n = ZSTD_decompressDCtx(ctx->dctx, buf, static_cast<size_t>(size), src, len);
    pthread_mutex_unlock(&ctx->lock);
    if (ZSTD_isError(n)) {
        dbglog(LOGGIT_ERR, "ZSTD_decompressDCtx failed: %s\n", ZSTD_getErrorName(n));
        return 0;
    }
    return n;
}

} // extern "C"
