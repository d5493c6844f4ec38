/*
 * Simulates a diagnostic ECU driven by a script. handle() first applies the script's rules, which
 * can add delays and a series of pending answers, keep the ECU silent or put in a negative answer.
 * Otherwise answer() passes the request to a handler chosen by its service byte. The handlers
 * share state across requests: the session, the unlocked security level, the failed-key count, the
 * download window with its block counter, and a running CRC. So order matters: to flash, switch
 * away from session 1, unlock security when the script asks for it, then send RequestDownload,
 * TransferData blocks counted from 1, TransferExit, and the CRC routine. Every request is logged
 * with its answers, and write_files saves the log and the memory image.
 */
#include "ecu.h"

#include "ecusecalgo.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <fstream>

namespace ecusim {

namespace {
// Milliseconds on the monotonic clock, so log times never go backwards when the wall clock
// changes.
uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Every request is logged in full, TransferData blocks of 4 KiB included: no formatting call per byte.
std::string hex(const Bytes &b) {
    // One table lookup per nibble; for example, {0xAB, 0x01} gives "AB01".
    static const char digits[] = "0123456789ABCDEF";
    if (b.empty())
        return "-";
    std::string s(2 * b.size(), '0');
    for (size_t i = 0; i < b.size(); ++i) {
        s[2 * i] = digits[b[i] >> 4];
        s[2 * i + 1] = digits[b[i] & 0x0F];
    }
    return s;
}

bool starts_with(const Bytes &req, const Bytes &prefix) {
    // True when req begins with prefix; an empty prefix matches every request.
    return req.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), req.begin());
}

// Appends the low n bytes of v, most significant first; for example, v = 0x1234 with n = 2 gives
// 0x12 then 0x34.
void put_be(Bytes &out, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads n bytes from position `at` as a big-endian number; callers check the length first.
uint64_t get_be(const Bytes &b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 8) | b[at + i];
    return v;
}
}  // namespace

// CRC-32/ISO-HDLC, a byte at a time from a table: the check the flashing agent's routine requests carry.
uint32_t crc32_update(uint32_t crc, const uint8_t *data, size_t n) {
    // The table is built once, on first use. For each byte, eight shifts apply the reflected
    // polynomial 0xEDB88320. `0u - (c & 1u)` is all ones when the low bit is set and zero
    // otherwise, so the XOR takes place with no branch.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
            t[i] = c;
        }
        return t;
    }();
    // The caller supplies the starting value and gets back the running value, so a CRC can be
    // built up block by block.
    for (size_t i = 0; i < n; ++i)
        crc = (crc >> 8) ^ table[(crc ^ data[i]) & 0xFF];
    return crc;
}

// Memory starts filled with 0xFF, and each rule has a use counter. The body reads the script
// through s_, because `script` has already been moved from.
Ecu::Ecu(Script script) : s_(std::move(script)), memory_(s_.mem_size, 0xFF), rule_uses_(s_.rules.size(), 0),
                          start_ms_(now_ms()) {
    // The script checked that every poke lies inside the memory map.
    for (const auto &[address, data] : s_.pokes)
        std::copy(data.begin(), data.end(), memory_.begin() + (address - s_.mem_base));
}

