// panelapp's callbacks, its event mapping and the external consent exchange. All callbacks run on the
// library's runner thread, one at a time, so the remembered campaign id and configuration need no lock.
#include "panelapp.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "panelbridge_json.h"

namespace {

// Both prompt callbacks set this and parse_external_consent compares against it; it stays 0 until
// the first prompt arrives.
uint32_t g_campaign_id = 0;               // the campaign of the last download or install prompt
// Set by qm7HmiSimulator and only read afterwards; while it is null, qm7ConfirmUpdate treats
// external consent as off.
hmi_agent_config *g_config = nullptr;     // from slot 16

// Deleter for json_ptr: json_object_put drops the reference, which frees the whole tree built
// under a message once the pointer goes out of scope.
struct json_put {
    void operator()(json_object *o) const { json_object_put(o); }
};
using json_ptr = std::unique_ptr<json_object, json_put>;

const char *text_or_empty(const char *t) { return t ? t : ""; }

// Sends a message of the host; a failure (-1: nothing sent) is printed.
int send_host_message(json_object *message, int to_nodeagent) {
    // The plain string belongs to message and stays valid only until message is released, which
    // happens after the send returns.
    int rc = panelbridge_send_qm7bus(json_object_to_json_string_ext(message, JSON_C_TO_STRING_PLAIN), to_nodeagent);
    if (rc != 0)
        printf("panelbridge is failed to send qm7bus message! : %d\n", rc);
    return rc;
}

// A whole decimal campaign id; false for anything else.
bool parse_campaign_id(const char *text, uint32_t *id) {
    // The first character must be a digit because strtoul on its own accepts leading spaces and a
    // sign; e.g. "42" gives 42, while "42x", "+7" and "4294967296" give false.
    if (!text || *text < '0' || *text > '9')
        return false;
    // errno is cleared first because strtoul only sets it on overflow.
    errno = 0;
    char *end = nullptr;
    unsigned long value = strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value > UINT32_MAX)
        return false;
    *id = static_cast<uint32_t>(value);
    return true;
}

// Built once at static start-up; any slot not assigned here stays zero from the value-initialised
// table.
hmi_routines none_rtns = [] {
    hmi_routines t{};
    t.OnConfirmDownload = qm7ReadyDownload;
    t.OnDownloadProgressChanged = qm7DownloadProgress;
    t.OnConfirmUpdate = qm7ConfirmUpdate;
    t.OnAppointmentUpdate = qm7AppointmentUpdate;
    t.OnPolicyFailedPrompt = qm7PolicyFailedPrompt;
    t.OnUpdateProgressChanged = qm7UpdateProgressChanged;
    t.OnUpdateStatusChanged = qm7UpdateStatusChanged;
    t.OnUpdateSuccess = qm7UpdateSuccess;
    t.OnUpdateFailed = qm7UpdateFailed;
    t.OnQm7HmiSimulator = qm7HmiSimulator;
    t.OnProcessHmiMsg = qm7OnProcessHmiMsg;
    // A lambda without captures converts to the plain function pointer that the slot holds.
    t.RegisterOtaHmiEvents = [] {
        printf("HMI_FUN register_ota_hmi_events\n");
        return 1;
    };
    return t;
}();

} // namespace

