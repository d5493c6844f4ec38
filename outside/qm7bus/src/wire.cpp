/*
 * Encodes and decodes the bus's frames. FrameWriter appends big-endian fields after a four-byte
 * placeholder, and finish() writes the payload length into it; each make_* helper fixes its type's
 * field order. On the receiving side, FrameDecoder cuts a byte stream into payloads by their
 * length prefixes. parse_frame then checks one payload through a bounds-checked Reader, refusing
 * unknown types, bad address kinds, NULs in names and oids, and trailing bytes. chain_matches
 * compares a destination chain with a peer's chain.
 */
#include "wire.hpp"

#include <algorithm>
#include <cstring>

namespace qm7 {

// The four zero bytes hold the place of the length prefix that finish() overwrites, so the type
// byte is the payload's first byte.
FrameWriter::FrameWriter(FrameType type) {
    buf_.reserve(64);
    buf_.append(4, '\0');
    u8(static_cast<uint8_t>(type));
}

void FrameWriter::u64(uint64_t v) {
    // Writes the most significant byte first: 0x0102030405060708 becomes the bytes 01 02 03 04 05
    // 06 07 08.
    for (int i = 7; i >= 0; --i)
        buf_.push_back(static_cast<char>((v >> (i * 8)) & 0xff));
}

void FrameWriter::u32(uint32_t v) {
    for (int i = 3; i >= 0; --i)
        buf_.push_back(static_cast<char>((v >> (i * 8)) & 0xff));
}

void FrameWriter::u16(uint16_t v) {
    buf_.push_back(static_cast<char>(v >> 8));
    buf_.push_back(static_cast<char>(v & 0xff));
}

void FrameWriter::text(std::string_view s) {
    // Cuts longer texts so the 16-bit prefix matches the bytes written: 70000 bytes give the
    // prefix 0xFFFF followed by 65535 bytes.
    size_t n = std::min<size_t>(s.size(), 0xffff);
    u16(static_cast<uint16_t>(n));
    buf_.append(s.data(), n);
}

void FrameWriter::data(const void *p, size_t n) {
    u32(static_cast<uint32_t>(n));
    buf_.append(static_cast<const char *>(p), n);
}

void FrameWriter::chain(const Chain &c) {
    // The count is capped at 65535, and the loop stops after that many addresses, so the count
    // always matches what follows it.
    u16(static_cast<uint16_t>(std::min<size_t>(c.size(), 0xffff)));
    size_t i = 0;
    for (const auto &a : c) {
        if (i++ == 0xffff)
            break;
        u8(static_cast<uint8_t>(a.kind));
        // Kind 1 writes its special code as one byte, and every other kind writes its name. The
        // Reader accepts only kinds 1, 2 and 3.
        if (a.kind == 1)
            u8(static_cast<uint8_t>(a.special));
        else
            text(a.name);
    }
}

void FrameWriter::items(const Items &it) {
    u16(static_cast<uint16_t>(std::min<size_t>(it.size(), 0xffff)));
    size_t i = 0;
    for (const auto &item : it) {
        if (i++ == 0xffff)
            break;
        text(item.oid);
        data(item.value.data(), item.value.size());
    }
}

std::string FrameWriter::finish() {
    // The payload length excludes the prefix itself. An empty Welcome has one type byte and a
    // two-byte count, so n is 3 and the prefix is 00 00 00 03.
    size_t n = buf_.size() - 4;
    // An oversize frame returns an empty string, which make_* callers must treat as failure.
    if (n > kMaxFrame)
        return {};
    for (int i = 0; i < 4; ++i)
        buf_[static_cast<size_t>(i)] = static_cast<char>((n >> ((3 - i) * 8)) & 0xff);
    // The buffer is moved out, so one writer yields one frame.
    return std::move(buf_);
}

namespace {

// Bounds-checked reader over one payload; every getter fails once the payload is exhausted.
class Reader {
  public:
    // Each getter checks the remaining bytes before it advances, so off_ never passes n_ and n_ -
    // off_ cannot wrap.
    Reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
    bool u8(uint8_t &v) {
        if (n_ - off_ < 1)
            return false;
        v = p_[off_++];
        return true;
    }
    bool u16(uint16_t &v) {
        if (n_ - off_ < 2)
            return false;
        // The bytes 0x12 0x34 give 0x1234.
        v = static_cast<uint16_t>((p_[off_] << 8) | p_[off_ + 1]);
        off_ += 2;
        return true;
    }
    bool u32(uint32_t &v) {
        if (n_ - off_ < 4)
            return false;
        v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | p_[off_++];
        return true;
    }
    bool u64(uint64_t &v) {
        if (n_ - off_ < 8)
            return false;
        v = 0;
        for (int i = 0; i < 8; ++i)
            v = (v << 8) | p_[off_++];
        return true;
    }
    bool bytes(size_t len, std::string &out) {
        // A declared length of 300 with 10 bytes left fails before anything is copied.
        if (n_ - off_ < len)
            return false;
        out.assign(reinterpret_cast<const char *>(p_ + off_), len);
        off_ += len;
        return true;
    }
    bool text(std::string &out) {
        uint16_t len;
        return u16(len) && bytes(len, out);
    }
    bool data(std::string &out) {
        uint32_t len;
        return u32(len) && bytes(len, out);
    }
    bool chain(Chain &c) {
        uint16_t count;
        if (!u16(count))
            return false;
        // c is cleared only after the count is read. A failure partway through leaves partial
        // addresses in c, and parse_frame then discards the whole frame.
        c.clear();
        for (uint16_t i = 0; i < count; ++i) {
            Address a;
            uint8_t kind;
            if (!u8(kind))
                return false;
            a.kind = kind;
            if (kind == 1) {
                uint8_t s;
                if (!u8(s))
                    return false;
                a.special = s;
            } else if (kind == 2 || kind == 3) {
                // A name with a NUL would read differently as a C text than it matches here.
                if (!text(a.name) || a.name.empty() || a.name.find('\0') != std::string::npos)
                    return false;
            } else {
                // Any kind other than 1, 2 or 3 rejects the chain, so an address never carries an
                // unknown kind.
                return false;
            }
            c.push_back(std::move(a));
        }
        return true;
    }
    bool items(Items &it) {
        uint16_t count;
        if (!u16(count))
            return false;
        it.clear();
        for (uint16_t i = 0; i < count; ++i) {
            Item item;
            // An oid may be empty but may not contain a NUL, while a value may hold any bytes.
            if (!text(item.oid) || item.oid.find('\0') != std::string::npos || !data(item.value))
                return false;
            it.push_back(std::move(item));
        }
        return true;
    }
    bool at_end() const { return off_ == n_; }

