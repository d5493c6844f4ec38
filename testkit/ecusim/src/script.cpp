/*
 * Turns script text into a Script, one line at a time. words splits each line, directive
 * dispatches on the first word and fills in fields, and the helpers that parse numbers, hex bytes
 * and DID data throw Fail with a message. parse_script catches Fail and turns it into a
 * "NAME:LINE: message" error, stopping at the first bad line. Lines take effect in file order:
 * single-valued directives overwrite earlier ones, lists grow, and the memory line must come
 * before the lines that are checked against it. An ids line is required once all lines have been
 * read.
 */
#include "script.h"

#include <cctype>
#include <fstream>
#include <limits>
#include <sstream>

namespace ecusim {

namespace {

// Caught only in parse_script, which adds the script name and line number to what.
struct Fail {
    std::string what;
};

// Splits a line into words; "..." is one word (no escapes); '#' starts a comment outside quotes.
std::vector<std::string> words(const std::string &line) {
    // Quoted words keep their quotes, so that did_value and the security directive can tell quoted
    // text apart. '#' and '"' count only at the start of a word, so ab#c stays one word. A blank
    // line gives no words.
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isspace(static_cast<unsigned char>(line[i])))
            ++i;
        if (i >= line.size() || line[i] == '#')
            break;
        if (line[i] == '"') {
            // The quoted word ends at the next quote; characters right after it start a new word,
            // so "ab"cd gives "ab" and cd.
            size_t end = line.find('"', i + 1);
            if (end == std::string::npos)
                throw Fail{"unterminated quoted text"};
            out.push_back(line.substr(i, end - i + 1));
            i = end + 1;
        } else {
            size_t start = i;
            while (i < line.size() && !isspace(static_cast<unsigned char>(line[i])))
                ++i;
            out.push_back(line.substr(start, i - start));
        }
    }
    return out;
}

// A 0x prefix always switches to hex, whatever the base. For example, "0x10" with base 10 gives
// 16, and "10" with base 16 gives 16. No sign is accepted, "0x" alone is refused, and at most 16
// digits are allowed.
uint64_t number(const std::string &w, int base, uint64_t max, const char *what) {
    std::string t = w;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        t = t.substr(2);
        base = 16;
    }
    if (t.empty() || t.size() > 16)
        throw Fail{std::string("bad ") + what + " '" + w + "'"};
    uint64_t v = 0;
    for (char c : t) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            throw Fail{std::string("bad ") + what + " '" + w + "'"};
        // v * base + d fits in 64 bits exactly when v <= (max - d) / base, so overflow is caught
        // before it happens.
        if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
            throw Fail{std::string(what) + " out of range: '" + w + "'"};
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    if (v > max)
        throw Fail{std::string(what) + " out of range: '" + w + "'"};
    return v;
}

uint32_t hex32(const std::string &w, uint64_t max, const char *what) {
    return static_cast<uint32_t>(number(w, 16, max, what));
}

// Takes pairs of hex digits without a 0x prefix, at most 8192 digits or 4096 bytes; for example,
// "0A1B" gives 0A 1B. A pair such as "0x" fails the digit check.
Bytes hex_bytes(const std::string &w, const char *what) {
    if (w.empty() || w.size() % 2 || w.size() > 8192)
        throw Fail{std::string("bad ") + what + " '" + w + "' (an even number of hex digits)"};
    Bytes out;
    for (size_t i = 0; i < w.size(); i += 2)
        out.push_back(static_cast<uint8_t>(number(w.substr(i, 2), 16, 0xFF, what)));
    return out;
}

void need(const std::vector<std::string> &w, size_t min, size_t max, const char *usage) {
    // The bounds count the directive word itself.
    if (w.size() < min || w.size() > max)
        throw Fail{std::string("usage: ") + usage};
}

