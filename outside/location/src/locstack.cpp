// The location-stack stand-in: one foreground context whose location-API object answers each WWAN
// fix request with the next scripted fix, on a delivery thread of its own.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "locstack.h"
#include "locstack_test.h"

extern "C" {
// Starts at level 3, between silent 0 and most verbose 5.
loc_logger_s loc_logger = {3, 0};
}

namespace {

struct request {
    lbs_core::LBSAdapterBase *adapter;
};

// All state is guarded by mu_, and cv_ wakes every waiter: the delivery thread, forget and the
// test waits, each of which rechecks its own predicate.
class stack_state {
public:
    // Runs at process exit for the function-local instance; stopping_ makes run return, so the
    // join ends.
    ~stack_state() {
        {
            std::lock_guard<std::mutex> l(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void request_fix(lbs_core::LBSAdapterBase *a) {
        std::lock_guard<std::mutex> l(mu_);
        ++counts_.requests;
        requests_.push_back({a});
        // The delivery thread starts with the first request and then serves every later one.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        cv_.notify_all();
    }

    // Withdraws the adapter's pending requests and waits for a report to it in progress to return.
    void forget(lbs_core::LBSAdapterBase *a) {
        std::unique_lock<std::mutex> l(mu_);
        // Drops every queued request for a, then waits while run is inside a's report, since run
        // releases the lock for that call; once this returns, no report can reach the adapter.
        std::erase_if(requests_, [a](const request &r) { return r.adapter == a; });
        cv_.notify_all();
        cv_.wait(l, [&] { return in_call_ != a; });
        --counts_.lbs_adapters;
    }

    void script(const LocGpsLocation &fix) {
        std::lock_guard<std::mutex> l(mu_);
        fixes_.push_back(fix);
    }

    void reset() {
        std::lock_guard<std::mutex> l(mu_);
        fixes_.clear();
        requests_.clear();
        // lbs_adapters and xt_adapters are kept because they count adapters still alive, which a
        // reset does not destroy.
        counts_.requests = counts_.delivered = counts_.adapters_made = 0;
        counts_.opt_in = -1;
        fail_lbs_ = fail_xt_ = false;
        held_ = false;
    }

    bool wait_delivered(unsigned n, int timeout_ms) {
        std::unique_lock<std::mutex> l(mu_);
        // delivered counts from the last reset, so n is a total, not a number of new deliveries:
        // with 2 already delivered, wait_delivered(2, ...) returns true at once.
        return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return counts_.delivered >= n; });
    }

    void hold(bool h) {
        {
            std::lock_guard<std::mutex> l(mu_);
            held_ = h;
        }
        cv_.notify_all();
    }

    bool wait_idle(int timeout_ms) {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms),
                            [&] { return requests_.empty() && in_call_ == nullptr; });
    }

    locstack_counts counts() {
        std::lock_guard<std::mutex> l(mu_);
        return counts_;
    }

    void fail_next(bool lbs) {
        std::lock_guard<std::mutex> l(mu_);
        (lbs ? fail_lbs_ : fail_xt_) = true;
    }

    // Takes the allocation-failure switch of one adapter kind.
    bool take_failure(bool lbs) {
        std::lock_guard<std::mutex> l(mu_);
        bool &f = lbs ? fail_lbs_ : fail_xt_;
        // One-shot: reading the switch clears it, so only the next allocation of that kind fails.
        bool r = f;
        f = false;
        return r;
    }

    void adapter_made(bool lbs) {
        std::lock_guard<std::mutex> l(mu_);
        ++counts_.adapters_made;
        ++(lbs ? counts_.lbs_adapters : counts_.xt_adapters);
    }

    void xt_gone() {
        std::lock_guard<std::mutex> l(mu_);
        --counts_.xt_adapters;
    }

