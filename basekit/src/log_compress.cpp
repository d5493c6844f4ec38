// Compression of rotated log files: one zstd frame (level 5, content checksum) into "<file>.zst", or
// an entry named after the file in the zip archive "<file>.zip". The source is removed only once its
// compressed copy is complete.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>
#include <zip.h>
#include <zstd.h>

#include "basekit_log.h"
#include "basekit_util.h"
#include "internal.h"

namespace basekit {
namespace {
// The zstd level for rotated log files.
constexpr int kLevel = 5;
using cctx_ptr = std::unique_ptr<ZSTD_CCtx, c_deleter<ZSTD_freeCCtx>>;

// A zstd call may produce no output; n of 0 counts as written.
bool write_out(FILE *out, const void *p, size_t n) { return n == 0 || std::fwrite(p, 1, n, out) == n; }

// The compressed copy must be on the disk before its source goes: a power cut must not leave neither.
bool sync_path(const char *path) {
    // fsync through a new descriptor, because zip_close writes the archive itself and leaves no
    // handle.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// Streams in into out; false on a read, write or compressor error.
bool zstd_stream(ZSTD_CCtx *cctx, FILE *in, FILE *out, std::vector<char> &inbuf, std::vector<char> &outbuf) {
    for (;;) {
        // fread fills the whole buffer except at end of file or on error. A short read without
        // error is the last chunk, and a file that is an exact multiple of the buffer ends with a
        // read of 0 that only closes the frame.
        size_t got = std::fread(inbuf.data(), 1, inbuf.size(), in);
        if (got < inbuf.size() && std::ferror(in))
            return false;
        const bool last = got < inbuf.size();
        const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
        ZSTD_inBuffer input = {inbuf.data(), got, 0};
        // Under ZSTD_e_continue the loop ends once all input is consumed; under ZSTD_e_end it ends
        // only when zstd reports 0 bytes left, meaning the frame is fully flushed.
        for (;;) {
            ZSTD_outBuffer output = {outbuf.data(), outbuf.size(), 0};
            size_t remaining = ZSTD_compressStream2(cctx, &output, &input, mode);
            if (ZSTD_isError(remaining) || !write_out(out, outbuf.data(), output.pos))
                return false;
            if (last ? remaining == 0 : input.pos == input.size)
                break;
        }
        if (last)
            return true;
    }
}
} // namespace

int loggit_zstd_file(const char *path) noexcept {
    cctx_ptr cctx(ZSTD_createCCtx());
    if (!cctx) {
        dbglog(LOGGIT_ERR, "ZSTD_createCCtx failed\n");
        return -1;
    }
    // The checksum flag adds a content checksum that decompression verifies.
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kLevel)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1)))
        return -1;
    std::vector<char> inbuf, outbuf;
    // The function is noexcept, so a bad_alloc from resize must be caught here instead of ending
    // the process.
    try {
        inbuf.resize(ZSTD_CStreamInSize());
        outbuf.resize(ZSTD_CStreamOutSize());
    } catch (const std::bad_alloc &) {
        dbglog(LOGGIT_ERR, "Memory Allocation Failed\n");
        return -1;
    }
    cstr_ptr dst(asprintf_s("%s.zst", path));
    if (!dst) {
        dbglog(LOGGIT_ERR, "Memory Allocation Failed\n");
        return -1;
    }
    file_ptr in(std::fopen(path, "rbe"));
    if (!in) {
        int err = errno;
        dbglog(LOGGIT_ERR, "Unable to open file: %s error(%d)=%s", path, err, strerror(err));
        return -1;
    }
    file_ptr out(std::fopen(dst.get(), "wbe"));
    if (!out) {
        int err = errno;
        dbglog(LOGGIT_ERR, "Unable to open file: %s error(%d)=%s", dst.get(), err, strerror(err));
        return -1;
    }
    // fflush and fsync come before the source is unlinked, so the compressed copy is on disk
    // first.
    bool ok = zstd_stream(cctx.get(), in.get(), out.get(), inbuf, outbuf) && std::fflush(out.get()) == 0 &&
              fsync(fileno(out.get())) == 0;
    // out is closed by hand so that a close error counts; any failure removes the partial .zst and
    // keeps the source.
    ok = (std::fclose(out.release()) == 0) && ok;
    if (!ok) {
        unlink(dst.get());
        return -1;
    }
    unlink(path);
    return 0;
}

int loggit_zip_file(const char *path) noexcept {
    cstr_ptr archive(asprintf_s("%s.zip", path));
    // The entry is the base name, so the archive holds no directory part.
    cstr_ptr entry(f_basename(path));
    if (!archive || !entry)
        return -1;
    dbglog(LOGGIT_ERR, "adding file %s to zip: %s", path, archive.get());
    int err = 0;
    // ZIP_CREATE opens an existing archive or makes a new one; ZIP_FL_OVERWRITE below replaces an
    // entry of the same name.
    zip_t *za = zip_open(archive.get(), ZIP_CREATE, &err);
    if (!za) {
        dbglog(LOGGIT_ERR, "failed to open zip file %s", path);
        return -1;
    }
    zip_source_t *src = zip_source_file(za, path, 0, -1);
    if (!src) {
        dbglog(LOGGIT_ERR, "failed to source file %s : %s", path, zip_strerror(za));
        zip_discard(za);
        return -1;
    }
    if (zip_file_add(za, entry.get(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
        dbglog(LOGGIT_ERR, "error adding file: %s", zip_strerror(za));
        // A source that zip_file_add refused is still the caller's to free.
        zip_source_free(src);
        zip_discard(za);
        return -1;
    }
    if (zip_close(za) != 0) {
        dbglog(LOGGIT_ERR, "error adding file: %s", zip_strerror(za));
        zip_discard(za);
        return -1;
    }
    // When the archive cannot be synced, the source stays.
    if (!sync_path(archive.get()))
        return -1;
    unlink(path);
    return 0;
}

} // namespace basekit
