/* Message-bus client library: the stand-in for the platform's bus client, used by the daemon and
 * every agent. */
#ifndef QM7BUS_H
#define QM7BUS_H

#ifdef __cplusplus
extern "C" {
#endif

#define QM7BUS_API __attribute__((visibility("default")))

/* The library's version text. Static storage; never freed. Thread-safe. */
QM7BUS_API const char *qm7bus_version(void);

#ifdef __cplusplus
}
#endif

#endif