    void opt_in(bool v) {
        std::lock_guard<std::mutex> l(mu_);
        counts_.opt_in = v ? 1 : 0;
    }

private:
    void run() {
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
            // Wakes to stop, or for a request while not held; held requests stay queued.
            cv_.wait(l, [&] { return stopping_ || (!requests_.empty() && !held_); });
            if (stopping_) return;
            request r = requests_.front();
            requests_.pop_front();
            if (fixes_.empty()) {  // the modem found nothing: no answer
                // Notifies so that wait_idle sees the emptied queue even though nothing was
                // delivered.
                cv_.notify_all();
                continue;
            }
            LocGpsLocation fix = fixes_.front();
            fixes_.pop_front();
            // Set before the lock is released, so forget on another thread waits for this report
            // to finish.
            in_call_ = r.adapter;
            // The report runs unlocked, so the adapter can request another fix or take its own
            // locks without deadlocking against the stack.
            l.unlock();
            r.adapter->reportWwanZppFix(fix);
            l.lock();
            in_call_ = nullptr;
            // Counted only after the report returns, which is what locstack_wait_delivered waits
            // on.
            ++counts_.delivered;
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<request> requests_;
    std::deque<LocGpsLocation> fixes_;
    lbs_core::LBSAdapterBase *in_call_ = nullptr;
    locstack_counts counts_{0, 0, 0, 0, 0, -1};
    bool fail_lbs_ = false, fail_xt_ = false;
    bool stopping_ = false;
    bool held_ = false;
    std::thread thread_;
};

stack_state &stack() {
    static stack_state s;
    return s;
}

class wwan_loc_api : public loc_core::LocApiBase {};

}  // namespace

namespace loc_core {

LocApiBase::~LocApiBase() = default;

void LocApiBase::requestWwanZppFix(lbs_core::LBSAdapterBase *adapter) {
    if (adapter) stack().request_fix(adapter);
}

const char *LocDualContext::mLocationHalName = "Loc_hal_worker";

// The arguments are ignored; both statics are built once, and the same context is returned on
// every call.
ContextBase *LocDualContext::getLocFgContext(LocThreadCreator, LocMsg *, const char *, bool) {
    static wwan_loc_api api;
    static LocDualContext fg(&api);
    return &fg;
}

}  // namespace loc_core

namespace lbs_core {

void *LBSAdapterBase::operator new(size_t size, const std::nothrow_t &) noexcept {
    // A scripted failure returns null before any constructor runs, so adapters_made and
    // lbs_adapters stay unchanged.
    if (stack().take_failure(true)) return nullptr;
    return ::operator new(size, std::nothrow);
}

void *LBSAdapterBase::operator new(size_t size) {
    if (stack().take_failure(true)) throw std::bad_alloc();
    return ::operator new(size);
}

void LBSAdapterBase::operator delete(void *p) noexcept { ::operator delete(p); }

LBSAdapterBase::LBSAdapterBase(LOC_API_ADAPTER_EVENT_MASK_T mask, loc_core::ContextBase *context)
    : mEvtMask(mask), mContext(context), mLocApi(context ? context->getLocApi() : nullptr) {
    stack().adapter_made(true);
}

// Withdraws pending requests and waits out a running report before the adapter's memory is
// released.
LBSAdapterBase::~LBSAdapterBase() { stack().forget(this); }

bool LBSAdapterBase::reportWwanZppFix(LocGpsLocation &) { return false; }

}  // namespace lbs_core

namespace izat_core {
IzatAdapterBase::IzatAdapterBase() = default;
IzatAdapterBase::~IzatAdapterBase() = default;
}  // namespace izat_core

void *XtAdapter::operator new(size_t size, const std::nothrow_t &) noexcept {
    if (stack().take_failure(false)) return nullptr;
    return ::operator new(size, std::nothrow);
}

void *XtAdapter::operator new(size_t size) {
    if (stack().take_failure(false)) throw std::bad_alloc();
    return ::operator new(size);
}

void XtAdapter::operator delete(void *p) noexcept { ::operator delete(p); }

// Counts the XtAdapter as made and alive; xt_gone undoes only the alive count.
XtAdapter::XtAdapter() { stack().adapter_made(false); }

XtAdapter::~XtAdapter() { stack().xt_gone(); }

// Records 1 or 0 as opt_in for locstack_get_counts; reset sets it back to -1.
void XtAdapter::setUserPreference(bool optIn) { stack().opt_in(optIn); }

void locstack_script_fix(const LocGpsLocation &fix) { stack().script(fix); }
void locstack_reset() { stack().reset(); }
void locstack_hold(bool hold) { stack().hold(hold); }
bool locstack_wait_idle(int timeout_ms) { return stack().wait_idle(timeout_ms); }
bool locstack_wait_delivered(unsigned count, int timeout_ms) { return stack().wait_delivered(count, timeout_ms); }
locstack_counts locstack_get_counts() { return stack().counts(); }
void locstack_fail_next_alloc(bool lbs) { stack().fail_next(lbs); }
