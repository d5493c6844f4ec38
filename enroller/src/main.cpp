// enroller: end-of-line provisioning of the unit's server certificate (see docs/enroller.md).
#include <cstdlib>
#include <cstring>
#include <string>

#include <getopt.h>
#include <openssl/crypto.h>

#include <curl/curl.h>

#include "basekit_log.h"
#include "enroller.h"

namespace {

void usage(const char *prog) {
    dbglog(LOGGIT_INFO, "Usage:\n");
    dbglog(LOGGIT_INFO, "%s options[]\n", prog);
    dbglog(LOGGIT_INFO, "-o <home path>\n");
    dbglog(LOGGIT_INFO, "-d <Data Dir Path>\n");
    dbglog(LOGGIT_INFO, "-i <interface name>\n");
    dbglog(LOGGIT_INFO, "-a <API Key>\n");
    dbglog(LOGGIT_INFO, "-k <Secret Key>\n");
    dbglog(LOGGIT_INFO, "-u <Domain URL>\n");
    dbglog(LOGGIT_INFO, "-U <convert VIN into upper case>\n");
}

// Blanks an argument in place, so that the process's argument list no longer shows it.
void blank(char *arg) {
    if (arg)
        OPENSSL_cleanse(arg, strlen(arg));
}

// Takes a value from the environment and removes it there.
void take_env(const char *name, enroller::Secret &out) {
    // Only an empty out is filled, so -a and -k win over the environment; the variable is removed
    // even when its value is not used.
    const char *v = getenv(name);
    if (v && *v && out.empty())
        out.value = v;
    unsetenv(name);
}

} // namespace

int main(int argc, char **argv) {
    enroller::Context ctx;
    std::string iface = "eth0", logfile;
    bool from_hostname = false, upper = false, help = false;
    int verbose = 1;
    int opt;
    // Any option outside this list, a missing argument or -h reaches default and prints usage with
    // exit status 0.
    while ((opt = getopt(argc, argv, "o:d:i:sa:k:u:hvL:U")) != -1) {
        switch (opt) {
        case 'o': ctx.home = optarg; break;
        case 'd': ctx.data = optarg; break;
        case 'i': iface = optarg; break;
        case 's': from_hostname = true; break;
        // The value is copied into ctx before blank overwrites it, since optarg points into argv.
        case 'a': ctx.given.apikey.value = optarg; blank(optarg); break;
        case 'k': ctx.given.secret.value = optarg; blank(optarg); break;
        case 'u': ctx.given.domain = optarg; break;
        case 'U': upper = true; break;
        case 'v': ++verbose; break;
        case 'L': logfile = optarg; break;
        default: help = true; break;
        }
    }
    if (help) {
        dbg_level = verbose + 1;
        usage(argv[0]);
        return 0;
    }
    // Overwrite is 0: values already in the environment stay, while ctx keeps the -o and -d paths.
    setenv("ORVIX_HOME_DIR", ctx.home.c_str(), 0);
    setenv("ORVIX_DATA_DIR", ctx.data.c_str(), 0);
    const char *logdir = getenv("ORVIX_LOG_DIR");
    // -L wins; otherwise ORVIX_LOG_DIR gives <dir>/enroller.log, and with neither logInit is used.
    if (logfile.empty() && logdir && *logdir)
        logfile = std::string(logdir) + "/enroller.log";
    if (!logfile.empty()) {
        LoggitConfig cfg = {verbose, 0, true, logfile.c_str(), LOGGIT_COMPRESS_ZSTD, 1048576, 5, 1000};
        logInitCfg(&cfg);
    } else {
        logInit(nullptr, nullptr, verbose);
    }
    take_env("ENROLLER_API_KEY", ctx.given.apikey);
    take_env("ENROLLER_SECRET", ctx.given.secret);

    int status = 1;
    // Settings must load first; the credentials file is read only when configured and fills only
    // members still empty. Either failure exits with status 1 before libcurl is set up; otherwise
    // run's status is returned.
    if (enroller::load_settings(enroller::settings_path(ctx.home), ctx.settings) == 0 &&
        (ctx.settings.credentials_file.empty() ||
         enroller::read_plain_credentials(ctx.settings.credentials_file, ctx.given) == 0)) {
        // The libcurl global setup and cleanup enclose every request that run makes.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        status = enroller::run(ctx, iface, from_hostname, upper);
        curl_global_cleanup();
    }
    logClose();
    return status;
}
