// An ECU answering the sequence runner through seq_io, without a bus: every request is recorded, and
// a responder decides the answers it gets (none: the wait times out at once).
#ifndef FLASHAGENT_TESTS_FAKE_ECU_H
#define FLASHAGENT_TESTS_FAKE_ECU_H

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sequence.h"

namespace fake_ecu {

using Bytes = std::vector<uint8_t>;
using Responder = std::function<std::vector<Bytes>(const Bytes &req)>;

struct Sent {
    int conn;
    Bytes req;
};

// Installs the fake transport with this responder; the run's connections are numbered from 10.
void install(Responder r);
void uninstall();
const std::vector<Sent> &sent();
// Timeouts the runner waited with, in order.
const std::vector<uint32_t> &waits();
// Connections opened (request identifiers) and pauses made.
const std::vector<uint32_t> &opened();
const std::vector<unsigned> &pauses();
// The answers an ordinary ECU gives: positive for everything, 74 20 04 02 for RequestDownload,
// 76 counter for TransferData.
std::vector<Bytes> positive(const Bytes &req);

}  // namespace fake_ecu

#endif
