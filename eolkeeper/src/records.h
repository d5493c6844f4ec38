// Record files, the trigger FIFO and the event FIFOs under the data directory.
//
// Records live in <data>/misc/records; a name may climb out of it ("../eol.triggering" is
// <data>/misc/eol.triggering). A record holds a text and one NUL byte. Writes go through a temporary
// file, are flushed and renamed, under an exclusive lock on "<record>.lock"; reads take it shared.
//
// Event FIFOs are <data>/misc/ota_events/<name>; each registered kind is served by a detached
// listener thread that calls its callback on that thread for every message whose first character is
// '1'. FIFOs are made with mode 0620 for the configured group (0600 without one) in a directory that
// belongs to the daemon's user or root and only its owner can write (one that others may write is
// narrowed; one of another user is refused with a log line): the daemon's user and that group may
// write them. A FIFO found there that is not the daemon's own with exactly that mode and group is made
// anew, so that a writer that opened it before loses its channel.
#pragma once

#include <string>
#include <sys/types.h>

namespace eolk {

constexpr size_t kRecordMax = 1023;

// 1 when the record exists, else 0.
int record_exists(const std::string &data, const char *name);
// 0 and up to kRecordMax bytes of content (to the first NUL), or -1.
[[nodiscard]] int record_read(const std::string &data, const char *name, std::string &out);
// 0 or -1.
[[nodiscard]] int record_write(const std::string &data, const char *name, const std::string &text);
// 0 (also for a missing record) or -1.
int record_remove(const std::string &data, const char *name);

// Event kinds; the number indexes the FIFO name.
enum BootEvent {
    EVENT_GET_EOL = 0,
    EVENT_SET_EOL = 1,
    EVENT_IGN_ON = 2,
    EVENT_IGN_OFF = 3,
    EVENT_WAKEUP = 4,
    EVENT_POWEROFF = 5,
    EVENT_PKIREADY = 6,
    EVENT_ENGINE_RUNNING = 7,
    EVENT_COUNT
};
const char *event_name(int kind);

// What the get_eol callback fills: the EOL status and the moment of the last triggering.
struct EolStatusRecord {
    int status;
    unsigned char year, month, day, hour, minute;  // year counted from 1900
};

// callback(kind, context, argument): for get_eol a zeroed EolStatusRecord, for pkiready the PKI file
// text (const char *), else nullptr. Runs on the listener's thread.
using event_callback = int (*)(int kind, void *context, void *argument);

// FIFO ownership: group -1 for none (mode 0600), else mode 0620 with that group.
struct FifoAccess {
    gid_t group = static_cast<gid_t>(-1);
};

// Makes the FIFO (anew unless it is our own) and starts its listener. 0, or 1 on failure.
int register_event(const std::string &data, int kind, event_callback cb, void *context, const FifoAccess &access);

// Waits until the byte 0x01 arrives on <data>/misc/ota_events/eolkeeper (other bytes keep it waiting).
// A FIFO there that is not our own (another owner's, another mode or group) is made anew; something
// that is not a FIFO (a file, a symbolic link), or an ota_events directory of another user, is refused
// with a log line and tried again every 2 s: the unit stays untriggered. Returns at once only when
// nothing is at the path and the FIFO cannot be made.
void wait_trigger(const std::string &data, const FifoAccess &access);

// The group named in the boot configuration key event_fifo_group (none when absent or unknown).
FifoAccess fifo_access_from_config(const std::string &config_file);

}  // namespace eolk