extern "C" {

// The argument is ignored, and every call returns the same static table.
PANELAPP_API hmi_routines *get_routine(hmi_agent_config *) { return &none_rtns; }

uint32_t panelapp_campaign_id(void) { return g_campaign_id; }

PANELAPP_API int qm7ReadyDownload(hmi_pkg_info *info, hmi_download_answer_fn) {
    printf("HMI_FUN %d qm7ReadyDownload\n", static_cast<int>(info->campaign.id));
    printf("HMI_FUN release notes:%s \n", text_or_empty(info->release_notes));
    printf("HMI_FUN component count:%u \n", info->campaign.component_cnt);
    printf("HMI_FUN campaign text 0:%s \n", text_or_empty(info->release_notes_vi));
    printf("HMI_FUN campaign text 1:%s \n", text_or_empty(info->release_notes_en));
    printf("HMI_FUN upgrade title 0:%s \n", text_or_empty(info->title_vi));
    printf("HMI_FUN upgrade title 1:%s \n", text_or_empty(info->title_en));
    printf("HMI_FUN upgrade notes 0:%s \n", text_or_empty(info->release_notes_vi));
    printf("HMI_FUN upgrade notes 1:%s \n", text_or_empty(info->release_notes_en));
    // Clamps the count so the components array is never read past its end; e.g. a count of
    // HMI_MAX_COMPONENTS+3 prints HMI_MAX_COMPONENTS entries.
    uint32_t n = info->campaign.component_cnt < HMI_MAX_COMPONENTS ? info->campaign.component_cnt : HMI_MAX_COMPONENTS;
    for (uint32_t i = 0; i < n; ++i) {
        const hmi_component &c = info->components[i];
        printf("HMI_FUN name:%s \n", c.name);
        printf("HMI_FUN type:%s \n", c.type);
        printf("HMI_FUN version:%s \n", c.version);
        printf("HMI_FUN current_version:%s \n", c.current_version);
    }
    // The id is remembered before answering so that a later consent message can be matched to this
    // campaign.
    g_campaign_id = info->campaign.id;
    hmi_simulator(1, 0, 0); // the simulated driver accepts at once
    return 0;
}

PANELAPP_API int qm7DownloadProgress(hmi_pkg_info *info, const char *, int percent) {
    printf("HMI_FUN %d qm7DownloadProgress %d\n", static_cast<int>(info->campaign.id), percent);
    return 0;
}

PANELAPP_API int qm7ConfirmUpdate(hmi_pkg_info *info, hmi_install_answer_fn) {
    printf("HMI_FUN %d qm7ConfirmUpdate\n", static_cast<int>(info->campaign.id));
    printf("HMI_FUN release notes:%s \n", text_or_empty(info->release_notes));
    g_campaign_id = info->campaign.id;
    // With external consent, the install answer waits for the reply handled by qm7OnProcessHmiMsg.
    // Otherwise the simulator installs at once, with the same call as hmi_callback type 2.
    if (g_config && g_config->external_consent)
        printf(" external_consent_request : %d \n", external_consent_request());
    else
        hmi_simulator(6, 0, 15);
    return 0;
}

PANELAPP_API int qm7AppointmentUpdate(hmi_pkg_info *info) {
    printf("HMI_FUN %d qm7AppointmentUpdate\n", static_cast<int>(info->campaign.id));
    return 0;
}

PANELAPP_API int qm7PolicyFailedPrompt(hmi_pkg_info *info, int, hmi_policyfail_answer_fn) {
    printf("HMI_FUN %d qm7PolicyFailedPrompt policy failmask : %d\n", static_cast<int>(info->campaign.id),
           static_cast<int>(info->policy_fail_mask));
    return 0;
}

PANELAPP_API int qm7UpdateProgressChanged(hmi_pkg_info *info, const char *pkg, int percent, int comp_percent) {
    printf("HMI_FUN %d qm7UpdateProgressChanged pkgname : %s ,percentage : %d, comp_percent : %d \n",
           static_cast<int>(info->campaign.id), text_or_empty(pkg), percent, comp_percent);
    return 0;
}

PANELAPP_API int qm7UpdateStatusChanged(hmi_pkg_info *info, const char *pkg, int status) {
    // Only status 2 reads as completed; every other value is printed as failed.
    printf("HMI_FUN %d qm7UpdateStatusChanged package_name: %s : %s\n", static_cast<int>(info->campaign.id),
           text_or_empty(pkg), status == 2 ? "INSTALL_COMPLETED" : "INSTALL_FAILED");
    return 0;
}

PANELAPP_API int qm7UpdateSuccess(hmi_pkg_info *info) {
    printf("HMI_FUN %d qm7UpdateSuccess\n", static_cast<int>(info->campaign.id));
    return 0;
}

PANELAPP_API int qm7UpdateFailed(hmi_pkg_info *info) {
    printf("HMI_FUN %d qm7UpdateFailed\n", static_cast<int>(info->campaign.id));
    return 0;
}

PANELAPP_API int qm7HmiSimulator(hmi_agent_config *config) {
    printf("HMI_FUN  qm7HmiSimulator\n");
    // The pointer is kept rather than the contents, so the configuration must outlive the
    // callbacks.
    g_config = config;
    return 0;
}

PANELAPP_API int qm7OnProcessHmiMsg(const char *text) {
    // Null or unparsable text yields an empty pointer. Messages of any other type are ignored, and
    // 0 is returned in every case.
    json_ptr message(text ? json_tokener_parse(text) : nullptr);
    const char *type = nullptr;
    if (message && get_type_from_json(message.get(), &type) == 0 && type && strcmp(type, "orvix.external-consent") == 0)
        parse_external_consent(message.get());
    return 0;
}

PANELAPP_API int hmi_callback(int type, int value, int, int extra) {
    (void)extra;
    // value matters only for type 3, the booking offset; the third argument and extra are unused.
    switch (type) {
    case 1: hmi_simulator(1, 0, 0); break;
    case 2: hmi_simulator(6, 0, 15); break;
    case 3: hmi_simulator(7, value, 0); break;
    case 4: hmi_simulator(2, 1, 1); break; // cancel: the library's action 2 with both numbers set
    case 5: hmi_simulator(8, 0, 0); break; // continue after a policy failure
    default: printf("Invalid HMI_CALLBACK \n"); return -1;
    }
    return 0;
}

PANELAPP_API int external_consent_request(void) {
    printf("panelbridge external_consent_request! \n");
    // 20 bytes hold the 10 digits of the largest uint32_t plus the terminator.
    char reply_id[20];
    snprintf(reply_id, sizeof reply_id, "%u", get_random_num());
    // The campaign id is sent as a decimal string twice, as consentData and as campaignId.
    std::string id = std::to_string(g_campaign_id);
    json_ptr message(json_object_new_object());
    json_object_object_add(message.get(), "type", json_object_new_string("orvix.server-service"));
    json_object *body = json_object_new_object();
    // 300000 ms is five minutes for the server call.
    json_object_object_add(body, "timeout-ms", json_object_new_int(300000));
    json_object_object_add(body, "path", json_object_new_string("/nodeagent/custom/jvd/request-external-consent"));
    json_object *json_body = json_object_new_object();
    json_object_object_add(json_body, "consentData", json_object_new_string(id.c_str()));
    json_object_object_add(json_body, "consentType", json_object_new_string("Install"));
    json_object_object_add(json_body, "campaignId", json_object_new_string(id.c_str()));
    json_object_object_add(body, "json-body", json_body);
    json_object_object_add(message.get(), "body", body);
    // A random reply id tags the request; nothing in this file keeps it for matching the reply.
    json_object_object_add(message.get(), "reply-id", json_object_new_string(reply_id));
    // Sent with to_nodeagent set to 1, while the response function below passes 0.
    return send_host_message(message.get(), 1);
}

PANELAPP_API int sent_external_consent_response(int accepted) {
    json_ptr message(json_object_new_object());
    json_object_object_add(message.get(), "type", json_object_new_string("orvix.external-consent"));
    json_object *body = json_object_new_object();
    // A non-zero argument maps to "accepted" and zero maps to "rejected".
    json_object_object_add(body, "consent-status", json_object_new_string(accepted ? "accepted" : "rejected"));
    json_object_object_add(message.get(), "body", body);
    return send_host_message(message.get(), 0);
}

PANELAPP_API void parse_external_consent(json_object *message) {
    const char *campaign = nullptr, *download = nullptr, *install = nullptr;
    // Each of the three body fields must be a string. The first one missing is printed and the
    // message is dropped without any response.
    if (json_get_property(message, json_type_string, &campaign, "body", "campaign-id", nullptr) != 0 || !campaign) {
        printf("parsed failed campaign_ID\n");
        return;
    }
    if (json_get_property(message, json_type_string, &download, "body", "download-consent", nullptr) != 0 || !download) {
        printf("parsed failed download_consent\n");
        return;
    }
    if (json_get_property(message, json_type_string, &install, "body", "install-consent", nullptr) != 0 || !install) {
        printf("parsed failed install_consent\n");
        return;
    }
    uint32_t id = 0;
    // A malformed id, or one for another campaign, is refused; e.g. "43" while campaign 42 is
    // pending.
    if (!parse_campaign_id(campaign, &id) || id != g_campaign_id) {
        printf("consent campaign id : %s and panelbridge current campaign id : %d doesnot match\n", campaign,
               static_cast<int>(g_campaign_id));
        return;
    }
    // Install consent takes precedence over download consent, so install "yes" with download "no"
    // still installs. Install accepts "yes" or "Yes", download only "yes".
    if (strcmp(install, "yes") == 0 || strcmp(install, "Yes") == 0) {
        hmi_simulator(6, 0, 15);
    } else if (strcmp(download, "yes") == 0) {
        hmi_simulator(1, 0, 0);
    } else {
        printf("Download consent : %s Or install consent : %s not given! \n", download, install);
        return;
    }
    // Only acceptance is reported from here, because every refusing path has already returned.
    sent_external_consent_response(1);
}

} // extern "C"

