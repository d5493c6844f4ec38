// The simulator's own ISO-TP, kept apart from the flashing agent's so that one mistake made twice
// cannot hide: a raw CAN link and a peer that reassembles requests and segments answers.
#ifndef ECUSIM_ISOTP_PEER_H
#define ECUSIM_ISOTP_PEER_H

#include <cstdint>
#include <linux/can.h>
#include <string>
#include <vector>

namespace ecusim {

using Bytes = std::vector<uint8_t>;

class CanLink {
  public:
    ~CanLink();
    // Raw socket on iface receiving the given identifiers (exact, any format). false with error set.
    bool open(const std::string &iface, const std::vector<uint32_t> &ids, bool fd_frames, std::string &error);
    // Writes one frame; fd selects the 72-byte layout. false on failure.
    bool send(uint32_t id, const uint8_t *data, uint8_t len, bool fd);
    // 1 a frame was read (size in bytes: 16 or 72), 0 none before timeout_ms, -1 error.
    int read(canfd_frame &frame, size_t &size, int timeout_ms);
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

struct IsoTpSettings {
    uint32_t rx_id = 0, functional_id = 0, tx_id = 0;  // as configured; >= 0x800 is extended
    bool fd = false;
    uint8_t tx_dl = 8;
    uint8_t bs = 0, stmin = 0, pad = 0xCC;
    int fc_waits = 0, fc_wait_gap_ms = 10;  // WAIT frames before each continue-to-send
    bool fc_overflow = false;               // OVERFLOW for every first frame
};

class IsoTpPeer {
  public:
    IsoTpPeer(CanLink &link, const IsoTpSettings &s) : link_(link), s_(s) {}
    // Feeds one received frame. true when it completed a message (msg, functional set); problem is
    // set when the frame was refused.
    bool feed(const canfd_frame &frame, size_t size, Bytes &msg, bool &functional, std::string &problem);
    // Sends one message, waiting for the tester's flow control. false with problem set.
    bool send(const Bytes &msg, std::string &problem);

  private:
    bool send_padded(const uint8_t *data, size_t used, uint8_t dl);
    void send_flow_control();
    void send_flow_status(uint8_t status);
    bool await_flow_control(uint8_t &bs, uint8_t &stmin, std::string &problem);

    CanLink &link_;
    IsoTpSettings s_;
    Bytes rx_;
    size_t rx_total_ = 0;
    uint8_t rx_sn_ = 0;
    unsigned rx_block_ = 0;
    bool rx_active_ = false;
};

// The smallest CAN FD data length that holds n bytes (8 for n <= 8).
uint8_t can_dl_for(size_t n);
uint32_t wire_id(uint32_t configured);

}  // namespace ecusim

#endif