// Walks the rules in order. Delay rules set the first answer's wait, and a later match overrides
// an earlier one. A Pending rule sets up its series only on its first match. The first Silent or
// negative rule still within its use count ends the walk. For example, delay 100 with a pending
// series of two at gap 50 gives a 0x78 answer after 100 ms, another after 50, and the final answer
// after 50 more. A silent request is still logged, with "(none)".
std::vector<Answer> Ecu::handle(const Bytes &req, bool functional) {
    std::vector<Answer> out;
    int delay = 0, pending = 0, gap = 10;
    bool silent = false, injected = false;
    Bytes final;
    const uint8_t sid = req.empty() ? 0 : req[0];
    for (size_t i = 0; i < s_.rules.size(); ++i) {
        const Rule &r = s_.rules[i];
        if (!starts_with(req, r.prefix))
            continue;
        if (r.kind == Rule::Delay) {
            delay = r.gap_ms;
            continue;
        }
        if (r.kind == Rule::Pending) {
            // The counter goes up on each match, but only the first match starts a series, so a
            // repeated request gets its answer with no pending series.
            if (rule_uses_[i]++ == 0) {  // one series of pending answers per rule
                pending = r.count;
                gap = r.gap_ms;
            }
            continue;
        }
        // A negative count means no limit on uses; otherwise the rule stops matching once it has
        // been used count times.
        if (r.count >= 0 && rule_uses_[i] >= r.count)
            continue;
        ++rule_uses_[i];
        if (r.kind == Rule::Silent) {
            silent = true;
        } else {
            final = negative(sid, r.nrc);
            injected = true;
        }
        break;
    }
    if (!silent) {
        for (int k = 0; k < pending; ++k)
            out.push_back({k == 0 ? delay : gap, negative(sid, 0x78)});
        if (!injected)
            final = answer(req);
        // A positive answer repeats the service byte plus 0x40; for example, 0x22 is answered with
        // 0x62.
        bool positive = !final.empty() && final[0] == static_cast<uint8_t>(sid + 0x40);
        // suppressPosRspMsgIndicationBit
        bool suppress = positive && req.size() >= 2 && (req[1] & 0x80) &&
                        (sid == 0x10 || sid == 0x11 || sid == 0x3E || sid == 0x31 || sid == 0x19);
        // A functional request that the ECU cannot serve stays unanswered.
        bool quiet = functional && final.size() == 3 && final[0] == 0x7F &&
                     (final[2] == 0x11 || final[2] == 0x12 || final[2] == 0x31);
        // An empty final answer, as for an empty request, adds nothing, but any pending answers
        // already added are still sent.
        if (!final.empty() && !suppress && !quiet)
            out.push_back({pending ? gap : delay, final});
    }
    // Log line format: milliseconds since construction, the request in hex, "->", then each answer
    // separated by " | ".
    std::string line = std::to_string(now_ms() - start_ms_) + " " + hex(req) + " ->";
    if (out.empty())
        line += " (none)";
    for (size_t i = 0; i < out.size(); ++i)
        line += (i ? " | " : " ") + hex(out[i].data);
    log_.push_back(line);
    return out;
}

// Picks the handler by service byte. Reset and tester present are handled inline, and any service
// not listed gets negative answer 0x11.
Bytes Ecu::answer(const Bytes &req) {
    if (req.empty())
        return {};
    switch (req[0]) {
    case 0x10: return session(req);
    case 0x11:
        if (req.size() != 2)
            return negative(0x11, 0x13);
        // The answer repeats the sub-function without its suppress bit.
        return {0x51, static_cast<uint8_t>(req[1] & 0x7F)};
    case 0x14: return clear_dtc(req);
    case 0x19: return read_dtc(req);
    case 0x22: return read_did(req);
    case 0x27: return security(req);
    case 0x31: return routine(req);
    case 0x34: return request_download(req);
    case 0x36: return transfer_data(req);
    case 0x37: return transfer_exit(req);
    case 0x3E:
        // Only sub-function 0 is accepted. A wrong length gives 0x13, and any other sub-function
        // gives 0x12.
        if (req.size() != 2 || (req[1] & 0x7F) != 0)
            return negative(0x3E, req.size() != 2 ? 0x13 : 0x12);
        return {0x7E, 0x00};
    default: return negative(req[0], 0x11);
    }
}

// Accepts sessions 1 to 3. Any session change, even to the same session, drops a security unlock.
// The answer carries p2 and the p2* value as two bytes each.
Bytes Ecu::session(const Bytes &req) {
    if (req.size() != 2)
        return negative(0x10, 0x13);
    uint8_t sub = req[1] & 0x7F;
    if (sub < 1 || sub > 3)
        return negative(0x10, 0x12);
    session_ = sub;
    unlocked_level_ = 0;
    Bytes out{0x50, sub};
    put_be(out, s_.p2_ms, 2);
    put_be(out, s_.p2star_units, 2);
    return out;
}

