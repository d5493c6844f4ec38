// A TLS-library engine for tests of engine keys: its one key, "k1", is handed out (a fresh Ed25519
// key) only when the pass phrase read through the caller's user-interface method is "pw".
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <string.h>

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/ui.h>

namespace {

EVP_PKEY *load_key(ENGINE *, const char *key_id, UI_METHOD *method, void *callback_data) {
    if (strcmp(key_id, "k1") != 0)
        return nullptr;
    char pass[64] = {0};
    UI *ui = UI_new_method(method);
    if (!ui)
        return nullptr;
    UI_add_user_data(ui, callback_data);
    bool ok = UI_add_input_string(ui, "pass phrase: ", 0, pass, 1, sizeof pass - 1) >= 0 && UI_process(ui) == 0 &&
              strcmp(pass, "pw") == 0;
    UI_free(ui);
    OPENSSL_cleanse(pass, sizeof pass);
    return ok ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519") : nullptr;
}

int bind_test_engine(ENGINE *e, const char *) {
    return ENGINE_set_id(e, "testengine") && ENGINE_set_name(e, "engine for tests") &&
           ENGINE_set_load_privkey_function(e, load_key);
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {
IMPLEMENT_DYNAMIC_CHECK_FN()
IMPLEMENT_DYNAMIC_BIND_FN(bind_test_engine)
}
#pragma GCC visibility pop
