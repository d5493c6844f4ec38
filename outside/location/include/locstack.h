/* Stand-in for the modem's location stack, as far as the location wrapper uses it.
 *
 * A client makes its adapters in the stack's foreground context: an LBS adapter (derived from
 * lbs_core::LBSAdapterBase, which receives WWAN fixes through its virtual reportWwanZppFix) and the
 * XtAdapter (the user's opt-in). A fix request goes to the location-API object the base adapter
 * keeps; the stack answers later, on a thread of its own, by calling reportWwanZppFix on the adapter
 * with the next scripted fix (see locstack_test.h). Destroying an adapter withdraws its pending
 * requests and waits for a report in progress to return, so call it without holding a lock that
 * reportWwanZppFix takes.
 *
 * The log configuration loc_logger carries the stack's log level in its first word. */
#ifndef LOCSTACK_H
#define LOCSTACK_H

#include <cstddef>
#include <cstdint>
#include <new>

#define LOCSTACK_API __attribute__((visibility("default")))

/* Flags of a LocGpsLocation. */
enum : uint16_t {
    LOC_LOCATION_HAS_LAT_LONG = 0x0001,
    LOC_LOCATION_HAS_ALTITUDE = 0x0002,
    LOC_LOCATION_HAS_SPEED = 0x0004,
    LOC_LOCATION_HAS_BEARING = 0x0008,
    LOC_LOCATION_HAS_ACCURACY = 0x0010,
    LOC_LOCATION_HAS_VERT_UNCERTAINTY = 0x0020,
};

/* A position fix as the stack reports it. Accuracies in metres, time in milliseconds since the
 * epoch. */
struct LocGpsLocation {
    size_t size;
    uint16_t flags;
    uint16_t spoof_mask;
    double latitude;
    double longitude;
    double altitude;
    float speed;
    float bearing;
    float accuracy;
    float vertUncertainty;
    int64_t timestamp;
};

/* The stack's log configuration; level 0 is silent, 5 the most verbose. */
struct loc_logger_s {
    int level;
    int timestamp;
};
extern "C" LOCSTACK_API loc_logger_s loc_logger;

typedef uint64_t LOC_API_ADAPTER_EVENT_MASK_T;

namespace lbs_core {
class LBSAdapterBase;
}

namespace loc_core {

/* The location-API object of a context: the requests an adapter sends to the modem. */
class LOCSTACK_API LocApiBase {
public:
    LocApiBase() = default;
    LocApiBase(const LocApiBase &) = delete;
    LocApiBase &operator=(const LocApiBase &) = delete;
    virtual ~LocApiBase();
    /* Asks the modem for one WWAN fix; `adapter` receives it through reportWwanZppFix. */
    virtual void requestWwanZppFix(lbs_core::LBSAdapterBase *adapter);
};

class LOCSTACK_API ContextBase {
public:
    explicit ContextBase(LocApiBase *api) : mLocApi(api) {}
    LocApiBase *getLocApi() const { return mLocApi; }

protected:
    LocApiBase *mLocApi;
};

typedef void *(*LocThreadCreator)(const char *, void *(*)(void *), void *);
class LocMsg;

class LOCSTACK_API LocDualContext : public ContextBase {
public:
    static const char *mLocationHalName;
    /* The foreground context, made on first use and kept for the life of the process. */
    static ContextBase *getLocFgContext(LocThreadCreator creator, LocMsg *firstMsg, const char *name,
                                        bool wakeOnProvider);

private:
    using ContextBase::ContextBase;
};

}  // namespace loc_core

namespace lbs_core {

class LOCSTACK_API LBSAdapterBase {
public:
    /* Allocation that a test can make fail (locstack_fail_next_alloc). */
    static void *operator new(size_t size, const std::nothrow_t &) noexcept;
    static void *operator new(size_t size);
    static void operator delete(void *p) noexcept;

    LBSAdapterBase(LOC_API_ADAPTER_EVENT_MASK_T mask, loc_core::ContextBase *context);
    LBSAdapterBase(const LBSAdapterBase &) = delete;
    LBSAdapterBase &operator=(const LBSAdapterBase &) = delete;
    virtual ~LBSAdapterBase();

    /* Called on the stack's thread with each WWAN fix; returns whether the adapter took it. */
    virtual bool reportWwanZppFix(LocGpsLocation &location);

    loc_core::LocApiBase *getLocApi() const { return mLocApi; }
    LOC_API_ADAPTER_EVENT_MASK_T getEvtMask() const { return mEvtMask; }

protected:
    LOC_API_ADAPTER_EVENT_MASK_T mEvtMask;
    loc_core::ContextBase *mContext;
    loc_core::LocApiBase *mLocApi;
};

}  // namespace lbs_core

namespace izat_core {

class LOCSTACK_API IzatAdapterBase {
public:
    IzatAdapterBase();
    IzatAdapterBase(const IzatAdapterBase &) = delete;
    IzatAdapterBase &operator=(const IzatAdapterBase &) = delete;
    virtual ~IzatAdapterBase();
};

}  // namespace izat_core

/* The adapter that carries the user's consent to network positioning. */
class LOCSTACK_API XtAdapter : public izat_core::IzatAdapterBase {
public:
    static void *operator new(size_t size, const std::nothrow_t &) noexcept;
    static void *operator new(size_t size);
    static void operator delete(void *p) noexcept;

    XtAdapter();
    ~XtAdapter() override;
    virtual void setUserPreference(bool optIn);
};

#endif
