#include "core/startup.h"

#include <pthread.h>
#include <stdlib.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/alloc.h"
#include "core/http_port.h"
#include "core/thread_data.h"
#include "core/xml_util.h"

namespace {

void init_tls_error_texts() { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); }

void init_xml() { xml_install_error_handler(); }

void init_extensions() {
    load_extensions();
    atexit(release_extensions);
}

// TLS library, escape tables (compiled in), thread-record key, and the main thread's name.
void init_log_and_threads() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
    set_thread_name(f_strdup("main"), nullptr, 0);
}

// The order of the daemon's start: TLS error texts and the random generator, the XML error handler,
// the TLS library with the thread registry and the main thread's name, then the extension modules,
// the cipher module and the HTTP back end (each added here with its module).
void (*const initialisers[])() = {
    init_tls_error_texts,
    init_xml,
    init_log_and_threads,
    init_extensions,
    http_backend_load_checks,
};

pthread_once_t once = PTHREAD_ONCE_INIT;

void run_all() {
    for (auto fn : initialisers)
        fn();
}

}  // namespace

extern "C" void nodeagent_core_init(void) { pthread_once(&once, run_all); }
