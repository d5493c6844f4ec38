// imgmend: applies a delta patch to files by driving libpatchread over ordinary files.
//
// It doubles as the test bench of the decoder's in-place and resume machinery: -P cuts a run
// short after N bytes of the new file, -R resumes with the new file as its own reference, -z
// feeds the patch in random pieces, -r appends the memory figures to a CSV report.
#include "imgmend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "ovpatch.h"
#include "patch_header.h"
#include "readback.h"

namespace {

constexpr const char *kVersion = "2.6";
constexpr const char *kDefaultScratch = "/tmp/ovp_scratch.flash";
constexpr size_t kCopyBlock = 16 * 1024;
constexpr size_t kWorkSize = 2048;
constexpr size_t kReadSector = 4096;
// Reads of the old and new files come through one window of this size: the decoder asks for one
// read-sector at a time, mostly in ascending order, and a syscall per sector costs more than the
// copy. Writes are never held back: each one reaches the file before its callback returns.
constexpr size_t kReadWindow = 32 * 1024;
// The read-back check of the new file reads it in pieces of this size.
constexpr size_t kReadbackBlock = 32 * 1024;
// Every block carries a header (its size and list links) that keeps the caller's data at malloc
// alignment. The list lets the run release what an unfinished decode still holds (the XZ decoder
// of a patch that ended early), as the context's memory is released.
struct BlockHeader {
    size_t size;
    BlockHeader *prev;
    BlockHeader *next;
};
constexpr size_t kBlockHeader = (sizeof(BlockHeader) + alignof(max_align_t) - 1) & ~(alignof(max_align_t) - 1);
BlockHeader *g_blocks = nullptr;

int g_verbose = 0;
size_t g_allocated = 0;
size_t g_peak = 0;

__attribute__((format(printf, 2, 3))) void vlog(int level, const char *fmt, ...) {
    if (g_verbose < level)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
}

struct FileSet {
    int ref_fd = -1;
    int new_fd = -1;
    int scr_fd = -1;
    size_t ref_size = 0;
    // the copy of the old file into the new one runs beside the reference check
    std::thread copier;
    bool copied = true;  // read after the copier is joined
    size_t limit = 0;        // -P: no byte of the new file at or beyond it is written
    size_t end_offset = 0;   // end of the last write to the new file
    bool end_set = false;
    uint8_t *scrmem = nullptr;
    size_t scrmem_size = 0;
    // read window over one file: bytes [win_off, win_off + win_len) of win_fd
    uint8_t *win = nullptr;
    int win_fd = -1;
    size_t win_off = 0;
    size_t win_len = 0;
    ReadbackCheck *readback = nullptr;  // told of every write that reached the new file
};

const char *dev_name(int device) { return device == OVP_DEV_REF ? "ref" : device == OVP_DEV_NEW ? "new" : "scr"; }

int fd_of(const FileSet *f, int device) {
    return device == OVP_DEV_REF ? f->ref_fd : device == OVP_DEV_NEW ? f->new_fd : f->scr_fd;
}

// Grows the memory scratch to hold end bytes; false when memory runs out.
bool grow_scratch(FileSet *f, size_t end) {
    if (end <= f->scrmem_size)
        return true;
    auto *p = static_cast<uint8_t *>(ov_malloc(end, "imgmend.cpp(scratch)"));
    if (!p)
        return false;
    std::memcpy(p, f->scrmem, f->scrmem_size);
    ov_free(f->scrmem, "imgmend.cpp(scratch)");
    f->scrmem = p;
    f->scrmem_size = end;
    return true;
}

// Copies what the file holds of [offset, offset + length) into buffer through the read window,
// refilling it from offset when the range is not inside; returns the count the file had.
size_t window_read(FileSet *f, int fd, size_t offset, uint8_t *buffer, size_t length) {
    bool inside = f->win_fd == fd && offset >= f->win_off && offset - f->win_off <= f->win_len &&
                  length <= f->win_len - (offset - f->win_off);
    if (!inside) {
        f->win_fd = fd;
        f->win_off = offset;
        f->win_len = pread_full(fd, f->win, kReadWindow, offset);
    }
    size_t skip = offset - f->win_off;
    size_t got = skip < f->win_len ? std::min(length, f->win_len - skip) : 0;
    std::memcpy(buffer, f->win + skip, got);
    return got;
}

// A write to fd makes the window stale where they overlap.
void window_forget(FileSet *f, int fd, size_t offset, size_t length) {
    if (f->win_fd == fd && offset < f->win_off + f->win_len && f->win_off < offset + length)
        f->win_fd = -1;
}

// The new file is touched only once the copy of the old one has finished.
bool new_file_ready(FileSet *f) {
    if (f->copier.joinable())
        f->copier.join();
    return f->copied;
}

size_t file_read_cb(void *user, int device, size_t offset, uint8_t *buffer, size_t length) {
    auto *f = static_cast<FileSet *>(user);
    if (fd_of(f, device) == f->new_fd && !new_file_ready(f))
        return 0;
    if (device == OVP_DEV_SCRATCH && f->scrmem) {
        vlog(2, "Read scrmem %zu, %zu\n", offset, length);
        if (offset > f->scrmem_size || length > f->scrmem_size - offset)
            return 0;
        std::memcpy(buffer, f->scrmem + offset, length);
        return length;
    }
    vlog(3, "Read %s %zu, %zu\n", dev_name(device), offset, length);
    int fd = fd_of(f, device);
    size_t got = 0;
    if (f->win && device != OVP_DEV_SCRATCH && length <= kReadWindow)
        got = window_read(f, fd, offset, buffer, length);
    else
        got = pread_full(fd, buffer, length, offset);
    if (device == OVP_DEV_NEW && got < length)
        std::memset(buffer + got, 0xDD, length - got);
    return length;
}

size_t file_write_cb(void *user, int device, size_t offset, const uint8_t *data, size_t length) {
    auto *f = static_cast<FileSet *>(user);
    if (fd_of(f, device) == f->new_fd && !new_file_ready(f))
        return 0;
    if (device == OVP_DEV_SCRATCH && f->scrmem) {
        vlog(2, "Write scrmem %zu, %zu\n", offset, length);
        if (offset + length < offset || !grow_scratch(f, offset + length))
            return 0;
        std::memcpy(f->scrmem + offset, data, length);
        return length;
    }
    if (device == OVP_DEV_NEW && f->limit && offset + length >= f->limit) {
        size_t cut = offset < f->limit ? f->limit - offset : 0;
        vlog(1, "Write %s %zu, %zu interrupted at %zu\n", dev_name(device), offset, length, f->limit);
        length = cut;
    } else {
        vlog(2, "Write %s %zu, %zu\n", dev_name(device), offset, length);
    }
    window_forget(f, fd_of(f, device), offset, length);
    size_t put = 0;
    while (put < length) {
        ssize_t n = pwrite(fd_of(f, device), data + put, length - put, (off_t)(offset + put));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        put += (size_t)n;
    }
    if (device == OVP_DEV_NEW && put > 0) {
        f->end_offset = offset + put;
        f->end_set = true;
        if (f->readback)
            f->readback->written(offset, put);
    }
    return put;
}

size_t file_erase_cb(void *user, int device, size_t offset, size_t length) {
    auto *f = static_cast<FileSet *>(user);
    if (fd_of(f, device) == f->new_fd && !new_file_ready(f))
        return 0;
    if (device == OVP_DEV_SCRATCH && f->scrmem) {
        vlog(2, "Erase scrmem %zu, %zu\n", offset, length);
        if (offset + length < offset || !grow_scratch(f, offset + length))
            return 0;
        std::memset(f->scrmem + offset, 0xFF, length);
        return length;
    }
    window_forget(f, fd_of(f, device), offset, length);
    static uint8_t ones[kCopyBlock];
    std::memset(ones, 0xFF, sizeof ones);
    size_t done = 0;
    while (done < length) {
        size_t piece = length - done < kCopyBlock ? length - done : kCopyBlock;
        ssize_t n = pwrite(fd_of(f, device), ones, piece, (off_t)(offset + done));
        if (n <= 0)
            break;
        done += (size_t)n;
        if ((size_t)n < piece)
            break;
    }
    if (device == OVP_DEV_NEW && f->readback)
        f->readback->written(offset, done);
    return done;
}

// "%d.%03dMiBytes" / "%d.%03dKiBytes": the digits after the point count the remaining KiB or bytes.
std::string size_text(size_t v) {
    char buf[48];
    if (v > 20971519)
        std::snprintf(buf, sizeof buf, "%d.%03dMiBytes", (int)(v >> 20), (int)((v >> 10) & 1023));
    else
        std::snprintf(buf, sizeof buf, "%d.%03dKiBytes", (int)(v >> 10), (int)(v & 1023));
    return buf;
}

void usage(const char *prog) {
    std::printf("version: %s\nusage: %s [ options] oldfile newfile patchfile\n", kVersion, prog);
    std::printf("  options:\n"
                "     -v        : verbose output\n"
                "     -i        : size of input buffer (Kbytes)\n"
                "     -I        : perform inplace reconstruction\n"
                "     -P N      : interrupt reconstruction after N bytes\n"
                "     -F <file> : Use <file> as scratch flash buffer\n"
                "     -R        : resume reconstruction after interrupt\n"
                "     -r <file> : write to report file\n"
                "     -L <label>: label for csv report. Typically Original filename.\n"
                "     -V        : version\n"
                "     -h        : this help\n");
}

bool parse_size(const char *text, size_t *out) {
    if (!text || !*text || *text == '-')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno || *end)
        return false;
    *out = (size_t)v;
    return true;
}

