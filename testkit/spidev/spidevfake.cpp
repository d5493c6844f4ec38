// A fake spidev device for tests, loaded with LD_PRELOAD: opening the path named by SPIDEV_FAKE_PATH
// gives a descriptor on which the spidev ioctls act on an emulated controller.
//   - mode (8- and 32-bit), bits per word (1..32; 0 means 8) and maximum speed are kept and read back;
//   - a speed is rounded down to what the controller's clock (SPIDEV_FAKE_CLOCK Hz, default
//     50 MHz) divided by a whole number gives, and capped at that clock;
//   - SPI_IOC_MESSAGE(n) echoes each transmit buffer into its receive buffer when the loop bit is
//     set (0xff otherwise, an idle MISO line) and returns the bytes moved; a zero-length transfer is
//     refused with EINVAL.
// Every other path and descriptor goes to the C library untouched.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

template <class F> F next_fn(const char *name) { return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); }

std::atomic<int> fake_fd{-1};
uint32_t mode = 0;
uint8_t bits = 8;
uint32_t speed = 500000;

uint32_t clock_hz() {
    const char *c = getenv("SPIDEV_FAKE_CLOCK");
    long v = c ? strtol(c, nullptr, 10) : 0;
    return v > 0 ? static_cast<uint32_t>(v) : 50000000u;
}

bool is_fake_path(const char *path) {
    const char *want = getenv("SPIDEV_FAKE_PATH");
    return path && want && *want && strcmp(path, want) == 0;
}

int open_fake() {
    using open_fn = int (*)(const char *, int, ...);
    static open_fn real_open = next_fn<open_fn>("open");
    int fd = real_open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0) fake_fd.store(fd);
    return fd;
}

int fail(int e) {
    errno = e;
    return -1;
}

int spi_ioctl(unsigned long req, void *arg) {
    if (arg == nullptr) return fail(EFAULT);
    switch (req) {
    case SPI_IOC_WR_MODE: mode = (mode & ~0xffu) | *static_cast<uint8_t *>(arg); return 0;
    case SPI_IOC_RD_MODE: *static_cast<uint8_t *>(arg) = static_cast<uint8_t>(mode); return 0;
    case SPI_IOC_WR_MODE32: mode = *static_cast<uint32_t *>(arg); return 0;
    case SPI_IOC_RD_MODE32: *static_cast<uint32_t *>(arg) = mode; return 0;
    case SPI_IOC_WR_LSB_FIRST: return 0;
    case SPI_IOC_WR_BITS_PER_WORD: {
        uint8_t b = *static_cast<uint8_t *>(arg);
        if (b > 32) return fail(EINVAL);
        bits = b ? b : 8;
        return 0;
    }
    case SPI_IOC_RD_BITS_PER_WORD: *static_cast<uint8_t *>(arg) = bits; return 0;
    case SPI_IOC_WR_MAX_SPEED_HZ: {
        uint32_t want = *static_cast<uint32_t *>(arg);
        if (want == 0) return fail(EINVAL);
        uint32_t clk = clock_hz();
        uint32_t div = (clk + want - 1) / want;
        speed = clk / (div ? div : 1);
        return 0;
    }
    case SPI_IOC_RD_MAX_SPEED_HZ: *static_cast<uint32_t *>(arg) = speed; return 0;
    default: break;
    }
    if (_IOC_TYPE(req) == SPI_IOC_MAGIC && _IOC_NR(req) == 0 && _IOC_DIR(req) == _IOC_WRITE) {
        size_t size = _IOC_SIZE(req);
        if (size == 0 || size % sizeof(spi_ioc_transfer) != 0) return fail(EINVAL);
        auto *tr = static_cast<spi_ioc_transfer *>(arg);
        size_t n = size / sizeof(spi_ioc_transfer);
        int total = 0;
        for (size_t i = 0; i < n; ++i)
            if (tr[i].len == 0) return fail(EINVAL);
        for (size_t i = 0; i < n; ++i) {
            auto *tx = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(tr[i].tx_buf));
            auto *rx = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(tr[i].rx_buf));
            if (rx) {
                if ((mode & SPI_LOOP) && tx) memcpy(rx, tx, tr[i].len);
                else memset(rx, 0xff, tr[i].len);
            }
            total += static_cast<int>(tr[i].len);
        }
        return total;
    }
    return fail(ENOTTY);
}

int open_common(const char *name, const char *path, int flags, va_list ap) {
    mode_t m = 0;
    if (flags & (O_CREAT | O_TMPFILE)) m = static_cast<mode_t>(va_arg(ap, int));
    if (is_fake_path(path)) return open_fake();
    using open_fn = int (*)(const char *, int, ...);
    return next_fn<open_fn>(name)(path, flags, m);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int r = open_common("open", path, flags, ap);
    va_end(ap);
    return r;
}

__attribute__((visibility("default"))) int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int r = open_common("open64", path, flags, ap);
    va_end(ap);
    return r;
}

__attribute__((visibility("default"))) int __open_2(const char *path, int flags) {
    if (is_fake_path(path)) return open_fake();
    return next_fn<int (*)(const char *, int)>("__open_2")(path, flags);
}

__attribute__((visibility("default"))) int __open64_2(const char *path, int flags) {
    if (is_fake_path(path)) return open_fake();
    return next_fn<int (*)(const char *, int)>("__open64_2")(path, flags);
}

__attribute__((visibility("default"))) int close(int fd) {
    int expected = fd;
    fake_fd.compare_exchange_strong(expected, -1);
    return next_fn<int (*)(int)>("close")(fd);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long req, ...) {
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (fd >= 0 && fd == fake_fd.load()) return spi_ioctl(req, arg);
    return next_fn<int (*)(int, unsigned long, void *)>("ioctl")(fd, req, arg);
}

}  // extern "C"
