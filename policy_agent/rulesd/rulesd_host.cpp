/*
 * Answers policy requests for rulesd. QM7 requests scan the KEY=VALUE file named by the callback
 * argument. CAN_DBC requests open a raw CAN socket on the request's interface, filter it for the
 * request's id and copy the first data bytes of the next frame. The other callbacks print a line
 * and give fixed answers. configure stores the options before the library runs, and read_can_frame
 * reads them later on a runner thread. The handle's can_socket holds an open socket only during
 * one read_can_frame call.
 */
#include "rulesd_host.hpp"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace rulesd {

namespace {

// Written once by configure and only read afterwards.
options settings;

// The value of one line "KEY=VALUE" (leading '=' skipped) when its key is key.
bool line_value(const char *line, size_t length, const char *key, double *value) {
    // For example "==A=3.5" with key "A": both leading '=' are skipped, the key is "A" and the
    // value is 3.5.
    size_t i = 0;
    while (i < length && line[i] == '=')
        ++i;
    // A line with no further '=' is not an entry.
    const char *eq = static_cast<const char *>(memchr(line + i, '=', length - i));
    if (!eq)
        return false;
    size_t key_len = static_cast<size_t>(eq - (line + i));
    if (key_len != strlen(key) || memcmp(line + i, key, key_len) != 0)
        return false;
    // Copied so that strtod gets a terminated string, since the line ends at length rather than at
    // a NUL. The value is not checked: "A=x" stores 0 and still matches.
    std::string text(eq + 1, line + length);
    *value = strtod(text.c_str(), nullptr);
    return true;
}

// Reports the failure, closes the socket if one is open and restores -1. It returns 0, which
// callers hand back as "value not available".
int fail_can(policy_agent_handle *h, const char *ifname, const char *error) {
    printf("%s :%s\n", ifname, error);
    if (h->can_socket >= 0)
        close(h->can_socket);
    h->can_socket = -1;
    return 0;
}

} // namespace

void configure(const options &o) { settings = o; }

bool find_value(const char *text, size_t length, const char *key, double *value) {
    // Lines of up to 255 characters; a longer line is skipped whole (its tail is no line of its own).
    constexpr size_t max_line = 255;
    size_t pos = 0;
    while (pos < length) {
        const char *nl = static_cast<const char *>(memchr(text + pos, '\n', length - pos));
        // A last line without '\n' ends at length.
        size_t end = nl ? static_cast<size_t>(nl - text) : length;
        size_t line_len = end - pos;
        if (line_len <= max_line && line_value(text + pos, line_len, key, value))
            return true;
        // Steps over the newline. After the last line this passes length and ends the loop; the
        // first matching line wins.
        pos = end + 1;
    }
    return false;
}

