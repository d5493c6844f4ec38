// The ECU simulator's script: a small line-based text file, one directive per line, '#' comments.
#ifndef ECUSIM_SCRIPT_H
#define ECUSIM_SCRIPT_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ecusim {

using Bytes = std::vector<uint8_t>;

struct Rule {
    enum Kind { Nrc, Pending, Silent, Delay } kind;
    Bytes prefix;       // requests that start with these bytes
    uint8_t nrc = 0;    // Nrc
    int count = -1;     // answers it applies to; -1: all (Pending: number of 0x78 answers)
    int gap_ms = 10;    // Pending: between answers; Delay: before the answer
};

enum class RoutineKind { Ok, Fail, Crc };

struct J1939Frame {
    uint32_t id = 0;
    int period_ms = 0;
    Bytes data;
};

struct Script {
    std::string iface = "can0";
    uint32_t req_id = 0, resp_id = 0, functional_id = 0;
    bool have_ids = false;
    bool fd = false;
    uint8_t tx_dl = 8;
    uint8_t bs = 0, stmin = 0;
    // Flow statuses the ECU answers a tester's first frame and blocks with: fc_waits WAIT frames,
    // fc_wait_gap_ms apart, before each continue-to-send; or OVERFLOW instead of all of them.
    int fc_waits = 0;
    int fc_wait_gap_ms = 10;
    bool fc_overflow = false;
    uint8_t pad = 0xCC;
    uint16_t p2_ms = 50;
    uint16_t p2star_units = 500;  // P2* in 10 ms units, as the session answer carries it
    std::map<uint16_t, Bytes> dids;
    // ReadDataByIdentifier data taken from the memory map (address, size): what a flash wrote there.
    std::map<uint16_t, std::pair<uint32_t, uint32_t>> memory_dids;
    std::vector<std::pair<uint32_t, uint8_t>> dtcs;  // code (24 bits), status
    bool security = false;
    uint8_t security_level = 1;
    std::string security_text;
    std::optional<uint32_t> seed;
    uint32_t mem_base = 0, mem_size = 0;
    uint32_t max_block = 0x402;
    std::vector<std::pair<uint32_t, Bytes>> pokes;  // the memory map's content at start (address, bytes)
    std::map<uint16_t, RoutineKind> routines;
    std::vector<Rule> rules;
    std::vector<J1939Frame> j1939;
    std::string log_path, dump_path;
};

// Parses a script: the script, or nullopt with error set to "NAME:LINE: what is wrong".
std::optional<Script> parse_script(const std::string &text, const std::string &name, std::string &error);
std::optional<Script> load_script(const std::string &path, std::string &error);

}  // namespace ecusim

#endif
