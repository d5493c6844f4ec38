// What the benchmarks' bus clients share: PEM buffers read from a test identity and JSON messages sent
// with their destination, released by the library's delivery callback (or at once when refused).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "qm7bus.h"

namespace bench_bus {

inline std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A PEM buffer for the client record; the benchmark keeps it for the process's life.
inline bus_pem_buffer *pem(const std::string &text) {
    auto *b = new bus_pem_buffer{};
    b->data = strdup(text.c_str());
    b->length = static_cast<uint32_t>(text.size() + 1);
    b->format = QM7BUS_FORMAT_PEM;
    return b;
}

// The delivery callback: frees what send_json allocated.
inline void delivered(qm7bus_client *, bus_message *m, void *, int) {
    std::free(m->data);
    qm7bus_free_address(m->destination, 1);
    delete m;
}

// Sends text to the destination, which the message takes over.
inline void send_json(qm7bus_client &client, const std::string &text, bus_address *to) {
    auto *m = new bus_message{};
    m->content_type = "application/json";
    m->destination = to;
    m->data = strdup(text.c_str());
    m->length = text.size() + 1;
    if (qm7bus_send_message(&client, m, nullptr) != 0)
        delivered(nullptr, m, nullptr, 0);
}

}  // namespace bench_bus