// The data of "did ID KIND ..." or "poke ADDRESS KIND ...": w[2] is the kind.
Bytes did_value(const std::vector<std::string> &w) {
    const std::string &kind = w[2];
    const std::string head = w[0] == "poke" ? "poke ADDRESS" : "did ID";
    if (kind == "ascii") {
        need(w, 4, 4, (head + " ascii \"TEXT\"").c_str());
        if (w[3].size() < 2 || w[3].front() != '"')
            throw Fail{w[0] + " text must be quoted"};
        // The bytes between the quotes are used as they are; "" gives an empty value.
        return Bytes(w[3].begin() + 1, w[3].end() - 1);
    }
    if (kind == "hex") {
        need(w, 4, 4, (head + " hex BYTES").c_str());
        return hex_bytes(w[3], (w[0] + " data").c_str());
    }
    if (kind == "fill" || kind == "pattern") {
        need(w, 4, 5, (head + " fill|pattern SIZE [BYTE]").c_str());
        // The size is decimal, from 0 to 4092. fill repeats BYTE (default 0); pattern counts up
        // from it, wrapping at 0xFF, so pattern 4 FE gives FE FF 00 01.
        size_t size = number(w[3], 10, 4092, (w[0] + " size").c_str());
        uint8_t first = w.size() == 5 ? static_cast<uint8_t>(hex32(w[4], 0xFF, "byte")) : 0;
        Bytes out(size, first);
        if (kind == "pattern")
            for (size_t i = 0; i < size; ++i)
                out[i] = static_cast<uint8_t>(first + i);
        return out;
    }
    throw Fail{w[0] == "did" ? "did kind must be ascii, hex, fill, pattern or memory, not '" + kind + "'"
                             : "poke kind must be ascii, hex, fill or pattern, not '" + kind + "'"};
}

// Whether [address, address + size) lies in the script's memory map (set by an earlier "memory" line).
void inside_memory(const Script &s, uint64_t address, uint64_t size, const char *what) {
    // A mem_size of 0 means no memory line has been seen yet.
    if (s.mem_size == 0)
        throw Fail{std::string(what) + " needs a 'memory' line before it"};
    // 64-bit sums keep address + size from wrapping. For example, with base 0x1000 and size 0x100,
    // address 0x10F0 with size 0x20 ends at 0x1110 and is refused.
    if (address < s.mem_base || address + size > static_cast<uint64_t>(s.mem_base) + s.mem_size)
        throw Fail{std::string(what) + " lies outside the memory map"};
}