struct Options {
    size_t input_size = 4096;
    bool resume = false;
    bool random_pieces = false;
    size_t limit = 0;
    bool limit_given = false;
    const char *report = nullptr;
    const char *label = nullptr;
    const char *scratch = nullptr;
    bool default_scratch = false;
    size_t wrbuf_size = 4194304;
    const char *oldfile = nullptr;
    const char *newfile = nullptr;
    const char *patchfile = nullptr;
};

// 0 to run, else the exit status.
int parse_options(int argc, char **argv, Options *o) {
    const char *prog = argv[0] ? argv[0] : "imgmend";
    const char *base = std::strrchr(prog, '/') ? std::strrchr(prog, '/') + 1 : prog;
    optind = 1;
    int opt;
    while ((opt = getopt(argc, argv, "Vvi:IP:Rr:L:zF:B:h")) != -1) {
        size_t v = 0;
        switch (opt) {
        case 'V':
            std::fprintf(stderr, "%s: Version: %s %s\n", base, kVersion, "");
            return -1;
        case 'v':
            ++g_verbose;
            break;
        case 'i':
            if (!parse_size(optarg, &v) || v == 0 || v > (SIZE_MAX >> 11)) {
                usage(prog);
                return 1;
            }
            o->input_size = v * 1024;
            break;
        case 'I':
            break;
        case 'P':
            if (!parse_size(optarg, &o->limit)) {
                usage(prog);
                return 1;
            }
            o->limit_given = true;
            break;
        case 'R':
            o->resume = true;
            break;
        case 'r':
            o->report = optarg;
            break;
        case 'L':
            o->label = optarg;
            break;
        case 'z':
            o->random_pieces = true;
            break;
        case 'F':
            o->scratch = optarg;
            break;
        case 'B':
            if (!parse_size(optarg, &v) || v == 0 || v > UINT32_MAX) {
                usage(prog);
                return 1;
            }
            o->wrbuf_size = v;
            break;
        default:
            usage(prog);
            return 1;
        }
    }
    if (argc - optind < 3) {
        usage(prog);
        return 1;
    }
    o->oldfile = argv[optind];
    o->newfile = argv[optind + 1];
    o->patchfile = argv[optind + 2];
    if ((o->limit_given || o->resume) && !o->scratch) {
        o->scratch = kDefaultScratch;
        o->default_scratch = true;
    }
    return 0;
}