namespace {

void usage(const char *program) {
    printf("Usage: %s <option>\n", program);
    printf("  -b          run in the background\n");
    printf("  -d          print debug output\n");
    printf("  -f DIR      directory of the hmi_info files (default /data/sota/)\n");
    printf("  -c          download consent\n");
    printf("  -u URL      bus broker URL (default tcp://localhost:9133)\n");
    printf("  -m          ask for the install consent from outside\n");
    printf("  -k DIR      certificate directory (required)\n");
    printf("  -s          answer install prompts through the simulator\n");
    printf("  -t MIN      book the installation MIN minutes ahead\n");
    printf("  -r          disable the ota-mode retry\n");
    printf("  -D MIN      booked window length in minutes (default 15)\n");
    printf("  -T          pop-up test\n");
    printf("  -v          print the versions and exit\n");
    printf("  -h          this help\n");
}

// A whole decimal number of minutes; false otherwise.
bool minutes(const char *text, int32_t *out) {
    errno = 0;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    // Accepts 0 through 10080, one week of minutes; e.g. "90" passes, while "", "90m" and "-5"
    // fail.
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 7 * 24 * 60)
        return false;
    *out = static_cast<int32_t>(value);
    return true;
}

} // namespace

int panelapp_options(int argc, char **argv, hmi_agent_config *config) {
    // These are static so the defaults stay valid after return, since config keeps pointers to
    // them.
    static char default_url[] = "tcp://localhost:9133";
    static char default_dir[] = "/data/sota/";
    *config = hmi_agent_config{};
    config->broker_url = default_url;
    config->hmi_info_dir = default_dir;
    config->book_duration_min = 15;
    // Resets getopt's index so a second argument vector can be parsed in the same process.
    optind = 1;
    int c = 0;
    while ((c = getopt(argc, argv, "dbf:cu:mk:st:rD:Tvh")) != -1) {
        switch (c) {
        case 'b': config->host_reserved = 1; break;
        case 'd':
            config->debug = 1;
            // Also sets the library-wide flag, because -v and main test hmi_debug directly.
            hmi_debug = 1;
            break;
        // optarg points into argv, so config borrows the command line for the life of the process.
        case 'f': config->hmi_info_dir = optarg; break;
        case 'c': config->download_consent = 1; break;
        case 'u': config->broker_url = optarg; break;
        case 'm': config->external_consent = 1; break;
        case 'k': config->cert_dir = optarg; break;
        case 's': config->simulator = 1; break;
        case 't':
            // A bad value prints usage and exits with 1; book_time_given is set only after the
            // value parses.
            if (!minutes(optarg, &config->book_after_min)) {
                usage(argv[0]);
                return 1;
            }
            config->book_time_given = 1;
            break;
        case 'r': config->ota_mode_retry_disable = 1; break;
        case 'D':
            if (!minutes(optarg, &config->book_duration_min)) {
                usage(argv[0]);
                return 1;
            }
            break;
        case 'T': config->popup_test = 1; break;
        case 'v': {
            // Options are handled in order, so "-d -v" prints the versions while "-v -d" exits
            // silently with 0.
            if (hmi_debug) {
                char stamp[32];
                time_t now = time(nullptr);
                struct tm local {};
                localtime_r(&now, &local);
                strftime(stamp, sizeof stamp, "%m-%d:%H:%M:%S", &local);
                printf("[%s] %s:%d hmi %s, qm7bus %s, \n build on %s\n", stamp, "main", 123, panelbridge_get_version(),
                       qm7bus_get_version(), __DATE__);
            }
            return 0;
        }
        // Unknown options, for which getopt returns '?', and -h both end here with usage and
        // status 1.
        default: usage(argv[0]); return 1;
        }
    }
    // -1 tells main to carry on and start the client.
    return -1;
}