// The request is the service byte followed by whole two-byte identifiers, so its length must be
// odd and at least 3. One unknown identifier fails the whole request.
Bytes Ecu::read_did(const Bytes &req) {
    if (req.size() < 3 || (req.size() - 1) % 2)
        return negative(0x22, 0x13);
    Bytes out{0x62};
    for (size_t i = 1; i + 1 < req.size(); i += 2) {
        const auto id = static_cast<uint16_t>(get_be(req, i, 2));
        Bytes data;
        if (auto it = s_.dids.find(id); it != s_.dids.end()) {
            data = it->second;
        } else if (auto m = s_.memory_dids.find(id); m != s_.memory_dids.end()) {
            const auto from = memory_.begin() + (m->second.first - s_.mem_base);
            data.assign(from, from + m->second.second);
        } else {
            return negative(0x22, 0x31);
        }
        // The whole answer, headers included, may not go over 4095 bytes.
        if (out.size() + 2 + data.size() > 4095)
            return negative(0x22, 0x14);
        put_be(out, id, 2);
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

// Sub-functions 1 and 2 select DTCs whose status shares a bit with the request's mask; 1 returns
// only their count and 2 their records. Sub-function 0x0A returns every DTC, whatever its status.
// Each record is a 3-byte code followed by its status byte.
Bytes Ecu::read_dtc(const Bytes &req) {
    if (req.size() < 2)
        return negative(0x19, 0x13);
    uint8_t sub = req[1] & 0x7F;
    if (sub == 0x01 || sub == 0x02) {
        if (req.size() != 3)
            return negative(0x19, 0x13);
        uint8_t mask = req[2];
        Bytes out{0x59, sub, 0xFF};
        uint16_t count = 0;
        Bytes records;
        for (auto &[code, status] : s_.dtcs) {
            if (!(status & mask))
                continue;
            ++count;
            put_be(records, code, 3);
            records.push_back(status);
        }
        if (sub == 0x01) {
            out.push_back(0x01);
            put_be(out, count, 2);
        } else {
            out.insert(out.end(), records.begin(), records.end());
        }
        return out;
    }
    if (sub == 0x0A) {
        if (req.size() != 2)
            return negative(0x19, 0x13);
        Bytes out{0x59, 0x0A, 0xFF};
        for (auto &[code, status] : s_.dtcs) {
            put_be(out, code, 3);
            out.push_back(status);
        }
        return out;
    }
    return negative(0x19, 0x12);
}

// Takes a 3-byte group. 0xFFFFFF clears every DTC, and any other value removes only the DTC with
// exactly that code. The answer is positive even when nothing matched.
Bytes Ecu::clear_dtc(const Bytes &req) {
    if (req.size() != 4)
        return negative(0x14, 0x13);
    uint32_t group = static_cast<uint32_t>(get_be(req, 1, 3));
    if (group == 0xFFFFFF)
        s_.dtcs.clear();
    else
        std::erase_if(s_.dtcs, [group](const auto &d) { return d.first == group; });
    return {0x54};
}

Bytes Ecu::security(const Bytes &req) {
    if (req.size() < 2)
        return negative(0x27, 0x13);
    uint8_t sub = req[1] & 0x7F;
    // Odd sub-functions ask for a seed and even ones send a key, and the pair (sub + 1) / 2 must
    // equal the script's level. For example, level 2 accepts only 3 and 4. Requests in session 1
    // are refused.
    if (!s_.security || sub == 0 || (sub + 1) / 2 != s_.security_level)
        return negative(0x27, 0x12);
    if (session_ == 1)
        return negative(0x27, 0x7F);
    if (sub & 1) {
        if (req.size() != 2)
            return negative(0x27, 0x13);
        // After three wrong keys no seed is given again; only a correct key resets the count.
        if (failed_keys_ >= 3)
            return negative(0x27, 0x37);
        Bytes out{0x67, sub};
        // When already unlocked, the seed is zero.
        if (unlocked_level_ == s_.security_level) {
            put_be(out, 0, 4);
            return out;
        }
        // A fixed seed from the script, or the next value of a linear congruential sequence.
        seed_ = s_.seed ? *s_.seed : (seed_counter_ = seed_counter_ * 1103515245u + 12345u);
        seed_sub_ = sub;
        put_be(out, seed_, 4);
        return out;
    }
    if (req.size() != 6)
        return negative(0x27, 0x13);
    // The key must follow a seed request from the pair just below it. seed_sub_ is cleared before
    // the key is checked, so every attempt, right or wrong, needs a new seed.
    if (seed_sub_ != sub - 1)
        return negative(0x27, 0x24);
    seed_sub_ = 0;
    uint32_t key = static_cast<uint32_t>(get_be(req, 2, 4));
    if (key != ecusecalgo_key(seed_, s_.security_text.c_str(), s_.security_level)) {
        // The third wrong key in a row gives 0x36 instead of 0x35.
        return negative(0x27, ++failed_keys_ >= 3 ? 0x36 : 0x35);
    }
    failed_keys_ = 0;
    unlocked_level_ = s_.security_level;
    return {0x67, sub};
}

Bytes Ecu::request_download(const Bytes &req) {
    if (req.size() < 3)
        return negative(0x34, 0x13);
    // The format byte gives the size field's length in its high nibble and the address field's
    // length in its low nibble. For example, 0x44 means four bytes each, so the request must be 11
    // bytes long.
    size_t size_len = req[2] >> 4, addr_len = req[2] & 0x0F;
    if (size_len < 1 || size_len > 4 || addr_len < 1 || addr_len > 4 || req.size() != 3 + addr_len + size_len)
        return negative(0x34, 0x13);
    if (s_.security && unlocked_level_ != s_.security_level)
        return negative(0x34, 0x33);
    if (downloading_)
        return negative(0x34, 0x22);
    uint64_t addr = get_be(req, 3, addr_len), size = get_be(req, 3 + addr_len, size_len);
    // The sum is computed in 64 bits, so a large address plus size cannot wrap around and pass the
    // range check.
    if (addr < s_.mem_base || addr + size > static_cast<uint64_t>(s_.mem_base) + s_.mem_size || size == 0)
        return negative(0x34, 0x31);
    downloading_ = true;
    dl_addr_ = static_cast<uint32_t>(addr);
    dl_size_ = static_cast<uint32_t>(size);
    dl_done_ = 0;
    next_bsc_ = 1;
    Bytes out{0x74};
    // The maximum block length is sent in two bytes when it fits, otherwise in four; the high
    // nibble of the format byte gives that length.
    if (s_.max_block <= 0xFFFF) {
        out.push_back(0x20);
        put_be(out, s_.max_block, 2);
    } else {
        out.push_back(0x40);
        put_be(out, s_.max_block, 4);
    }
    return out;
}

// Blocks must arrive in sequence and stay within the download window. The limit in max_block
// counts the whole request, including the service and counter bytes.
Bytes Ecu::transfer_data(const Bytes &req) {
    if (req.size() < 2)
        return negative(0x36, 0x13);
    if (!downloading_)
        return negative(0x36, 0x24);
    if (req[1] != next_bsc_)
        return negative(0x36, 0x73);
    if (req.size() > s_.max_block)
        return negative(0x36, 0x13);
    size_t n = req.size() - 2;
    if (dl_done_ + n > dl_size_)
        return negative(0x36, 0x71);
    std::copy(req.begin() + 2, req.end(), memory_.begin() + (dl_addr_ - s_.mem_base + dl_done_));
    crc_ = crc32_update(crc_, req.data() + 2, n);
    dl_done_ += static_cast<uint32_t>(n);
    // The counter is 8 bits, so after 0xFF it wraps to 0.
    next_bsc_ = static_cast<uint8_t>(next_bsc_ + 1);
    return {0x76, req[1]};
}

// Ends the download whatever number of bytes has arrived; the request's parameters are not read.
Bytes Ecu::transfer_exit(const Bytes &req) {
    if (!downloading_)
        return negative(0x37, 0x24);
    (void)req;
    downloading_ = false;
    return {0x77};
}

// Only sub-function 1 (start) is served. A positive answer echoes the routine identifier and adds
// a status byte of 0.
Bytes Ecu::routine(const Bytes &req) {
    if (req.size() < 4)
        return negative(0x31, 0x13);
    uint8_t sub = req[1] & 0x7F;
    uint16_t rid = static_cast<uint16_t>(get_be(req, 2, 2));
    auto it = s_.routines.find(rid);
    if (it == s_.routines.end())
        return negative(0x31, 0x31);
    if (sub != 1)
        return negative(0x31, 0x12);
    Bytes ok{0x71, sub, req[2], req[3], 0x00};
    switch (it->second) {
    case RoutineKind::Ok: return ok;
    case RoutineKind::Fail: return negative(0x31, 0x72);
    case RoutineKind::Crc:
        // The downloaded data's CRC-32 travels big-endian in bytes 4 to 7; the check starts again after it.
        if (req.size() != 8)
            return negative(0x31, 0x13);
        if (static_cast<uint32_t>(get_be(req, 4, 4)) != crc())
            return negative(0x31, 0x72);
        // The CRC starts again only after a check that succeeds; after a mismatch the running
        // value is kept.
        crc_ = 0xFFFFFFFFu;
        return ok;
    }
    return ok;
}

// An empty path skips that file. The log is written first, with one line per request, then the raw
// memory image. The first failure sets the error text and returns false.
bool Ecu::write_files(const std::string &log_path, const std::string &dump_path, std::string &error) const {
    if (!log_path.empty()) {
        std::ofstream out(log_path, std::ios::trunc);
        for (const auto &l : log_)
            out << l << "\n";
        if (!out) {
            error = "cannot write " + log_path;
            return false;
        }
    }
    if (!dump_path.empty()) {
        std::ofstream out(dump_path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(memory_.data()), static_cast<std::streamsize>(memory_.size()));
        if (!out) {
            error = "cannot write " + dump_path;
            return false;
        }
    }
    return true;
}

}  // namespace ecusim
