// An update agent's "download-report" object (any JSON, or no JSON at all) applied to a package of
// two versions on a fresh tree whose sends go nowhere. The first byte chooses the report flag and the
// versions' starting flags; whatever the report queues is dropped again after each input.
#include <json-c/json.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/alloc.h"
#include "support/fake_engine.h"
#include "runtime/message_tasks.h"
#include "runtime/qm7_status.h"
#include "runtime/task.h"
#include "runtime/update_records.h"
#include "runtime/ws.h"
#include "session/download.h"
#include "tree/tree.h"
#include "../driver/scratch_tree.h"

namespace {

nodeagent_tree_t *tree;
campaign_context group{};
package_context pkg{};
download_binary versions[2]{};
download_binary *list[2] = {&versions[0], &versions[1]};

char name[] = "pkg";
char type[] = "/ECU/X";
char target[] = "2.0";
char v1[] = "1.0", v2[] = "2.0";
char url[] = "https://127.0.0.1:1/none";

fuzz_tree::node_set *nodes;  // what every input starts from

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char dir[] = "/tmp/fuzz-download-report-XXXXXX";
    tree = fuzz_tree::scratch_tree(dir);
    pkg.name = name;
    pkg.c_campaign = &group;
    update_info &i = pkg.info;
    i.tree = tree;
    i.package = name;
    i.type = type;
    i.target_version = target;
    i.pkg_ctx = &pkg;
    i.binaries = list;
    i.binary_count = 2;
    char *versions_text[2] = {v1, v2};
    for (int n = 0; n < 2; ++n) {
        download_binary &one = versions[n];
        one.refs = 1;
        one.info = &i;
        one.version = versions_text[n];
        one.file = temp_node_file(&one, "/File", n ? "b" : "a", nullptr);
        one.full.url = url;
        one.full.flags = DI_USABLE;
        one.full.length = 10;
        one.current = &one.full;
    }
    nodes = new fuzz_tree::node_set(tree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    for (download_binary &one : versions) {
        one.flags = static_cast<uint8_t>(data[0] & (DB_UA_DOWNLOAD | DB_IN_UA | DB_DISABLED));
        one.status = SDR_UNCHECK;
        one.received = one.length = 0;
    }
    pkg.info.flags = (data[0] & 0x80) ? UI_DOWNLOAD_SET_UP : 0;
    pkg.info.download_error = nullptr;
    qm7_status st{};
    st.download_reports = json_tokener_parse(std::string(reinterpret_cast<const char *>(data + 1), size - 1).c_str());
    handle_download_update(&pkg, &st, data[0] & 0x02);
    json_object_put(st.download_reports);
    drop_waiting_tasks(tree);
    fake_engine_reset();
    nodes->restore();
    return 0;
}
