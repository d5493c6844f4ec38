// The bus's wire protocol between clients and the broker: length-prefixed frames over TLS.
//
// Frame: 4-byte big-endian payload length (at most kMaxFrame), then the payload: one type byte and
// the fields of that type. Texts are 16-bit length + bytes, data is 32-bit length + bytes, numbers are
// big-endian. A frame that breaks any of this closes the connection that carried it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm7 {

inline constexpr size_t kMaxFrame = 4u * 1024u * 1024u;

enum class FrameType : uint8_t {
    Send = 1,     // client -> broker: seq u64, destination chain, content type, data
    Ack = 2,      // broker -> client: seq u64, ok u8
    Deliver = 3,  // broker -> client: source chain, identity items, content type, data
    Presence = 4, // broker -> client: connected chain, disconnected chain
    Welcome = 5,  // broker -> client: the client's own chain; registration is complete
};

struct Address {
    int kind = 0;    // 1 special, 2 update agent, 3 group
    int special = 0; // kind 1
    std::string name;
    bool operator==(const Address &) const = default;
};
using Chain = std::vector<Address>;

struct Item {
    std::string oid;
    std::string value; // DER bytes
};
using Items = std::vector<Item>;

// A decoded frame. Only the fields of its type are set.
struct Frame {
    FrameType type{};
    uint64_t seq = 0;
    bool ok = false;
    Chain chain;  // Send: destination; Deliver: source; Presence: connected; Welcome: own
    Chain chain2; // Presence: disconnected
    Items items;
    std::string content_type;
    std::string data;
};

// Builds one frame's bytes (length prefix included).
class FrameWriter {
  public:
    explicit FrameWriter(FrameType type);
    void u8(uint8_t v) { buf_.push_back(v); }
    void u64(uint64_t v);
    void u32(uint32_t v);
    void u16(uint16_t v);
    void text(std::string_view s); // at most 65535 bytes (longer is cut; callers check first)
    void data(const void *p, size_t n);
    void chain(const Chain &c);
    void items(const Items &it);
    // Fills in the length prefix and hands the bytes over. Empty when the frame exceeds kMaxFrame.
    std::string finish();

  private:
    std::string buf_;
};

// Parses one payload (without the length prefix). nullopt on any malformation.
[[nodiscard]] std::optional<Frame> parse_frame(const uint8_t *payload, size_t size);

// Splits a byte stream into payloads. feed() appends received bytes; next() yields the next complete
// payload, or returns false. error() turns true for good once a length prefix exceeds kMaxFrame.
class FrameDecoder {
  public:
    void feed(const void *p, size_t n);
    [[nodiscard]] bool next(std::string &payload);
    [[nodiscard]] bool error() const { return error_; }
    [[nodiscard]] size_t buffered() const { return buf_.size() - off_; }

  private:
    std::string buf_;
    size_t off_ = 0;
    bool error_ = false;
};

// Frames of each type.
std::string make_send(uint64_t seq, const Chain &dest, std::string_view content_type, const void *data,
                      size_t n);
std::string make_ack(uint64_t seq, bool ok);
std::string make_deliver(const Chain &source, const Items &items, std::string_view content_type,
                         std::string_view data);
std::string make_presence(const Chain &connected, const Chain &disconnected);
std::string make_welcome(const Chain &own);

// True when some element of dest equals some element of peer.
bool chain_matches(const Chain &dest, const Chain &peer);

} // namespace qm7
