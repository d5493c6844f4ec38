// rulesd: the sample host of the policy agent library. It answers policy checks from a KEY=VALUE file
// (source "QM7") and from one CAN frame (source "CAN_DBC"), and registers sample lock, wake-up, mode,
// connection and before/after-check callbacks. Runs until SIGINT.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rulesd_host.hpp"

namespace {

// Prints the option summary and returns 1, so each "return usage(argv[0])" ends main with status
// 1.
int usage(const char *prog) {
    printf("Usage: %s <option>\n", prog);
    printf("  -u <url>    qm7bus-broker url (default tcp://localhost:9133)\n");
    printf("  -k <dir>    pki data: directory of the bus identity (required)\n");
    printf("  -v          more verbose, may be repeated\n");
    printf("  -V          print the version and exit\n");
    printf("  -i          give download consent without asking\n");
    printf("  -c <file>   KEY=VALUE file answering QM7 policies (required)\n");
    printf("  -r <ms>     retry time of an unsatisfied campaign answer\n");
    printf("  -E          certificate provisioning\n");
    return 1;
}

// Accepts only a whole decimal number within [min, max]. It returns false, leaving *out untouched,
// for an empty text, trailing characters, overflow (errno set) or a value out of range. For
// example "12x" fails on *end, and "-1" with min 0 fails the range check.
bool number(const char *text, long long min, long long max, long long *out) {
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    // Line-buffered, so each printed line appears at once even when stdout is a pipe or file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // SIGINT only ends the wait below: blocked here (and so in every thread the library starts) and
    // taken with sigwait.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    // This must precede policy_agent_init, because the runner threads started there inherit the
    // calling thread's signal mask.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // Zero-initialised, so priv starts NULL as policy_agent_init requires, and every flag and
    // limit starts at 0.
    policy_agent_handle handle{};
    handle.verbosity = 3;
    handle.broker_url = "tcp://localhost:9133";
    // -1 marks "no CAN socket open", the convention read_can_frame keeps in this field.
    handle.can_socket = -1;
    const char *config = nullptr;
    bool lock_callbacks = false, keep_failures = false, provision = false;
    rulesd::options options;
    int c;
    long long v = 0;
    // -a, -P and -h are accepted by getopt but fall through to the default case, which prints the
    // usage and exits 1.
    while ((c = getopt(argc, argv, "u:k:r:a:P:viVhc:Mp:t:Cd:emE")) != -1) {
        switch (c) {
        case 'u': handle.broker_url = optarg; break;
        case 'k': handle.cert_dir = optarg; break;
        case 'r':
            // -r takes the full int32 range, negative values included.
            if (!number(optarg, INT32_MIN, INT32_MAX, &v))
                return usage(argv[0]);
            handle.campaign_retry_time = static_cast<int32_t>(v);
            break;
        case 'v': ++handle.verbosity; break;
        case 'i': handle.download_consent = 1; break;
        case 'V': print_pa_version(); return 0;
        case 'c': config = optarg; break;
        case 'M': lock_callbacks = true; break;
        case 'p':
            // -p 0 leaves the library's default validity of 3,000,000 ms in force.
            if (!number(optarg, 0, UINT32_MAX, &v))
                return usage(argv[0]);
            handle.package_validity = static_cast<uint32_t>(v);
            break;
        case 't':
            if (!number(optarg, 0, UINT32_MAX, &v))
                return usage(argv[0]);
            handle.precondition_retry_limit = static_cast<uint32_t>(v);
            break;
        case 'C': handle.version_check = 1; break;
        case 'd': handle.data_dir = optarg; break;
        case 'e': keep_failures = true; break;
        case 'm': options.v_prefix = true; break;
        case 'E': provision = true; break;
        default: return usage(argv[0]);
        }
    }
    print_pa_version();
    // broker_url has a default and -u always supplies an argument, so a missing -k is what
    // normally triggers this.
    if (!handle.broker_url || !handle.cert_dir) {
        printf("Not found qm7bus-broker url (%s) or pki data (%s)\n", handle.broker_url ? handle.broker_url : "NULL",
               handle.cert_dir ? handle.cert_dir : "NULL");
        return 1;
    }
    if (provision) {
        printf("Compile with ENABLE_CERT_PROVISION to enable Provisioning\n");
        // Returning -1 from main gives exit status 255, as does the missing -c case below.
        return -1;
    }
    if (!config) {
        printf("config file path is NULL\n");
        return -1;
    }
    // Set before any callback can run, so the CAN_DBC callback on a runner thread reads settings
    // that no longer change.
    rulesd::configure(options);
    handle.agent_name = "Sample Policy Implemention";
    handle.request_size = rulesd::buffer_size;
    handle.response_size = rulesd::buffer_size;
    if (policy_agent_init(&handle) != 0) {
        printf("Policy agent init failed\n");
        return 1;
    }
    // Filled after init and before policy_agent_start, which looks for misc/pa_updating under this
    // directory.
    if (!handle.data_dir)
        handle.data_dir = ".";
    // The CAN_DBC callback gets the handle as its argument, since read_can_frame keeps its socket
    // in handle.can_socket. The QM7 callback gets the path of the value file.
    register_policy_callback(&handle, rulesd::sample_policy_callback, rulesd::on_pol_exit, &handle, "CAN_DBC");
    register_policy_callback(&handle, rulesd::sample_policy_callback, rulesd::on_pol_exit, const_cast<char *>(config),
                             "QM7");
    if (lock_callbacks) {
        register_vehicle_lock_callback(&handle, rulesd::vehicle_lock, nullptr);
        register_wakeup_callback(&handle, rulesd::wakeup, nullptr);
    }
    register_mode_callback(&handle, rulesd::mode, nullptr);
    register_connection_noitifier(&handle, rulesd::connection, nullptr);
    register_before_after_policy_check(&handle, rulesd::before_check, rulesd::after_check);
    // Without -e, a policy whose type names no source counts as satisfied.
    if (!keep_failures)
        disable_failure_if_policy_not_defined(&handle);
    // If misc/pa_updating exists, this resumes the held update before returning.
    policy_agent_start(&handle);

    sleep(1);
    int sig = 0;
    // SIGINT is blocked in every thread, so it stays pending until this call takes it. Only then
    // does the agent shut down.
    sigwait(&stop, &sig);
    policy_agent_deinit(&handle);
    return 0;
}
