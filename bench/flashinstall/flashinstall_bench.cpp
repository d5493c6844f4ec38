// Flashes a 1 MiB image into ecusim through libflashecu's install routine on the hub timed as a bus,
// and sets the wall time beside the bus-model time of the same frames, taken from the hub's trace
// of the same run, and beside the limit: that time plus the waits the install flow prescribes.
// Run under can-netns with CANHUB_BITRATE set (bench/flashinstall/run does).
// Usage: flashinstall_bench ECUSIM ECUSECALGO_DIR [--fd]
#include <sys/resource.h>
#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "canharness.h"
#include "flashecu_internal.h"
#include "sequence.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the whole file in binary mode; a file that cannot be opened gives an empty string.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates or truncates the archive. zip_source_buffer is given the strings' data without taking
// ownership, so the data must stay valid until zip_close, which reads it. The finished file is
// chmodded to 0600.
bool make_zip(const std::string &path, const std::vector<std::pair<std::string, std::string>> &files) {
    int err = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za)
        return false;
    for (const auto &[name, data] : files) {
        zip_source_t *src = zip_source_buffer(za, data.data(), data.size(), 0);
        if (!src || zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE) < 0)
            return false;
    }
    bool ok = zip_close(za) == 0;
    chmod(path.c_str(), 0600);
    return ok;
}

