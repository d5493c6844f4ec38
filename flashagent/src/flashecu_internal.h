// What the agent frame's modules share, and the pure pieces its tests and fuzz targets call.
#ifndef FLASHAGENT_FLASHECU_INTERNAL_H
#define FLASHAGENT_FLASHECU_INTERNAL_H

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "flashecu.h"

struct atomic_group {
    const char *name;  // owned by the first member's ecu_config
    uint8_t members;
    pthread_cond_t cond;
    pthread_mutex_t lock;
    uint8_t busy;
    atomic_group *next;
};

struct uds_agent_handle {
    ecu_config *ecus;
    ua_handler *handlers;
    atomic_group *groups;
    diag_timer_ctx *timer;
    int ecu_count;
    pthread_t monitor;
    bool monitor_started;
    std::atomic<int> monitor_run;
    int monitor_wake;  // eventfd: written at the stop so that the monitor leaves its wait at once
};

// Holds the published handle while a routine runs (get() is null before the start and after the
// stop); the stop waits until no routine holds it.
class RoutineRef {
  public:
    RoutineRef();
    ~RoutineRef();
    RoutineRef(const RoutineRef &) = delete;
    RoutineRef &operator=(const RoutineRef &) = delete;
    uds_agent_handle *get() const { return h_; }

  private:
    uds_agent_handle *h_;
};

ecu_config *find_ecu(uds_agent_handle *h, const char *name);

// True from the start of uds_updateagent_deinit until the next start. The stop waits for the routines
// in flight, and an ECU may answer response pending for ever: a routine that reads one more 0x78
// gives up when this is set, so that no ECU can keep the agent from stopping.
bool agent_stopping();
// The routine's failure when it gives up for the stop: logged, and the package's custom message.
void fail_for_stop(const char *package);
// Sets the package's custom message (nothing without a package); a refusal is logged.
void set_custom_message(const char *package, const char *text);
// Logs the text at level 0 and sets it as the package's custom message.
void fail_text(const char *package, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Names of agent_state values, for log lines.
extern const char *const agent_state_names[8];

// Flags that the interface monitor changes without the ECU mutex.
inline uint8_t flag_get(const uint8_t &f) { return __atomic_load_n(&f, __ATOMIC_ACQUIRE); }
inline void flag_set(uint8_t &f, uint8_t v) { __atomic_store_n(&f, v, __ATOMIC_RELEASE); }
inline agent_state state_get(const agent_state &s) { return __atomic_load_n(&s, __ATOMIC_ACQUIRE); }

// Closes the NM port of the operation (the settings are then used up) and ends the connection.
void release_connection(ecu_config *ecu, diag_timer_ctx *timer);

// The data records of a positive ReadDataByIdentifier answer (0x62 ...) for the DIDs of request,
// back to back, at most 127 bytes kept. -1 when the answer is longer than 255 bytes.
int parse_did_response(const uint8_t *resp, size_t resp_len, const uint8_t *req, size_t req_len, uint8_t *out,
                       size_t *out_len);
// The version text for the version data: the data itself when it is text, else lowercase hex.
void render_version(char version[128], const uint8_t *data, size_t len, uint8_t version_length);

int read_version_uds(ecu_config *ecu, uint8_t *data, size_t *len);
int read_version_j1939(ecu_config *ecu, uint8_t *data, size_t *len);

// Walks one netlink datagram of link messages and calls on_link for every RTM_NEWLINK and
// RTM_DELLINK that names an interface. Returns the number of link messages, or -1 when a message
// length does not fit ("Invalid message length", the rest is dropped).
using link_event_fn = void (*)(void *arg, const char *ifname, int type, unsigned flags);
int walk_link_messages(const uint8_t *buf, size_t len, link_event_fn on_link, void *arg);
// What the monitor does for one link event.
void handle_link_event(uds_agent_handle *handle, const char *ifname, int type, unsigned flags);
void *interface_monitor(void *handle);

#endif