// Reads the whole file into memory and searches it. The result is false when the file cannot be
// opened or no line names key.
bool read_value_file(const char *path, const char *key, double *value) {
    FILE *f = fopen(path, "r");
    if (!f) {
        printf("Unable to open file %s\n", path);
        return false;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    // A read error ends the search at what was read.
    fclose(f);
    return find_value(text.data(), text.size(), key, value);
}

int read_can_frame(policy_request *r, policy_agent_handle *h, int wait_ms) {
    if (!r->interface) {
        printf("Invalid parameter received\n");
        return 0;
    }
    // With -m, the interface "can0" is opened as "vcan0".
    std::string ifname = std::string(settings.v_prefix ? "v" : "") + r->interface;
    // 15 characters at most, so the name fits IFNAMSIZ with its terminator.
    if (ifname.size() > max_ifname)
        return fail_can(h, ifname.c_str(), "interface name too long");
    h->can_socket = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (h->can_socket < 0)
        return fail_can(h, ifname.c_str(), strerror(errno));
    unsigned index = if_nametoindex(ifname.c_str());
    if (index == 0) {
        printf("%s not available you may have to configure CAN device\n", ifname.c_str());
        return fail_can(h, ifname.c_str(), strerror(errno));
    }
    // The kernel passes a frame when its id and this id agree under the mask. 0x1FFFFFFF covers
    // all 29 id bits and no flag bits, so only frames with exactly this numeric id arrive.
    can_filter filter{static_cast<canid_t>(r->can_id), 0x1FFFFFFF};
    int on = 1;
    setsockopt(h->can_socket, SOL_CAN_RAW, CAN_RAW_FILTER, &filter, sizeof filter);
    // FD frames are enabled, so a read may return CANFD_MTU bytes; frame is a canfd_frame so that
    // both sizes fit.
    setsockopt(h->can_socket, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on);
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(index);
    if (bind(h->can_socket, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int err = errno;
        printf("%s: Bind failed\n", "open_can_port");
        return fail_can(h, ifname.c_str(), strerror(err));
    }
    // A fixed deadline keeps the total wait at wait_ms even when poll is restarted after EINTR.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    canfd_frame frame{};
    ssize_t got = -1;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd pfd{h->can_socket, POLLIN, 0};
        int rc = poll(&pfd, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            break;
        got = read(h->can_socket, &frame, sizeof frame);
        // Reads shorter than CAN_MTU keep the loop waiting. A full classic or FD frame, or a hard
        // read error, ends it.
        if (got >= static_cast<ssize_t>(CAN_MTU) || (got < 0 && errno != EINTR && errno != EAGAIN))
            break;
    }
    // A timeout, a poll failure or a read error all leave got below CAN_MTU.
    if (got < static_cast<ssize_t>(CAN_MTU)) {
        printf("recv failed on %s\n", ifname.c_str());
        close(h->can_socket);
        h->can_socket = -1;
        return 0;
    }
    printf("CANID: %X\n", frame.can_id);
    memset(r->value.frame, 0, sizeof r->value.frame);
    // At most 8 bytes are copied. A longer FD frame is cut to its first 8 bytes, and a shorter
    // frame leaves the rest zero.
    memcpy(r->value.frame, frame.data, frame.len < 8 ? frame.len : 8);
    close(h->can_socket);
    h->can_socket = -1;
    return 1;
}

// Dispatches on source. The argument is the handle for CAN_DBC and the value file path for QM7.
int sample_policy_callback(policy_request *r) {
    if (!r || !r->source) {
        printf("Invalid parameter received\n");
        return 0;
    }
    if (strcmp(r->source, "CAN_DBC") == 0)
        return read_can_frame(r, static_cast<policy_agent_handle *>(r->argument), 3000);
    if (strcmp(r->source, "QM7") == 0) {
        double v = 0;
        if (!r->signal || !read_value_file(static_cast<const char *>(r->argument), r->signal, &v))
            return 0;
        r->value.number = v;
        return 1;
    }
    printf("Type not found\n");
    return 0;
}

// Returns pass, so entering (0) is reported as refused and leaving (1) as done, with no reason
// given.
int on_pol_exit(int pass, char **) {
    printf("on_pol_exit\n");
    return pass;
}

// Locking (action 0) returns 0 and asks for a 30-second poll interval. Action 2 returns 2 and any
// other action returns 1.
int vehicle_lock(int action, void *, int *interval) {
    printf("Vehicke Lock API called\n");
    if (action == 0) {
        printf("Vehicle Locked successfully\n");
        *interval = 30;
        return 0;
    }
    if (action == 2) {
        printf("Vehicle Un Locked successfully\n");
        return 2;
    }
    return 1;
}

int wakeup(time_t start, void *) {
    printf("On wake up callback: start: %ld\n", static_cast<long>(start));
    return 0;
}

// The value is strdup'ed because the library frees it. An unknown type returns -1 without setting
// value.
int mode(const char *type, const char *, char **value, void *, int, char **) {
    printf("On mode Call back: %s\n", type);
    if (strcmp(type, "MODE_REQUEST") == 0 || strcmp(type, "MODE_RELEASE") == 0) {
        *value = strdup("SUCCESS");
        return 0;
    }
    if (strcmp(type, "FOTA_STATE") == 0) {
        *value = strdup("NORMAL");
        return 0;
    }
    return -1;
}

void connection(const char *name, void *) { printf("%s\n", name); }

// The hooks own the texts: they are allocated here and released by after_check.
int before_check(policy_check_hooks_data *d) {
    printf("On before Policy Check\n");
    d->status = strdup("SUCCESS");
    d->message = strdup("NO Error");
    d->value = 1.0;
    d->name = strdup("Sample");
    return 1;
}

int after_check(policy_check_hooks_data *d) {
    printf("On after Policy Check\n");
    free(d->status);
    free(d->message);
    free(d->name);
    // Cleared after freeing, so a later free of the same fields does nothing.
    d->status = d->message = d->name = nullptr;
    return 1;
}

// The same size, 4, serves as both the request and response buffer size.
int buffer_size() { return 4; }

} // namespace rulesd