void directive(Script &s, const std::vector<std::string> &w) {
    const std::string &d = w[0];
    if (d == "iface") {
        need(w, 2, 2, "iface NAME");
        // Linux interface names hold at most 15 characters plus the terminator.
        if (w[1].size() > 15)
            throw Fail{"interface name longer than 15 characters"};
        s.iface = w[1];
    } else if (d == "ids") {
        need(w, 3, 3, "ids REQUEST_ID RESPONSE_ID");
        // Identifiers may use 29 bits; values of 0x800 and above go out as extended frames.
        s.req_id = hex32(w[1], 0x1FFFFFFF, "identifier");
        s.resp_id = hex32(w[2], 0x1FFFFFFF, "identifier");
        if (s.req_id == s.resp_id)
            throw Fail{"request and response identifiers must differ"};
        s.have_ids = true;
    } else if (d == "functional") {
        need(w, 2, 2, "functional ID");
        s.functional_id = hex32(w[1], 0x1FFFFFFF, "identifier");
    } else if (d == "fd") {
        need(w, 2, 3, "fd on|off [TX_DL]");
        if (w[1] != "on" && w[1] != "off")
            throw Fail{"fd takes on or off"};
        s.fd = w[1] == "on";
        // Each fd line first resets tx_dl to 64 for on or 8 for off, and an optional TX_DL then
        // overrides it.
        s.tx_dl = s.fd ? 64 : 8;
        if (w.size() == 3) {
            uint64_t dl = number(w[2], 10, 64, "tx_dl");
            if (dl != 8 && dl != 12 && dl != 16 && dl != 20 && dl != 24 && dl != 32 && dl != 48 && dl != 64)
                throw Fail{"tx_dl must be 8, 12, 16, 20, 24, 32, 48 or 64"};
            s.tx_dl = static_cast<uint8_t>(dl);
        }
    } else if (d == "fc") {
        need(w, 3, 3, "fc BLOCK_SIZE STMIN");
        s.bs = static_cast<uint8_t>(number(w[1], 10, 255, "block size"));
        // STmin is read as hex, so sub-millisecond codes such as F3 are written as they appear on
        // the wire.
        s.stmin = static_cast<uint8_t>(hex32(w[2], 0xFF, "STmin"));
    } else if (d == "fcstatus") {
        need(w, 2, 4, "fcstatus continue|overflow|wait COUNT [GAP_MS]");
        // Each fcstatus line clears both the WAIT count and the overflow flag, so the last line
        // wins; the gap keeps its earlier value when none is given.
        s.fc_waits = 0;
        s.fc_overflow = false;
        if (w[1] == "wait") {
            need(w, 3, 4, "fcstatus wait COUNT [GAP_MS]");
            s.fc_waits = static_cast<int>(number(w[2], 10, 255, "WAIT count"));
            if (w.size() == 4)
                s.fc_wait_gap_ms = static_cast<int>(number(w[3], 10, 60000, "gap"));
        } else if (w[1] == "overflow" || w[1] == "continue") {
            need(w, 2, 2, "fcstatus continue|overflow");
            s.fc_overflow = w[1] == "overflow";
        } else {
            throw Fail{"fcstatus takes continue, overflow or wait, not '" + w[1] + "'"};
        }
    } else if (d == "pad") {
        need(w, 2, 2, "pad BYTE");
        s.pad = static_cast<uint8_t>(hex32(w[1], 0xFF, "padding byte"));
    } else if (d == "timing") {
        need(w, 3, 3, "timing P2_MS P2STAR_MS");
        s.p2_ms = static_cast<uint16_t>(number(w[1], 10, 0xFFFF, "P2"));
        // P2* is stored in 10 ms units; for example, 5000 gives 500. The largest value, 655350,
        // gives 65535.
        uint64_t p2star = number(w[2], 10, 655350, "P2*");
        if (p2star % 10)
            throw Fail{"P2* is sent in 10 ms units: a multiple of 10 is needed"};
        s.p2star_units = static_cast<uint16_t>(p2star / 10);
    } else if (d == "did") {
        need(w, 3, 5, "did ID ascii|hex|fill|pattern|memory ...");
        const auto id = static_cast<uint16_t>(hex32(w[1], 0xFFFF, "data identifier"));
        // An identifier holds either memory-backed or fixed data; each definition removes the
        // other kind, so the last line wins.
        if (w[2] == "memory") {
            need(w, 5, 5, "did ID memory ADDRESS SIZE");
            const uint32_t address = hex32(w[3], 0xFFFFFFFF, "memory address");
            const auto size = static_cast<uint32_t>(number(w[4], 10, 4092, "did size"));
            inside_memory(s, address, size, "did memory");
            s.dids.erase(id);
            s.memory_dids[id] = {address, size};
        } else {
            s.memory_dids.erase(id);
            s.dids[id] = did_value(w);
        }
    } else if (d == "poke") {
        need(w, 3, 5, "poke ADDRESS ascii|hex|fill|pattern ...");
        const uint32_t address = hex32(w[1], 0xFFFFFFFF, "memory address");
        Bytes data = did_value(w);
        // The value is built first, so that its size is known for the memory-map check. Pokes keep
        // their file order.
        inside_memory(s, address, data.size(), "poke");
        s.pokes.emplace_back(address, std::move(data));
    } else if (d == "dtc") {
        need(w, 3, 3, "dtc CODE STATUS");
        s.dtcs.emplace_back(hex32(w[1], 0xFFFFFF, "DTC"), static_cast<uint8_t>(hex32(w[2], 0xFF, "DTC status")));
    } else if (d == "security") {
        need(w, 3, 3, "security LEVEL \"TEXT\"");
        s.security = true;
        s.security_level = static_cast<uint8_t>(number(w[1], 10, 0x3F, "security level"));
        if (s.security_level == 0)
            throw Fail{"security level starts at 1"};
        // Only the first quote is checked here; words already makes sure that a word starting with
        // a quote ends with one.
        if (w[2].size() < 2 || w[2].front() != '"')
            throw Fail{"security text must be quoted"};
        s.security_text = w[2].substr(1, w[2].size() - 2);
    } else if (d == "seed") {
        need(w, 2, 2, "seed HEX32");
        s.seed = hex32(w[1], 0xFFFFFFFF, "seed");
    } else if (d == "memory") {
        need(w, 3, 3, "memory BASE SIZE");
        // poke and did-memory lines are checked against the map in force when they are read, so a
        // later memory line would leave them unchecked.
        if (!s.pokes.empty() || !s.memory_dids.empty())
            throw Fail{"the memory map must come before 'poke' and 'did ID memory' lines"};
        s.mem_base = hex32(w[1], 0xFFFFFFFF, "memory base");
        // Size is limited to 64 MiB, and the region must end by 2^32; for example, base 0xFFFF0000
        // with size 0x20000 is refused.
        s.mem_size = hex32(w[2], 64u << 20, "memory size");
        if (static_cast<uint64_t>(s.mem_base) + s.mem_size > 0x100000000ULL)
            throw Fail{"memory region passes the end of the address space"};
    } else if (d == "maxblock") {
        need(w, 2, 2, "maxblock LENGTH");
        // Any length, also 2 or less (no room for data), so that a tester can be seen refusing it.
        s.max_block = static_cast<uint32_t>(number(w[1], 10, 0xFFFFFFFF, "maxNumberOfBlockLength"));
    } else if (d == "routine") {
        need(w, 3, 3, "routine ID ok|fail|crc");
        RoutineKind k;
        if (w[2] == "ok")
            k = RoutineKind::Ok;
        else if (w[2] == "fail")
            k = RoutineKind::Fail;
        else if (w[2] == "crc")
            k = RoutineKind::Crc;
        else
            throw Fail{"routine kind must be ok, fail or crc, not '" + w[2] + "'"};
        // A later line for the same routine identifier replaces the earlier kind.
        s.routines[static_cast<uint16_t>(hex32(w[1], 0xFFFF, "routine identifier"))] = k;
    } else if (d == "nrc") {
        need(w, 3, 4, "nrc REQUEST_PREFIX NRC [COUNT]");
        Rule r{Rule::Nrc, hex_bytes(w[1], "request prefix")};
        r.nrc = static_cast<uint8_t>(hex32(w[2], 0xFF, "NRC"));
        // Without COUNT, the rule keeps the default of -1, which means it applies to every
        // matching request.
        if (w.size() == 4)
            r.count = static_cast<int>(number(w[3], 10, 1000000, "count"));
        s.rules.push_back(r);
    } else if (d == "pending") {
        need(w, 3, 4, "pending REQUEST_PREFIX COUNT [GAP_MS]");
        Rule r{Rule::Pending, hex_bytes(w[1], "request prefix")};
        // COUNT is required here, from 0 to 1000; the gap stays at 10 ms unless it is given.
        r.count = static_cast<int>(number(w[2], 10, 1000, "count"));
        if (w.size() == 4)
            r.gap_ms = static_cast<int>(number(w[3], 10, 60000, "gap"));
        s.rules.push_back(r);
    } else if (d == "silent") {
        need(w, 2, 3, "silent REQUEST_PREFIX [COUNT]");
        Rule r{Rule::Silent, hex_bytes(w[1], "request prefix")};
        if (w.size() == 3)
            r.count = static_cast<int>(number(w[2], 10, 1000000, "count"));
        s.rules.push_back(r);
    } else if (d == "delay") {
        need(w, 3, 3, "delay REQUEST_PREFIX MS");
        Rule r{Rule::Delay, hex_bytes(w[1], "request prefix")};
        r.gap_ms = static_cast<int>(number(w[2], 10, 60000, "delay"));
        s.rules.push_back(r);
    } else if (d == "j1939") {
        need(w, 4, 4, "j1939 ID PERIOD_MS DATA");
        J1939Frame f;
        f.id = hex32(w[1], 0x1FFFFFFF, "identifier");
        // The period runs from 1 ms to one hour; the data must fit a classic 8-byte frame.
        f.period_ms = static_cast<int>(number(w[2], 10, 3600000, "period"));
        if (f.period_ms == 0)
            throw Fail{"j1939 period must be above 0"};
        f.data = hex_bytes(w[3], "frame data");
        if (f.data.size() > 8)
            throw Fail{"j1939 frame data holds at most 8 bytes"};
        s.j1939.push_back(f);
    } else if (d == "log" || d == "dump") {
        // Relative paths are later resolved against --dir by run.
        need(w, 2, 2, "log|dump FILE");
        (d == "log" ? s.log_path : s.dump_path) = w[1];
    } else {
        throw Fail{"unknown directive '" + d + "'"};
    }
}

}  // namespace

// lineno counts every line, including blank and comment lines, so reported numbers match the file.
std::optional<Script> parse_script(const std::string &text, const std::string &name, std::string &error) {
    Script s;
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        try {
            auto w = words(line);
            if (!w.empty())
                directive(s, w);
        } catch (const Fail &f) {
            error = name + ":" + std::to_string(lineno) + ": " + f.what;
            return std::nullopt;
        }
    }
    if (!s.have_ids) {
        error = name + ": no 'ids REQUEST_ID RESPONSE_ID' line";
        return std::nullopt;
    }
    return s;
}

// The whole file is read first; its path serves as the name in error messages.
std::optional<Script> load_script(const std::string &path, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    return parse_script(text.str(), path, error);
}

}  // namespace ecusim
