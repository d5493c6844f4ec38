// The message bus as the core sees it: the bus library's version text for the version banner.
// Implemented by the runtime (runtime/bus_transport.cpp); a program built without the bus (the client
// library) implements it itself.
#ifndef NODEAGENTD_CORE_BUS_PORT_H
#define NODEAGENTD_CORE_BUS_PORT_H

#ifdef __cplusplus
extern "C" {
#endif

// A constant text, never NULL.
const char *bus_library_version(void);

#ifdef __cplusplus
}
#endif

#endif
