// wireprobe: sets and reads back an spidev device's mode, word size and speed, then runs one
// full-duplex transfer of the bytes given after -X and prints what went out and what came back.
#include <fcntl.h>
#include <getopt.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t max_data = 255;  // the byte count is 8-bit

// Defaults apply when an option is absent. After parse, the read-back ioctls replace mode, bits
// and speed with the values the driver reports.
struct settings {
    const char *device = "/dev/spidev1.0";
    uint8_t mode = 0;
    uint8_t bits = 8;
    uint32_t speed = 500000;
    // In microseconds, passed as the transfer's delay_usecs; parse keeps only the low 16 bits of
    // the value given.
    uint16_t delay = 0;
    std::vector<uint8_t> data;
};

// Replaced by argv[0] in main, so usage shows the name the program was run by.
const char *program = "wireprobe";

void print_usage() {
    printf("Usage: %s [-DsbdlHOLC3] [X] \n", program);
    printf("  -D --device   device to use (default /dev/spidev1.0)\n"
           "  -s --speed    max speed (Hz)\n"
           "  -d --delay    delay (usec)\n"
           "  -b --bpw      bits per word \n"
           "  -l --loop     loopback\n"
           "  -H --cpha     clock phase\n"
           "  -O --cpol     clock polarity\n"
           "  -L --lsb      least significant bit first\n"
           "  -C --cs-high  chip select active high\n"
           "  -3 --3wire    SI/SO signals shared\n"
           "  -X --xdata    hexadecimal data\n"
           "wireprobe -D /dev/spidev1.0 -s 5000000 -b 8 -X 0x11 0x22 0x33 0x44\n");
}

// Exit status 1 after a bad option or too many data bytes.
[[noreturn]] void usage_exit() {
    print_usage();
    fflush(stdout);
    exit(1);
}

// Ends the run after a failed open or ioctl: usage, then perror's message with errno's text, then
// abort.
[[noreturn]] void fatal(settings &s, const char *what) {
    s.data.clear();
    s.data.shrink_to_fit();
    print_usage();
    fflush(stdout);
    perror(what);
    abort();
}

void parse(settings &s, int argc, char **argv) {
    static const struct option opts[] = {
        {"device", 1, nullptr, 'D'}, {"speed", 1, nullptr, 's'}, {"delay", 1, nullptr, 'd'},
        {"bpw", 1, nullptr, 'b'},    {"loop", 0, nullptr, 'l'},  {"cpha", 0, nullptr, 'H'},
        {"cpol", 0, nullptr, 'O'},   {"lsb", 0, nullptr, 'L'},   {"cs-high", 0, nullptr, 'C'},
        {"3wire", 0, nullptr, '3'},  {"no-cs", 0, nullptr, 'N'}, {"ready", 0, nullptr, 'R'},
        {"Xdata", 0, nullptr, 'X'},  {nullptr, 0, nullptr, 0},
    };
    for (;;) {
        // Letters followed by ':' take a value. X takes none because its bytes are collected by
        // hand from optind.
        int c = getopt_long(argc, argv, "D:s:d:b:lHOLC3NRX", opts, nullptr);
        if (c == -1) break;
        switch (c) {
        case 'D': s.device = optarg; break;
        case 's': s.speed = static_cast<uint32_t>(atoi(optarg)); break;
        case 'd': s.delay = static_cast<uint16_t>(atoi(optarg)); break;
        case 'b': s.bits = static_cast<uint8_t>(atoi(optarg)); break;
        // The mode bits accumulate, so -H -O gives CPHA|CPOL, which is SPI mode 3.
        case 'l': s.mode |= SPI_LOOP; break;
        case 'H': s.mode |= SPI_CPHA; break;
        case 'O': s.mode |= SPI_CPOL; break;
        case 'L': s.mode |= SPI_LSB_FIRST; break;
        case 'C': s.mode |= SPI_CS_HIGH; break;
        case '3': s.mode |= SPI_3WIRE; break;
        case 'X':
            // The data bytes are the arguments that follow -X up to the next option; getopt moves
            // them behind the options, so a flag after the data still counts as a flag.
            for (int i = optind; i < argc && argv[i][0] != '-'; ++i) {
                // Checked before each push, so at most 255 bytes are kept and a 256th ends the
                // run.
                if (s.data.size() == max_data) {
                    fprintf(stderr, "at most %zu data bytes\n", max_data);
                    usage_exit();
                }
                // Base 0 accepts "0x11", octal "017" or decimal "17". The cast keeps the low 8
                // bits, so "0x1FF" becomes 0xff.
                s.data.push_back(static_cast<uint8_t>(strtol(argv[i], nullptr, 0)));
            }
            break;
        default: usage_exit();
        }
    }
}

// Lowercase two-digit hex, each byte followed by a space and six to a line, so 8 bytes fill one
// line of 6 and one of 2. No newline is printed at the end, so the RX label follows on the same
// line.
void dump(const char *label, const uint8_t *bytes, size_t n) {
    fputs(label, stdout);
    for (size_t i = 0; i < n; ++i) {
        if (i != 0 && i % 6 == 0) putchar('\n');
        printf("%.2x ", bytes[i]);
    }
}

}  // namespace

int main(int argc, char **argv) {
    // argc may be 0, which leaves the default name in place.
    if (argc > 0 && argv[0]) program = argv[0];
    settings s;
    parse(s, argc, argv);

    int fd = open(s.device, O_RDWR | O_CLOEXEC);
    if (fd < 0) fatal(s, "can't open device");

    // Each setting is written and then read back, so the printed values and the transfer use what
    // the driver accepted.
    if (ioctl(fd, SPI_IOC_WR_MODE, &s.mode) == -1) fatal(s, "can't set spi mode");
    if (ioctl(fd, SPI_IOC_RD_MODE, &s.mode) == -1) fatal(s, "can't get spi mode");
    if (ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &s.bits) == -1) fatal(s, "can't set bits per word");
    if (ioctl(fd, SPI_IOC_RD_BITS_PER_WORD, &s.bits) == -1) fatal(s, "can't get bits per word");
    if (ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &s.speed) == -1) fatal(s, "can't set max speed hz");
    if (ioctl(fd, SPI_IOC_RD_MAX_SPEED_HZ, &s.speed) == -1) fatal(s, "can't get max speed hz");

    printf("spi mode: %d\n", s.mode);
    printf("bits per word: %d\n", s.bits);
    printf("max speed: %d Hz (%d KHz)\n", static_cast<int>(s.speed), static_cast<int>(s.speed / 1000));

    // Full duplex: one byte comes back for each byte sent, so rx matches the data's size.
    std::vector<uint8_t> rx(s.data.size());
    struct spi_ioc_transfer tr;
    memset(&tr, 0, sizeof tr);
    // The transfer struct carries user pointers as 64-bit integers.
    tr.tx_buf = reinterpret_cast<uintptr_t>(s.data.data());
    tr.rx_buf = reinterpret_cast<uintptr_t>(rx.data());
    tr.len = static_cast<uint32_t>(s.data.size());
    tr.speed_hz = s.speed;
    tr.delay_usecs = s.delay;
    tr.bits_per_word = s.bits;
    // Sends the single transfer described by tr; the ioctl returns the number of bytes
    // transferred.
    if (ioctl(fd, SPI_IOC_MESSAGE(1), &tr) < 1) fatal(s, "can't send spi message");

    dump("TX: ", s.data.data(), s.data.size());
    dump("\t RX: ", rx.data(), rx.size());
    putchar('\n');
    close(fd);
    return 0;
}
