// Any bytes as a server service's answer to an agent's relayed request, with any status: the body goes
// through the HTTP layer's JSON target in pieces, and the relay's reply to the agent must be JSON that
// states the status and carries the parsed answer as the agent reads it (none when the body was not
// one JSON value).
#include <json-c/json.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/alloc.h"
#include "core/log.h"
#include "runtime/task.h"
#include "runtime/ws.h"
#include "session/report_queue.h"
#include "tree/tree.h"
#include "../driver/scratch_dir.h"

namespace {

nodeagent_tree_t *tree;
json_object *sent; // the last envelope sent

int keep(ws_instance *, json_object *envelope, bus_address *chain) {
    json_object_put(sent);
    sent = envelope;
    qm7bus_free_address(chain, 1);
    return 0;
}
void no_init(ws_instance *) {}
void no_stop() {}
const ws_transport_ops keep_ops = {keep, no_init, no_stop};

const int statuses[] = {200, 204, 404, 500, 503, 302, 0, 999};

bool is_number(json_object *o) { return json_object_is_type(o, json_type_int) || json_object_is_type(o, json_type_double); }

// The value the agent reads: the same structure and texts, a number where the answer had one. The
// number's text is json-c's (an out-of-range one such as "3999...9e" can arrive as another number).
bool same_value(json_object *a, json_object *b) {
    if (is_number(a) && is_number(b))
        return true;
    if (json_object_get_type(a) != json_object_get_type(b))
        return false;
    switch (json_object_get_type(a)) {
    case json_type_array: {
        const size_t n = json_object_array_length(a);
        if (n != json_object_array_length(b))
            return false;
        for (size_t i = 0; i < n; ++i)
            if (!same_value(json_object_array_get_idx(a, i), json_object_array_get_idx(b, i)))
                return false;
        return true;
    }
    case json_type_object: {
        if (json_object_object_length(a) != json_object_object_length(b))
            return false;
        json_object_object_foreach(a, key, value) {
            json_object *other = nullptr;
            if (!json_object_object_get_ex(b, key, &other) || !same_value(value, other))
                return false;
        }
        return true;
    }
    default: return json_object_equal(a, b) != 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    output_file = fopen("/dev/null", "w");
    char dir[] = "/tmp/fuzz-server-service-XXXXXX";
    if (!mkdtemp(dir))
        abort();
    fuzz_scratch::remove_at_exit(dir);
    tree = dm_init(dir, 1);
    if (!tree)
        abort();
    ws_transport = &keep_ops;
    my_init(tree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const int status = statuses[data[0] & 7];
    const size_t piece = (data[0] >> 3) + 1u;
    ++data;
    --size;
    http_input in{};
    in.tree = tree;
    if (init_http(&in, "https://127.0.0.1/svc/x") != 0)
        return 0;
    in.public_url = 1;
    in.target_how = HTTP_TARGET_JSON;
    nodeagent_http_header_add(in.http->response_headers, "content-type", "application/json");
    in.http->response_status(in.http, status);
    for (size_t off = 0; off < size; off += piece) {
        const size_t n = size - off < piece ? size - off : piece;
        if (in.http->response_body_data(in.http, reinterpret_cast<const char *>(data) + off, n) != 0)
            break;
    }
    in.http_code = status;

    rq_request request{};
    request.descriptor = &server_service_descriptor;
    request.tree = tree;
    request.element = json_tokener_parse(R"({"reply-id":"r1","reply-addr":"[{\"ua\":\"/a\"}]"})");
    server_service_descriptor.response(&request, &in);
    json_object_put(request.element);

    // The reply states the status and carries the parsed answer unchanged, through its wire form.
    json_object *answer = in.target.json.value;
    json_object *wire = sent ? json_tokener_parse(json_object_to_json_string_ext(sent, JSON_C_TO_STRING_PLAIN)) : nullptr;
    json_object *body = nullptr, *performed = nullptr, *code = nullptr, *json_body = nullptr;
    if (!wire || !json_object_object_get_ex(wire, "body", &body) ||
        !json_object_object_get_ex(body, "http-performed", &performed) ||
        json_object_get_boolean(performed) != (status > 0))
        abort();
    if (status > 0) {
        if (!json_object_object_get_ex(body, "http-code", &code) || json_object_get_int(code) != status)
            abort();
        const bool has_body = json_object_object_get_ex(body, "json-body", &json_body);
        if (has_body != (answer != nullptr))
            abort();
        if (answer && !same_value(answer, json_body))
            abort();
    }
    json_object_put(wire);
    json_object_put(sent);
    sent = nullptr;
    cleanup_receiver(&in);
    return 0;
}