// One Intel HEX record: the count, the 16-bit address, the type, the data bytes and a checksum
// equal to the two's complement of the byte sum. For the end record (count 0, address 0, type 1)
// the sum is 1, giving FF, as in ":00000001FF".
std::string hex_record(uint8_t type, uint16_t addr, const uint8_t *d, size_t n) {
    char buf[600];
    unsigned sum = static_cast<unsigned>(n) + (addr >> 8) + (addr & 0xFF) + type;
    int k = snprintf(buf, sizeof buf, ":%02X%04X%02X", static_cast<unsigned>(n), addr, type);
    for (size_t i = 0; i < n; ++i) {
        k += snprintf(buf + k, sizeof buf - static_cast<size_t>(k), "%02X", d[i]);
        sum += d[i];
    }
    snprintf(buf + k, sizeof buf - static_cast<size_t>(k), "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return buf;
}

// Writes data records of 32 bytes each. Whenever the upper 16 address bits change, a type-4 record
// goes first; upper starts at 0xFFFFFFFF, so the first record always gets one. At base 0x08000000,
// 1 MiB gives 16 type-4 records (0x0800 to 0x080F) and 32768 data records.
std::string intel_hex(uint32_t base, const Bytes &data) {
    std::string out;
    uint32_t upper = 0xFFFFFFFF;
    for (size_t off = 0; off < data.size(); off += 32) {
        uint32_t a = base + static_cast<uint32_t>(off);
        if ((a >> 16) != upper) {
            upper = a >> 16;
            uint8_t u[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
            out += hex_record(4, 0, u, 2);
        }
        out += hex_record(0, static_cast<uint16_t>(a), data.data() + off, std::min<size_t>(32, data.size() - off));
    }
    return out + ":00000001FF\n";
}

// One entry of the sequence configuration, as number, request and fixed programming fields.
std::string step(int n, const std::string &request) {
    return "Flash_Seq_Num = " + std::to_string(n) + "\nSeq_Request_Data = " + request +
           "\nSeq_Prog_Type = PROGRAMMING\nSeq_Response_Check_Required = yes\n";
}

// Wire bits of one frame as the hub's bus model counts them (no bit rate switch: all nominal).
uint64_t frame_bits(const canharness::TraceFrame &f) {
    // Bit 31 of the id marks an extended frame. A classic frame has 34 or 54 header bits plus 8
    // per data byte, then one stuff bit per 4 bits after the first, plus a 13-bit tail. A standard
    // 8-byte frame: 34 + 64 = 98, plus 97 / 4 = 24 stuff bits, plus 13, gives 135.
    const bool ext = f.id & 0x80000000u;
    constexpr uint64_t kTail = 13;
    if (!f.fd) {
        uint64_t stuffed = (ext ? 54 : 34) + 8 * std::min<uint64_t>(f.len, 8);
        return stuffed + (stuffed - 1) / 4 + kTail;
    }
    // An FD length is rounded up to the next allowed size. The payload counts 5 + 8n bits, and the
    // CRC field is 4 + 17 bits up to 16 bytes, or 4 + 21 beyond. A standard 64-byte frame: 21 + 13
    // + 646 + 32 = 712.
    static const uint8_t sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
    uint64_t n = 64;
    for (uint8_t sz : sizes)
        if (sz >= f.len) {
            n = sz;
            break;
        }
    uint64_t arb = ext ? 36 : 17, payload = 5 + 8 * n, crc = 4 + (n <= 16 ? 17 : 21);
    return arb + arb / 4 + kTail + payload + payload / 4 + crc + (crc + 3) / 4;
}

// The waits the install flow prescribes, counted and timed around the real calls: the drain before
// every step (each ends after 100 ms without input) and the pauses (500 ms after DiagnosticSessionControl).
constexpr double kDrainS = 0.100;
// The runner's I/O callbacks write these counters and main reads them; being atomic, they can be
// used from any thread.
std::atomic<unsigned> g_drains{0};
std::atomic<uint64_t> g_pause_ms{0};
std::atomic<uint64_t> g_wait_us{0};  // what the drains and pauses took
// Zero until the first drain; the compare-exchange from zero keeps only the first start time.
std::atomic<uint64_t> g_first_drain_us{0};  // when the runner's first drain began

uint64_t now_us() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}
// Records when the first drain started, times the real flush, adds its duration to the waits and
// counts the drain.
void counted_flush(ecu_config *ecu) {
    const uint64_t t = now_us();
    uint64_t none = 0;
    g_first_drain_us.compare_exchange_strong(none, t);
    real_seq_io.flush(ecu);
    g_wait_us += now_us() - t;
    ++g_drains;
}
// Adds the real elapsed time to g_wait_us and the requested milliseconds to g_pause_ms, so what
// was prescribed and what was taken can be compared.
void counted_pause(unsigned ms) {
    const uint64_t t = now_us();
    real_seq_io.pause_ms(ms);
    g_wait_us += now_us() - t;
    g_pause_ms += ms;
}
// Real open, close, send and receive, with the counting pause and flush in their places.
const seq_io kCountedIo = {real_seq_io.open, real_seq_io.close, real_seq_io.send, real_seq_io.recv, counted_pause,
                           counted_flush};

// User plus system CPU time of the process, in seconds.
double cpu_s() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: flashinstall_bench ECUSIM ECUSECALGO_DIR [--fd]\n");
        return 2;
    }
    const bool fd = argc > 3 && strcmp(argv[3], "--fd") == 0;
    const char *rate_env = getenv("CANHUB_BITRATE");
    // Without CANHUB_BITRATE the rate is 0, and every bus-model time below comes out as 0.
    const double rate = rate_env && *rate_env ? atof(rate_env) : 0;
    const std::string dir = canharness::test_dir();
    // A fixed linear congruential generator fills the 1 MiB image with the same bytes on every
    // run; these are what memory.bin is compared against.
    const size_t kImage = 1u << 20;
    Bytes image(kImage);
    uint32_t x = 12345;
    for (auto &b : image) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }

    // The simulated ECU's script: ids 7E0/7E8, FD when --fd is given, and a 2 MiB memory region at
    // 08000000 that holds the image.
    std::ofstream(dir + "/ecu.script") << "ids 7E0 7E8\n" << (fd ? "fd on\n" : "")
                                       << "did F189 ascii \"1.0\"\nsecurity 1 \"SIG\"\nmemory 08000000 200000\n"
                                          "maxblock 4095\nroutine 0202 crc\n";
    // The run stops if ecusim does not create its ready file within 10 s.
    canharness::Child sim({argv[1], "--script", dir + "/ecu.script", "--dir", dir, "--ready", dir + "/ecu.ready"},
                          dir + "/ecusim.out");
    if (!canharness::Child::wait_for_file(dir + "/ecu.ready", std::chrono::seconds(10))) {
        fprintf(stderr, "ecusim did not start\n");
        return 1;
    }
    std::ofstream(dir + "/config.xml")
        << "<ecus><config><mode>" << (fd ? "CANFD" : "CAN") << "</mode><name>ecu1</name><ReqID>7E0</ReqID>"
        << "<RespID>7E8</RespID><candev>can0</candev>" << (fd ? "<txdl>64</txdl>" : "")
        << "<VERSION-LENGTH>4</VERSION-LENGTH><GET-VERSION><UDS><SEQ>22F189</SEQ></UDS></GET-VERSION></config></ecus>";
    // Eight UDS steps: session control, security access seed and key, RequestDownload,
    // TransferData, RequestTransferExit, routine 0202 with the CRC, and ECU reset.
    std::string seq = step(1, "0x10 02") + step(2, "0x27 01") + step(3, "0x27 02 Key") +
                      step(4, "0x34 00 44 ADDRESS SIZE") + step(5, "0x36") + step(6, "0x37") +
                      step(7, "0x31 01 02 02 CRC") + step(8, "0x11 01");
    std::string n = std::to_string(kImage);
    // install.xml gives both sizes as kImage and names app.hex, an Intel HEX file starting at
    // 08000000.
    std::string xml = "<?xml version=\"1.0\"?>\n<I><SECURITY-ACCESS><FW-SIGNATURE>SIG</FW-SIGNATURE><SECURITY-LEVEL>1"
                      "</SECURITY-LEVEL></SECURITY-ACCESS><FILE><SOURCE-START-ADDRESS>08000000</SOURCE-START-ADDRESS>"
                      "<UNCOMPRESSED-SIZE>" + n + "</UNCOMPRESSED-SIZE><FILENAME>app.hex</FILENAME><COMPRESSED-SIZE>" +
                      n + "</COMPRESSED-SIZE><CHECKSUM>00000000</CHECKSUM><HASH-SIGNATURE>00</HASH-SIGNATURE>"
                      "<ENCRYPT-COMPRESS-METHOD>0</ENCRYPT-COMPRESS-METHOD><DATAFORMAT>INTEL-HEX-FILE</DATAFORMAT>"
                      "</FILE></I>";
    std::string sec = dir + "/sec.zip", pkg = dir + "/pkg.zip";
    // sec.zip is written first, then embedded as libecusecalgo.zip inside pkg.zip.
    if (!make_zip(sec, {{"libecusecalgo.so", slurp(std::string(argv[2]) + "/libecusecalgo.so")}}) ||
        !make_zip(pkg, {{"SeqFileConfiguration", seq}, {"install.xml", xml}, {"app.hex", intel_hex(0x08000000, image)},
                        {"libecusecalgo.zip", slurp(sec)}})) {
        fprintf(stderr, "cannot write the package\n");
        return 1;
    }

    if (const char *lvl = getenv("FLASHINSTALL_LOG_LEVEL"))
        dbg_level = atoi(lvl);
    ua_config cfg{};
    std::string cache = dir + "/cache";
    cfg.cache_dir = cache.c_str();
    uds_agent_handle *h = uds_updateagent_init((dir + "/config.xml").c_str(), &cfg);
    if (!h) {
        fprintf(stderr, "libflashecu did not start\n");
        return 1;
    }
    // Installed after init and before the first routine call, so every drain and pause the runner
    // makes is counted.
    set_seq_io(&kCountedIo);
    // A version read runs before the trace index is taken; its frames lie before `before` and stay
    // out of the analysis.
    ua_request vr{"ecu1", "pkg", nullptr, nullptr, nullptr, 0};
    if (ecu_routines.slot[0](&vr) != 0) {
        fprintf(stderr, "version read failed\n");
        return 1;
    }
    // Index of the first trace frame that belongs to the install.
    const size_t before = canharness::read_trace().size();
    ua_request req{"ecu1", "pkg", const_cast<char *>("2.0"), pkg.c_str(), nullptr, 0};
    const double cpu0 = cpu_s();
    const uint64_t t0_us = now_us();
    const auto t0 = std::chrono::steady_clock::now();
    // The timed install. Its result must be 3 for the run to count as equal below.
    const int rc = ecu_routines.slot[3](&req);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_s() - cpu0;
    // The agent is shut down before the trace is read and ecusim is stopped.
    uds_updateagent_deinit(h);
    std::vector<canharness::TraceFrame> trace = canharness::read_trace();
    sim.stop();
    std::string mem = slurp(dir + "/memory.bin");
    // The flashed memory must hold at least the image, and its first 1 MiB must equal it.
    const bool same = rc == 3 && mem.size() >= kImage && memcmp(mem.data(), image.data(), kImage) == 0;

    // The install's frames; the transfer phase runs from the first TransferData frame to the last answer.
    // The bus is replayed from the write times: a frame starts when written or when the one before it
    // ends, so every idle stretch of the bus belongs to whoever wrote the next frame.
    uint64_t bits_all = 0, bits_tx = 0, frames = 0, transfers = 0;
    // First pass: tx_first is the write time of the first tester single or first frame carrying
    // 0x36; tx_last is that of the last ECU single frame carrying 0x76 after it.
    uint64_t tx_first = 0, tx_last = 0, tx_last_bits = 0;
    double bus_end = -1, first_start = 0, idle_tester = 0, idle_ecu = 0, idle_tester_tx = 0, idle_ecu_tx = 0;
    for (size_t i = before; i < trace.size(); ++i) {
        const auto &f = trace[i];
        if (!f.mark.empty())
            continue;
        const uint64_t b = frame_bits(f);
        bits_all += b;
        ++frames;
        const bool tester = (f.id & 0x1FFFFFFFu) == 0x7E0;
        // The PCI is the high nibble of byte 0: 0 for a single frame, 1 for a first frame. The
        // service byte follows at index 1 or 2, because a first frame carries a 12-bit length.
        const uint8_t pci = f.data.empty() ? 0 : f.data[0] >> 4;
        // A request's service byte: after the single-frame or first-frame PCI.
        size_t sid_at = pci == 1 ? 2 : 1;
        if (pci == 0 && f.data.size() > 1 && f.data[0] == 0)
            sid_at = 2;  // CAN FD single frame with an escape length
        const uint8_t sid = f.data.size() > sid_at ? f.data[sid_at] : 0;
        // Only single and first frames are counted, so each TransferData request counts once,
        // however many consecutive frames it spans.
        if (tester && (pci == 0 || pci == 1) && sid == 0x36) {
            ++transfers;
            if (!tx_first)
                tx_first = f.us;
        }
        if (tx_first) {
            if (!tester && (pci == 0) && sid == 0x76) {
                tx_last = f.us;
                tx_last_bits = b;
            }
        }
    }
    // Second pass: it replays the bus. A frame starts at its write time or when the previous frame
    // ends, whichever is later. A gap before it is idle time credited to its writer. For example,
    // a frame written at 1.000 s after the bus freed at 0.998 s adds 2 ms of idle time.
    for (size_t i = before; i < trace.size(); ++i) {
        const auto &f = trace[i];
        if (!f.mark.empty())
            continue;
        const uint64_t b = frame_bits(f);
        if (f.us >= tx_first && f.us <= tx_last)
            bits_tx += b;
        const bool tester = (f.id & 0x1FFFFFFFu) == 0x7E0;
        const double written = static_cast<double>(f.us) / 1e6;
        const double start = bus_end < 0 ? written : std::max(written, bus_end);
        if (bus_end < 0) {
            first_start = start;
        } else if (written > bus_end) {
            (tester ? idle_tester : idle_ecu) += written - bus_end;
            if (f.us > tx_first && f.us <= tx_last)
                (tester ? idle_tester_tx : idle_ecu_tx) += written - bus_end;
        }
        // With rate 0 a frame takes no bus time, so bus_end follows the write times.
        bus_end = start + (rate > 0 ? static_cast<double>(b) / rate : 0);
    }
    const double model_all = rate > 0 ? static_cast<double>(bits_all) / rate : 0;
    const double model_tx = rate > 0 ? static_cast<double>(bits_tx) / rate : 0;
    // From the first TransferData request to the last answer's write, plus that answer's own wire
    // time.
    const double wall_tx = static_cast<double>(tx_last - tx_first) / 1e6 + (rate > 0 ? tx_last_bits / rate : 0);
    // The install's own drain before the sequence calls the drain directly, not through the runner.
    const unsigned drains = g_drains + 1;
    // For example, 9 drains and 500 ms of pauses give 0.9 + 0.5 = 1.4 s.
    const double prescribed = drains * kDrainS + static_cast<double>(g_pause_ms) / 1e3;
    const double limit = model_all + prescribed;
    // The wall time outside the replayed span from the first frame's start to the last frame's
    // end.
    const double outside = wall - (bus_end - first_start);
    // From the call to the sequence's start, less the install's own drain: extraction, parsing,
    // conversion, CRC and the connection.
    const double prepare = static_cast<double>(g_first_drain_us - t0_us) / 1e6 - kDrainS;
    printf("%-8s result %d, memory %s | install: wall %.2f s, CPU %.2f s, %llu frames, bus model %.2f s (%.1f %%), "
           "prescribed waits %.2f s (%u drains, %.2f s pauses; the runner's took %.3f s more), "
           "limit %.2f s (%.1f %%) | "
           "transfer: %llu TransferData round trips, wall %.2f s, bus model %.2f s (%.1f %%), %.0f B/s | "
           "idle bus: before tester frames %.3f s (transfer %.3f s), before ECU frames %.3f s (transfer %.3f s), "
           "before the first and after the last frame %.3f s (package preparation %.3f s)\n",
           fd ? "CAN FD" : "classic", rc, same ? "equal" : "DIFFERS", wall, cpu, static_cast<unsigned long long>(frames),
           model_all, wall > 0 ? 100 * model_all / wall : 0, prescribed, drains, static_cast<double>(g_pause_ms) / 1e3,
           static_cast<double>(g_wait_us) / 1e6 - (prescribed - kDrainS), limit, wall > 0 ? 100 * limit / wall : 0,
           static_cast<unsigned long long>(transfers), wall_tx, model_tx, wall_tx > 0 ? 100 * model_tx / wall_tx : 0,
           wall_tx > 0 ? kImage / wall_tx : 0, idle_tester, idle_tester_tx, idle_ecu, idle_ecu_tx, outside,
           prepare);
    // One line for the run script's medians.
    printf("summary %s wall %.3f cpu %.3f model %.3f prescribed %.3f limit_pct %.2f model_pct %.2f transfer_pct %.2f "
           "beyond_s %.3f prepare_s %.3f\n",
           fd ? "canfd" : "classic", wall, cpu, model_all, prescribed, wall > 0 ? 100 * limit / wall : 0,
           wall > 0 ? 100 * model_all / wall : 0, wall_tx > 0 ? 100 * model_tx / wall_tx : 0, wall - limit, prepare);
    // Exits with 0 only when the flashed memory matches the image.
    return same ? 0 : 1;
}
