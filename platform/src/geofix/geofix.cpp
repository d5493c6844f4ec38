// libgeofix: the library state, the exported functions and the adapter's fix report.
#include "geofix.h"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "wwan_adapter.h"

namespace {

// One process-wide state. Every exported function and every fix report hold `mu` for their whole
// work, so a callback never runs after deinit() or registerCallbacks() replaced it.
struct geofix_state {
    std::mutex mu;
    PositionCallback position_cb = nullptr;
    PositionErrorCallback error_cb = nullptr;
    WWanPositionAdapter *wwan = nullptr;
    XtAdapter *xt = nullptr;
};

geofix_state &state() {
    static geofix_state s;
    return s;
}

constexpr char tag[] = "GEOFIX";

// Debug lines need the stack's level 4 or 5, error lines 1 to 5.
bool level_allows(char kind) {
    int level = loc_logger.level;
    return kind == 'D' ? (level == 4 || level == 5) : (level >= 1 && level <= 5);
}

__attribute__((format(printf, 2, 3))) void geofix_log(char kind, const char *fmt, ...) {
    if (!level_allows(kind)) return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    gmtime_r(&tv.tv_sec, &tm);
    char line[512];
    int n = snprintf(line, sizeof line, "%02d:%02d:%02d.%06ld] %d %c %s: ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                     static_cast<long>(tv.tv_usec), static_cast<int>(getpid()), kind, tag);
    va_list ap;
    va_start(ap, fmt);
    if (n > 0 && static_cast<size_t>(n) < sizeof line) vsnprintf(line + n, sizeof line - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
    // One write per line, so lines of different threads never mix.
    fprintf(stdout, "%s\n", line);
    fflush(stdout);
}

template <class F> void c_boundary(F &&f) noexcept {
    try {
        f();
    } catch (...) {
        geofix_log('E', "unexpected failure");
    }
}

}  // namespace

bool WWanPositionAdapter::reportWwanZppFix(LocGpsLocation &loc) {
    geofix_log('D', "reportWwanZppFix called");
    geofix_state &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    constexpr uint16_t needed = LOC_LOCATION_HAS_LAT_LONG | LOC_LOCATION_HAS_ACCURACY;
    if ((loc.flags & needed) != needed) {
        if (s.error_cb) {
            geofix_log('D', "Sending back PositionError_NoPosition to client");
            s.error_cb(PositionError_NoPosition);
        }
        return true;
    }
    PositionReport r{};
    r.latitude = loc.latitude;
    r.longitude = loc.longitude;
    r.horizontalAccuracy = loc.accuracy;
    if (loc.flags & LOC_LOCATION_HAS_ALTITUDE) {
        r.altitude = static_cast<float>(loc.altitude);
        r.altitudeValid = true;
    }
    if (loc.flags & LOC_LOCATION_HAS_VERT_UNCERTAINTY) {
        r.verticalUncertainty = loc.vertUncertainty;
        r.verticalConfidence = 68;
        r.verticalUncertaintyValid = true;
    }
    r.horizontalConfidence = 68;
    r.timestamp = loc.timestamp;
    if (s.position_cb) {
        geofix_log('D', "Sending back WWAN fix to client");
        s.position_cb(r);
    }
    return true;
}

extern "C" GEOFIX_API void init(void) {
    c_boundary([] {
        geofix_log('D', "init called");
        geofix_state &s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.wwan == nullptr) {
            geofix_log('D', "Creating WWanPositionAdapter.");
            loc_core::ContextBase *ctx = loc_core::LocDualContext::getLocFgContext(
                nullptr, nullptr, loc_core::LocDualContext::mLocationHalName, true);
            s.wwan = new (std::nothrow) WWanPositionAdapter(ctx);
            if (s.wwan == nullptr) geofix_log('E', "Failed to initialize WwanPositionAdapter");
        }
        if (s.xt == nullptr) {
            geofix_log('D', "Creating XTAdapter.");
            s.xt = new (std::nothrow) XtAdapter();
            if (s.xt == nullptr) geofix_log('E', "Failed to initialize XtAdapter");
        }
    });
}

extern "C" GEOFIX_API void deinit(void) {
    c_boundary([] {
        geofix_log('D', "deinit called");
        geofix_state &s = state();
        WWanPositionAdapter *wwan;
        XtAdapter *xt;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            wwan = s.wwan;
            xt = s.xt;
            s.wwan = nullptr;
            s.xt = nullptr;
            s.position_cb = nullptr;
            s.error_cb = nullptr;
        }
        // Destroyed outside the lock: the stack waits in the destructor for a fix report in progress,
        // and that report needs the lock (it then finds no callbacks and drops the fix).
        delete wwan;
        delete xt;
    });
}

extern "C" GEOFIX_API void registerCallbacks(PositionCallback positionCb, PositionErrorCallback errorCb) {
    c_boundary([&] {
        // The addresses as numbers, cut to an int as the line has always shown them.
        geofix_log('D', "registerCallbacks called posCb%d errCb%d",
                   static_cast<int>(reinterpret_cast<intptr_t>(positionCb)),
                   static_cast<int>(reinterpret_cast<intptr_t>(errorCb)));
        geofix_state &s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        s.position_cb = positionCb;
        s.error_cb = errorCb;
    });
}

extern "C" GEOFIX_API void requestGtpWwanFix(bool) {
    c_boundary([] {
        geofix_log('D', "requestPosition called");
        geofix_state &s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.wwan != nullptr && s.wwan->getLocApi() != nullptr) s.wwan->getLocApi()->requestWwanZppFix(s.wwan);
        else geofix_log('E', "Failed to initialize WwanPositionAdapter.");
    });
}

extern "C" GEOFIX_API void setOptIn(bool optIn) {
    c_boundary([&] {
        geofix_log('D', "setOptIn called: %d", optIn ? 1 : 0);
        geofix_state &s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.xt != nullptr) s.xt->setUserPreference(optIn);
        else geofix_log('E', "Failed to initialize XtAdapter");
    });
}
