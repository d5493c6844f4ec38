// Conversions between the C records of qm7bus.h and the library's C++ values, and the C boundary.
#pragma once

#include <new>
#include <optional>

#include "qm7bus.h"
#include "wire.hpp"

namespace qm7 {

// Reads a C chain; nullopt when an element is not a valid address.
std::optional<Chain> chain_from_c(const bus_address *c);
// A new C chain (malloc, freed by qm7bus_free_address); *out is NULL for an empty chain.
int chain_to_c(const Chain &c, bus_address **out);
// A new C item array (malloc, freed by qm7bus_free_sender_data).
int items_to_c(const Items &items, bus_sender_data **out);
void free_items_c(bus_sender_data *items, size_t count);

// Runs f at the C boundary: no exception leaves it.
template <class F> int c_boundary(F &&f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return QM7BUS_ERR_NO_MEMORY;
    } catch (...) {
        return QM7BUS_ERR_INVALID;
    }
}

// Debug output set with qm7bus_init_ll (may be NULL).
void debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace qm7
