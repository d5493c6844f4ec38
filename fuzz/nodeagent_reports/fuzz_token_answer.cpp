// Any JSON as the security-token service's answer: a token is made only from a complete answer, with
// its times in order of the text and the token text copied whole.
#include <json-c/json.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "session/report_queue.h"
#include "tree/tree.h"
#include "nodeagent_message.h"

// The code logs what it refuses; a run of millions of inputs must not.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    nodeagent_set_quiet(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    json_object *answer = json_tokener_parse(text.c_str());
    token_data_t *token = nullptr;
    if (parse_token_answer(nullptr, 200, answer, &token) == 0) {
        json_object *t = nullptr;
        if (!token || !token->jwt || !json_object_object_get_ex(answer, "token", &t) ||
            strcmp(token->jwt, json_object_get_string(t)) != 0)
            abort();
        free_token_data(token);
    } else if (token) {
        abort();
    }
    json_object_put(answer);
    return 0;
}
