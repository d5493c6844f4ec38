// The simulated ECU's UDS server: answers one request at a time from its script's data, keeps its
// session, security, download and memory state, and logs every request with its answers.
#ifndef ECUSIM_ECU_H
#define ECUSIM_ECU_H

#include "script.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ecusim {

struct Answer {
    int delay_ms = 0;  // pause before this answer
    Bytes data;
};

class Ecu {
  public:
    explicit Ecu(Script script);
    // The answers to one request, in order (none for a suppressed or silenced answer).
    std::vector<Answer> handle(const Bytes &request, bool functional = false);
    const Bytes &memory() const { return memory_; }
    uint32_t crc() const { return ~crc_; }
    // The request log, one line per request: "<ms> <request hex> -> <answers hex | ...>".
    const std::vector<std::string> &log() const { return log_; }
    const Script &script() const { return s_; }
    // Writes the request log and the memory dump: false with error set.
    bool write_files(const std::string &log_path, const std::string &dump_path, std::string &error) const;

  private:
    Bytes answer(const Bytes &req);
    Bytes negative(uint8_t sid, uint8_t nrc) const { return {0x7F, sid, nrc}; }
    Bytes session(const Bytes &req);
    Bytes read_did(const Bytes &req);
    Bytes read_dtc(const Bytes &req);
    Bytes clear_dtc(const Bytes &req);
    Bytes security(const Bytes &req);
    Bytes request_download(const Bytes &req);
    Bytes transfer_data(const Bytes &req);
    Bytes transfer_exit(const Bytes &req);
    Bytes routine(const Bytes &req);

    Script s_;
    uint8_t session_ = 1;
    uint8_t unlocked_level_ = 0;
    uint32_t seed_ = 0;
    uint8_t seed_sub_ = 0;
    uint32_t seed_counter_ = 0x1234ABCD;
    int failed_keys_ = 0;
    bool downloading_ = false;
    uint32_t dl_addr_ = 0, dl_size_ = 0, dl_done_ = 0;
    uint8_t next_bsc_ = 1;
    uint32_t crc_ = 0xFFFFFFFFu;
    Bytes memory_;
    std::vector<int> rule_uses_;
    std::vector<std::string> log_;
    uint64_t start_ms_;
};

uint32_t crc32_update(uint32_t crc, const uint8_t *data, size_t n);

}  // namespace ecusim

#endif
