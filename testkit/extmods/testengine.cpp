// A TLS-library engine for tests of engine keys. Every key asks for its pass phrase through the
// caller's user-interface method, as a hardware token asks for its PIN:
//   "k1"          a fresh Ed25519 key, handed out only for the pass phrase "pw";
//   "/<path>"     the PEM private key of that file, decrypted with the pass phrase, so that a test can
//                 present a certificate of its own PKI with a key that comes from the engine.
// Any other key id, a missing or unreadable file, or a pass phrase that does not open the key gives no key.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <stdio.h>
#include <string.h>

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ui.h>

namespace {

// Asks the caller's user interface for the pass phrase; false when it gives none.
bool ask_pass(UI_METHOD *method, void *callback_data, char (&pass)[64]) {
    UI *ui = UI_new_method(method);
    if (!ui)
        return false;
    UI_add_user_data(ui, callback_data);
    bool ok = UI_add_input_string(ui, "pass phrase: ", 0, pass, 1, sizeof pass - 1) >= 0 && UI_process(ui) == 0;
    UI_free(ui);
    return ok;
}

EVP_PKEY *key_from_file(const char *path, char *pass) {
    FILE *f = fopen(path, "r");
    if (!f)
        return nullptr;
    EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, pass);
    fclose(f);
    return key;
}

EVP_PKEY *load_key(ENGINE *, const char *key_id, UI_METHOD *method, void *callback_data) {
    const bool from_file = key_id[0] == '/';
    if (!from_file && strcmp(key_id, "k1") != 0)
        return nullptr;
    char pass[64] = {0};
    EVP_PKEY *key = nullptr;
    if (ask_pass(method, callback_data, pass)) {
        if (from_file)
            key = key_from_file(key_id, pass);
        else if (strcmp(pass, "pw") == 0)
            key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    }
    OPENSSL_cleanse(pass, sizeof pass);
    return key;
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