  private:
    const uint8_t *p_;
    size_t n_;
    size_t off_ = 0;
};

} // namespace

std::optional<Frame> parse_frame(const uint8_t *payload, size_t size) {
    Reader r(payload, size);
    Frame f;
    uint8_t type;
    if (!r.u8(type))
        return std::nullopt;
    bool good = false;
    switch (type) {
    case static_cast<uint8_t>(FrameType::Send):
        good = r.u64(f.seq) && r.chain(f.chain) && r.text(f.content_type) && r.data(f.data);
        break;
    case static_cast<uint8_t>(FrameType::Ack): {
        uint8_t ok;
        // The ok byte must be 0 or 1; a value of 2 rejects the frame.
        good = r.u64(f.seq) && r.u8(ok) && ok <= 1;
        f.ok = good && ok == 1;
        break;
    }
    case static_cast<uint8_t>(FrameType::Deliver):
        good = r.chain(f.chain) && r.items(f.items) && r.text(f.content_type) && r.data(f.data);
        break;
    case static_cast<uint8_t>(FrameType::Presence):
        good = r.chain(f.chain) && r.chain(f.chain2);
        break;
    case static_cast<uint8_t>(FrameType::Welcome):
        good = r.chain(f.chain);
        break;
    default:
        return std::nullopt;
    }
    // Bytes left after the type's last field reject the frame, so padding and extra fields are
    // refused.
    if (!good || !r.at_end())
        return std::nullopt;
    // The type is assigned only on success, so a returned frame always has one of the five known
    // types.
    f.type = static_cast<FrameType>(type);
    return f;
}

void FrameDecoder::feed(const void *p, size_t n) {
    // A fully consumed buffer is emptied. Otherwise consumed bytes are dropped only when more than
    // 64 KiB have been consumed and they fill over half the buffer: off_ 70000 of 100000 triggers
    // the erase, while off_ 70000 of 200000 does not.
    if (off_ > 0 && off_ == buf_.size()) {
        buf_.clear();
        off_ = 0;
    } else if (off_ > 65536 && off_ * 2 > buf_.size()) {
        buf_.erase(0, off_);
        off_ = 0;
    }
    buf_.append(static_cast<const char *>(p), n);
}

bool FrameDecoder::next(std::string &payload) {
    // Once error_ is set, nothing more is returned, since the stream can no longer be split.
    if (error_ || buf_.size() - off_ < 4)
        return false;
    const auto *b = reinterpret_cast<const uint8_t *>(buf_.data() + off_);
    size_t len = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
    // A zero length is refused too, because every payload holds at least its type byte.
    if (len > kMaxFrame || len == 0) {
        error_ = true;
        return false;
    }
    // A partial frame stays buffered until feed() supplies the rest.
    if (buf_.size() - off_ - 4 < len)
        return false;
    payload.assign(buf_, off_ + 4, len);
    // The payload is copied out, and off_ moves past both the prefix and the payload.
    off_ += 4 + len;
    return true;
}

std::string make_send(uint64_t seq, const Chain &dest, std::string_view content_type, const void *data,
                      size_t n) {
    FrameWriter w(FrameType::Send);
    w.u64(seq);
    w.chain(dest);
    w.text(content_type);
    w.data(data, n);
    // Returns an empty string when data pushes the payload past kMaxFrame.
    return w.finish();
}

std::string make_ack(uint64_t seq, bool ok) {
    FrameWriter w(FrameType::Ack);
    w.u64(seq);
    w.u8(ok ? 1 : 0);
    return w.finish();
}

std::string make_deliver(const Chain &source, const Items &items, std::string_view content_type,
                         std::string_view data) {
    FrameWriter w(FrameType::Deliver);
    w.chain(source);
    w.items(items);
    w.text(content_type);
    w.data(data.data(), data.size());
    return w.finish();
}

std::string make_presence(const Chain &connected, const Chain &disconnected) {
    FrameWriter w(FrameType::Presence);
    w.chain(connected);
    w.chain(disconnected);
    return w.finish();
}

std::string make_welcome(const Chain &own) {
    FrameWriter w(FrameType::Welcome);
    w.chain(own);
    return w.finish();
}

bool chain_matches(const Chain &dest, const Chain &peer) {
    // Compares every pair of addresses, so the cost is the product of the two sizes. An empty
    // chain on either side never matches, and equality needs kind, special and name all equal.
    for (const auto &d : dest)
        for (const auto &p : peer)
            if (d == p)
                return true;
    return false;
}

} // namespace qm7
