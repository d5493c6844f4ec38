// panelapp's handling of an orvix.external-consent message (and of any message that reaches its
// slot 17) on arbitrary text; the campaign 31 was prompted for, sends go to a recording hook.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal.h"
#include "panelapp.h"

namespace {
size_t g_sink = 0;
int record_send(const char *text, int to) {
    g_sink += strlen(text) + static_cast<size_t>(to);
    return 0;
}
void setup() {
    if (!freopen("/dev/null", "w", stdout)) // the callbacks print what a screen would show
        return;
    static char dir[] = "/tmp";
    static hmi_agent_config config{};
    config.hmi_info_dir = dir;
    panelbridge::set_send_hook(record_send);
    panelbridge::set_dm_present(1);
    agent_init(&config);
    panelbridge::delay_threads_stop();
    hmi_pkg_info &info = panelbridge::campaign_record();
    info.valid = 1;
    info.campaign.id = 31;
    strcpy(info.time_window_reply_id, "tw");
    qm7ConfirmUpdate(&info, nullptr); // remembers campaign 31
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    std::string text(reinterpret_cast<const char *>(data), size);
    json_object *message = json_tokener_parse(text.c_str());
    if (message) {
        parse_external_consent(message);
        json_object_put(message);
    }
    qm7OnProcessHmiMsg(text.c_str());
    return 0;
}
