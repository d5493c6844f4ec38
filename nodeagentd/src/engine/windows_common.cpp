// Small helpers the window, policy and agent-request code share: log tags, node paths, the clock.
#include <stdlib.h>
#include <string.h>

#include "core/clock.h"
#include "core/helpers.h"
#include "engine/windows.h"

namespace engine {

std::string escaped(const char *text) {
    char *e = url_encode(text ? text : "");
    std::string out = e ? e : "";
    free(e);
    return out;
}

std::string tag(const update_info *info) {
    auto v = [](const char *s) { return std::string(s ? s : "<null>"); };
    const char *corr = info ? info->correlator : nullptr;
    if (corr) {
        const char *colon = strrchr(corr, ':');
        if (colon)
            corr = colon + 1;
    }
    return "<" + v(info ? info->package : nullptr) + ":" + v(info ? info->target_version : nullptr) + "#" +
           v(info ? info->campaign : nullptr) + "@" + v(corr) + ">";
}

std::string campaign_path(const char *campaign_id, const char *suffix) {
    return "./DevInfo/Ext/Vantrelli/Campaigns/" + escaped(campaign_id) + (suffix ? suffix : "");
}

std::string state_path(const update_info *info, const char *suffix) {
    std::string p = "./FUMO/" + escaped(info->package) + "/Ext/State";
    if (info->correlator)
        p += "/" + escaped(info->correlator);
    return p + (suffix ? suffix : "");
}

int64_t now_sec() {
    struct timeval tv;
    clock_wall_timeval(&tv);
    return tv.tv_sec;
}

}  // namespace engine