// The default scratch file lives in a shared directory: never follow a link planted there, and
// accept only a regular file.
int open_scratch(const Options &o) {
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | (o.default_scratch ? O_NOFOLLOW : 0);
    int fd = open(o.scratch, flags, 0660);
    if (fd < 0 || !o.default_scratch)
        return fd;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when two of the open files are one file under different descriptors: the read window
// could not see writes through the other descriptor, so it stays off.
bool files_alias(const FileSet &f) {
    const int fds[3] = {f.ref_fd, f.new_fd, f.scr_fd};
    struct stat st[3];
    for (int i = 0; i < 3; ++i) {
        if (fds[i] >= 0 && fstat(fds[i], &st[i]) != 0)
            return true;
        for (int j = 0; j < i; ++j)
            if (fds[i] >= 0 && fds[j] >= 0 && fds[i] != fds[j] && st[i].st_dev == st[j].st_dev &&
                st[i].st_ino == st[j].st_ino)
                return true;
    }
    return false;
}

void close_fd(int *fd) {
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// The kernel copies without the data passing through this process; file systems that cannot do
// that (or a copy onto the file itself) take the read/write loop.
bool copy_file(int from, int to) {
    for (;;) {
        ssize_t n = copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return lseek(to, 0, SEEK_SET) == 0;
        if (n < 0)
            break;
    }
    static uint8_t block[kCopyBlock];
    for (;;) {
        ssize_t n = read(from, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        for (ssize_t put = 0; put < n;) {
            ssize_t w = write(to, block + put, (size_t)(n - put));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            put += w;
        }
    }
    return lseek(to, 0, SEEK_SET) == 0;
}

// Starts copying the old file into the new one; without a thread the copy is done here.
void start_copy(FileSet *f) {
    try {
        f->copier = std::thread([f] { f->copied = copy_file(f->ref_fd, f->new_fd); });
    } catch (const std::system_error &) {
        f->copied = copy_file(f->ref_fd, f->new_fd);
    }
}

void write_report(const Options &o, const OvpInfo &info, const char *comment, size_t patch_bytes, size_t sector_buf,
                  size_t working) {
    FILE *r = std::fopen(o.report, "a");
    if (!r) {
        std::printf("Error opening %s\n", o.report);
        return;
    }
    struct stat st;
    if (fstat(fileno(r), &st) == 0 && st.st_size == 0)
        std::fprintf(r, "File, MemOpts, Orig Size, Compressed Size, Compression, Input Buff, Sector Buff, "
                        "Working Mem, Total Mem,, Unused Mem\n");
    const char *label = o.label ? o.label : o.newfile;
    if (const char *cut = std::strstr(label, "$$"))
        label = cut + 2;
    size_t total = o.input_size + sector_buf + working;
    double compression = info.size ? 100.0 - (double)patch_bytes * 100.0 / (double)info.size : 0.0;
    long long unused = std::atoll(comment) * 1024 - (long long)total;
    std::fprintf(r, "%s, \"%s\", %zu, %zu, %5.2f, %zu, %zu, %zu, %zu,,%lld\n", label, comment, info.size, patch_bytes,
                 compression, o.input_size, sector_buf, working, total, unused);
    std::fclose(r);
}

void print_error(int status, OvpContext *ctx) {
    std::printf("Error: %d,%s [line:%d]\n", status, ovpStatusName(status), ctx ? ovpDbgGetErrorLine(ctx) : 0);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void *ov_malloc(size_t size, const char *tag) {
    g_allocated += size;
    if (g_allocated > g_peak)
        g_peak = g_allocated;
    void *raw = size <= SIZE_MAX - kBlockHeader ? std::calloc(1, size + kBlockHeader) : nullptr;
    if (!raw) {
        g_allocated -= size;
        vlog(1, "%s: Unable to alloc %zu bytes\n", tag, size);
        return nullptr;
    }
    auto *h = static_cast<BlockHeader *>(raw);
    h->size = size;
    h->prev = nullptr;
    h->next = g_blocks;
    if (g_blocks)
        g_blocks->prev = h;
    g_blocks = h;
    auto *block = static_cast<uint8_t *>(raw) + kBlockHeader;
    vlog(2, "%s: Alloc %zu  total=%zu\n", tag, size, g_allocated);
    vlog(2, "ov_malloc(%zu) = %p - %p\n", size, static_cast<void *>(block), static_cast<void *>(block + size));
    return block;
}

extern "C" __attribute__((visibility("default"))) void ov_free(void *block, const char *tag) {
    if (!block) {
        vlog(1, "%s: Free NULL ?\n", tag);
        return;
    }
    auto *h = reinterpret_cast<BlockHeader *>(static_cast<uint8_t *>(block) - kBlockHeader);
    if (h->prev)
        h->prev->next = h->next;
    else
        g_blocks = h->next;
    if (h->next)
        h->next->prev = h->prev;
    g_allocated -= h->size;
    vlog(4, "%s: Free %zu  total=%zu\n", tag, h->size, g_allocated);
    std::free(h);
}

namespace {
void release_leftovers() {
    while (g_blocks)
        ov_free(reinterpret_cast<uint8_t *>(g_blocks) + kBlockHeader, "imgmend.cpp(leftover)");
}
}  // namespace

int imgmend_main(int argc, char **argv) {
    Options o;
    g_verbose = 0;
    if (int rc = parse_options(argc, argv, &o))
        return rc < 0 ? 0 : rc;
    const int interrupted_exit = o.limit_given && o.limit ? 0 : 1;

    auto *ctx = static_cast<OvpContext *>(ov_malloc(ovpPrepare(), "imgmend.cpp(context)"));
    if (!ctx)
        return 1;
    if (g_verbose)
        ovpDbgSetLevel(g_verbose);

    FileSet fs;
    fs.limit = o.limit;
    int patch_fd = open(o.patchfile, O_RDONLY | O_CLOEXEC);
    bool opened = false;
    if (patch_fd < 0) {
        std::printf("Error opening %s\n", o.patchfile);
    } else if ((fs.new_fd = open(o.newfile, O_RDWR | O_CREAT | O_CLOEXEC, 0660)) < 0) {
        std::printf("Error opening %s for writing\n", o.newfile);
    } else if (!o.resume && (fs.ref_fd = open(o.oldfile, O_RDONLY | O_CLOEXEC)) < 0) {
        std::printf("Error opening %s\n", o.oldfile);
    } else if (o.scratch && (fs.scr_fd = open_scratch(o)) < 0) {
        std::printf("Error opening %s for writing\n", o.scratch);
    } else if (!o.scratch && !(fs.scrmem = static_cast<uint8_t *>(ov_malloc(16384, "imgmend.cpp(scratch)")))) {
        std::printf("Error opening %s for writing\n", "scratch memory");
    } else {
        opened = true;
        if (fs.scrmem)
            fs.scrmem_size = 16384;
        if (o.resume) {
            fs.ref_fd = fs.new_fd;
        } else {
            struct stat st;
            if (fstat(fs.ref_fd, &st) == 0)
                fs.ref_size = (size_t)st.st_size;
        }
        if (!files_alias(fs))
            fs.win = static_cast<uint8_t *>(ov_malloc(kReadWindow, "imgmend.cpp(window)"));
    }

    // The new file is read back and hashed while the decoder writes it; the check after the run
    // then only covers what remains. Without the header's digest here the run ends with the
    // decoder's own check of the whole file.
    ReadbackCheck readback;
    uint8_t *readback_buf = nullptr;
    if (opened) {
        uint8_t member[2 * ovp::kTarBlock];
        ovp::HeaderFacts facts;
        const char *why = "";
        if (pread(patch_fd, member, sizeof member, 0) == (ssize_t)sizeof member &&
            ovp::parse_header(member, &facts, &why) == OVPOK &&
            (readback_buf = static_cast<uint8_t *>(ov_malloc(kReadbackBlock, "imgmend.cpp(readback)")))) {
            int fd = open(o.newfile, O_RDONLY | O_CLOEXEC);
            if (fd >= 0 && readback.start(fd, readback_buf, kReadbackBlock, facts.new_sha))
                fs.readback = &readback;
        }
    }

    uint8_t *work = nullptr, *wrbuf = nullptr, *rdbuf = nullptr, *inbuf = nullptr;
    int status = OVPERR_READ;
    size_t patch_bytes = 0;
    char comment[128] = "";
    if (opened) {
        work = static_cast<uint8_t *>(ov_malloc(kWorkSize, "imgmend.cpp(work)"));
        wrbuf = static_cast<uint8_t *>(ov_malloc(o.wrbuf_size, "imgmend.cpp(wrbuf)"));
        rdbuf = static_cast<uint8_t *>(ov_malloc(kReadSector, "imgmend.cpp(rdbuf)"));
        inbuf = static_cast<uint8_t *>(ov_malloc(o.input_size, "imgmend.cpp(inbuf)"));
        vlog(2, "buffers=%p, %p, %p\n", static_cast<void *>(work), static_cast<void *>(wrbuf), static_cast<void *>(rdbuf));
        if (!work || !wrbuf || !rdbuf || !inbuf) {
            status = OVPERR_MEM;
        } else {
            if (!o.resume)
                start_copy(&fs);
            OvpConfig cfg{file_read_cb, file_write_cb,     file_erase_cb, &fs, (uint32_t)kReadSector,
                          rdbuf,        (uint32_t)o.wrbuf_size, wrbuf,   (uint32_t)o.wrbuf_size};
            status = ovpInit(ctx, &cfg, work, kWorkSize);
            if (status == OVPOK)
                status = OVPOK_MORE;
        }
        std::srand(0);
        size_t kept = 0;
        while (status == OVPOK_MORE || status == OVPOK) {
            size_t got = 0;
            if (status == OVPOK_MORE) {
                size_t skip = 0;
                if (o.random_pieces) {
                    skip = (size_t)std::rand() % (o.input_size / 2);
                    if (skip >= o.input_size - kept)
                        skip = 0;
                }
                ssize_t n;
                do {
                    n = read(patch_fd, inbuf + kept, o.input_size - kept - skip);
                } while (n < 0 && errno == EINTR);
                if (n <= 0) {
                    status = OVPERR_EOF;
                    break;
                }
                got = (size_t)n;
                patch_bytes += got;
            }
            size_t left = 0;
            status = ovpProcess(ctx, inbuf, kept + got, &left);
            kept = left;
            if (status == OVPOK_INFO) {
                OvpInfo info{};
                if (ovpGetInfo(ctx, &info) > OVPOK_MORE && info.comment)
                    std::snprintf(comment, sizeof comment, "%s", info.comment);
                status = OVPOK;
            }
        }
    }

    if (patch_fd >= 0)
        close(patch_fd);
    if (!new_file_ready(&fs)) {  // reported as if the copy had come first
        std::printf("Error opening %s for writing\n", o.newfile);
        opened = false;  // the decoder's error line does not apply
        status = OVPERR_WRITE;
    }
    if (status <= OVPOK_MORE)
        readback.stop();
    if (fs.ref_fd != fs.new_fd)
        close_fd(&fs.ref_fd);
    fs.ref_fd = -1;
    close_fd(&fs.scr_fd);
    if (fs.scrmem) {
        ov_free(fs.scrmem, "imgmend.cpp(scratch)");
        fs.scrmem = nullptr;
    }
    OvpInfo info{};
    if (status > OVPOK_MORE && fs.new_fd >= 0) {
        // The new file started as a copy of the old one, which may be longer than the image.
        ovpGetInfo(ctx, &info);
        vlog(1, "Truncate %zu\n", info.size);
        if (ftruncate(fs.new_fd, (off_t)info.size) != 0)
            std::printf("Error truncating new file: %d\n", errno);
    }
    close_fd(&fs.new_fd);
    fs.win_fd = -1;  // descriptor numbers are reused

    if (status <= OVPOK_MORE) {
        print_error(status, opened ? ctx : nullptr);
    } else {
        vlog(1, "Verify new image SHA\n");
        int match = readback.finish(info.size);
        if (match < 0) {
            fs.new_fd = open(o.newfile, O_RDONLY | O_CLOEXEC);
            match = fs.new_fd >= 0 && ovpCheckNew(ctx);
            close_fd(&fs.new_fd);
        }
        if (!match) {
            std::printf("Error: New image SHA mismatch\n");
            status = OVPERR_IMGSHA;
        } else {
            std::printf("Success\n");
            size_t sector_buf = info.sector_size * info.buf_sectors;
            size_t working = g_peak - o.input_size - sector_buf;
            if (o.report) {
                write_report(o, info, comment, patch_bytes, sector_buf, working);
            } else {
                std::printf("  Reconstructed Size:  %s\n", size_text(info.size).c_str());
                std::printf("  Reference Size:      %s\n", size_text(info.refsize).c_str());
                std::printf("  Memory Usage:\n");
                std::printf("    Input Buffer Size: %s\n", size_text(o.input_size).c_str());
                std::printf("    Sector Buffer:     %s\n", size_text(sector_buf).c_str());
                std::printf("    Working Memory:    %s\n", size_text(working).c_str());
                std::printf("    Total:             %s\n", size_text(g_peak).c_str());
            }
        }
    }
    std::fflush(stdout);

    readback.stop();
    if (readback_buf)
        ov_free(readback_buf, "imgmend.cpp(readback)");
    if (fs.win)
        ov_free(fs.win, "imgmend.cpp(window)");
    if (inbuf)
        ov_free(inbuf, "imgmend.cpp(inbuf)");
    if (rdbuf)
        ov_free(rdbuf, "imgmend.cpp(rdbuf)");
    if (wrbuf)
        ov_free(wrbuf, "imgmend.cpp(wrbuf)");
    if (work)
        ov_free(work, "imgmend.cpp(work)");
    ov_free(ctx, "imgmend.cpp(context)");
    release_leftovers();
    return status <= OVPOK_MORE ? interrupted_exit : 0;
}
