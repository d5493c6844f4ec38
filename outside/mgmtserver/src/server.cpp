/*
 * Runs an HTTPS test server on cpp-httplib and OpenSSL that hands each request to the family
 * handlers in kFamilies, in order, and keeps a record of every exchange. The constructor loads the
 * TLS material, adds a pre-routing hook and catch-all handlers, binds the port, and installs a
 * campaign if the config has one. start() then listens on a background thread, and stop() ends it.
 * Impl::answer builds a RequestRecord, lets the first family that answers fill the response, and
 * passes the record to keep(). keep() feeds the record file and the list that records() and
 * wait_records() read. Thread-local state set by TimedQueue and the pre-routing hook carries each
 * exchange's start time and original headers into answer().
 */
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "families.h"
#include "mgmtserver/mgmtserver.h"

namespace mgmtserver {

namespace {

// Upper bound on a request body: 64 × 1024 × 1024 = 67,108,864 bytes, handed to
// set_payload_max_length.
constexpr size_t kMaxRequestBody = 64u * 1024 * 1024;

// Takes the earliest error from OpenSSL's per-thread queue and clears the rest, so later checks
// start clean. The error's text is appended to what. With an empty queue the result is what alone,
// e.g. "cannot load X" rather than "cannot load X: ...".
std::string openssl_error(const std::string &what) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    char text[256] = "";
    if (e != 0)
        ERR_error_string_n(e, text, sizeof text);
    return what + (e ? std::string(": ") + text : std::string());
}

// Loads the chain, key and client CA into the library's fresh context; throws with the reason.
void setup_tls(SSL_CTX &ctx, const Config &config) {
    // Handshakes below TLS 1.2 are refused.
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(&ctx, config.cert_chain_file.c_str()) != 1)
        throw std::runtime_error(openssl_error("cannot load the certificate chain " + config.cert_chain_file));
    if (SSL_CTX_use_PrivateKey_file(&ctx, config.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error(openssl_error("cannot load the private key " + config.key_file));
    // Catches a key file that loads but belongs to another certificate, which the two load calls
    // alone accept; the setup test feeds the client key to reach this branch.
    if (SSL_CTX_check_private_key(&ctx) != 1)
        throw std::runtime_error(openssl_error("the private key does not match the certificate"));
    // Client certificates are demanded only when a client CA file is configured; otherwise clients
    // connect without one.
    if (!config.client_ca_file.empty()) {
        if (SSL_CTX_load_verify_locations(&ctx, config.client_ca_file.c_str(), nullptr) != 1)
            throw std::runtime_error(openssl_error("cannot load the client CA " + config.client_ca_file));
        // The CA file's subject names are also offered to clients in the certificate request, and
        // the context takes ownership of the list. If reading them fails the list stays unset, but
        // the verify mode below still applies.
        STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(config.client_ca_file.c_str());
        if (names)
            SSL_CTX_set_client_CA_list(&ctx, names);
        // A client that presents no certificate fails the handshake, so it never reaches answer()
        // with an empty subject.
        SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
}

// Returns the peer certificate's subject in OpenSSL's one-line form, or an empty string when the
// request has no TLS session or no client certificate. The get1 call adds a reference, so both the
// certificate and the allocated line are released here.
std::string client_subject(const httplib::Request &req) {
    if (!req.ssl)
        return {};
    X509 *cert = SSL_get1_peer_certificate(req.ssl);
    if (!cert)
        return {};
    char *line = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    std::string subject = line ? line : "";
    OPENSSL_free(line);
    X509_free(cert);
    return subject;
}

// The request's headers as they arrived, kept by the pre-routing step before the server's own
// handling changes them (see there).
thread_local httplib::Headers t_arrived_headers;

// When the exchange that the current thread serves began: the connection's acceptance (the library
// runs one connection, from its TLS handshake to its close, as one task), or, for a later request on a
// kept connection, the moment the request had arrived (the time between the previous answer and the
// next request is the client's own, not the exchange's).
thread_local std::optional<std::chrono::steady_clock::time_point> t_exchange_start;
// True once answer() has finished an exchange on this thread's connection, so the pre-routing hook
// restarts the clock for the next request on the kept connection; TimedQueue resets it for each
// new connection.
thread_local bool t_connection_answered = false;

// The library's pool, with each connection's start noted for the record's exchange times.
class TimedQueue : public httplib::TaskQueue {
  public:
    explicit TimedQueue(size_t threads) : pool_(threads) {}
    // Wraps each connection task so its thread-local timing state is fresh when the task starts
    // and the start time is cleared afterwards, since pool threads serve many connections in turn.
    void enqueue(std::function<void()> fn) override {
        pool_.enqueue([fn = std::move(fn)] {
            t_exchange_start = std::chrono::steady_clock::now();
            t_connection_answered = false;
            fn();
            t_exchange_start.reset();
        });
    }
    void shutdown() override { pool_.shutdown(); }

  private:
    httplib::ThreadPool pool_;
};

} // namespace

// State shared between the caller's thread and the pool's handler threads: ctx goes to every
// family handler, records is guarded by records_lock, and records_changed is notified on each
// append so wait_records() can block for a count.
struct Server::Impl {
    Context ctx;
    std::unique_ptr<httplib::SSLServer> http;
    // Reason saved by the TLS setup callback, because the library's constructor reports only
    // whether it is valid.
    std::string setup_error;
    // The port actually bound, known after construction even when the config asked for port 0.
    uint16_t port = 0;
    std::thread thread;

    mutable std::mutex records_lock;
    mutable std::condition_variable records_changed;
    std::vector<RequestRecord> records;

    void answer(const httplib::Request &req, httplib::Response &res);
    void install(const Campaign &campaign, const std::string &base_url);
    void keep(RequestRecord record);
};

// Fills the record from the request, then offers the request to each family in kFamilies order
// until one returns true. A family that throws has its partial response replaced by a 500 whose
// body is the exception text, and it counts as the family that answered. With no taker the status
// is 404 and the family stays "none".
void Server::Impl::answer(const httplib::Request &req, httplib::Response &res) {
    RequestRecord record;
    record.method = req.method;
    record.path = req.path;
    // Everything after the first '?', e.g. the target "/post?x=1" gives the query "x=1".
    const size_t q = req.target.find('?');
    if (q != std::string::npos)
        record.query = req.target.substr(q + 1);
    // Headers come from the pre-routing copy rather than req.headers, so Accept-Encoding, which
    // the hook removes, still reaches the record. Names are lower-cased so lookups ignore the
    // client's casing.
    for (const auto &[name, value] : t_arrived_headers) {
        std::string lower = name;
        for (char &c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        record.headers.emplace(lower, value);
    }
    record.body = req.body;
    record.client_subject = client_subject(req);
    record.family = "none";
    bool answered = false;
    for (size_t i = 0; i < kFamilyCount && !answered; ++i) {
        try {
            answered = kFamilies[i].handle(ctx, req, res);
        } catch (const std::exception &e) {
            res = httplib::Response();
            res.status = 500;
            res.set_content(e.what(), "text/plain");
            answered = true;
        }
        if (answered)
            record.family = kFamilies[i].name;
    }
    if (!answered)
        res.status = 404;
    record.status = res.status;
    // Timing is recorded only on threads where TimedQueue set a start time; otherwise millis is
    // left as the record holds it. Marking the connection as answered lets the next request on it
    // restart the clock.
    if (t_exchange_start) {
        const auto now = std::chrono::steady_clock::now();
        record.millis = std::chrono::duration<double, std::milli>(now - *t_exchange_start).count();
        t_connection_answered = true;
    }
    keep(std::move(record));
}

// The campaign's commands open the OMA-DM script (its first turn, or a turn of their own); check-in
// answers with the abort list, reports and ECU data with an empty object, unless the script names
// those services itself.
void Server::Impl::install(const Campaign &campaign, const std::string &base_url) {
    // Replaces any campaign installed earlier; installation needs the bound base URL for the
    // download links.
    ctx.campaign = install_campaign(campaign, ctx.config.files_dir, base_url);
    if (!ctx.oma)
        ctx.oma = OmaScript{};
    // A script without turns gets one empty turn so the campaign's commands have a first turn to
    // ride on.
    if (ctx.oma->turns.empty())
        ctx.oma->turns.emplace_back();
    // Campaign commands are prepended, so the script's own first-turn commands follow them in the
    // same answer.
    ctx.oma->turns.front().commands = ctx.campaign.commands + ctx.oma->turns.front().commands;
    // Three fallback services: check-in answers with the campaign's abort-list body, while reports
    // and ecu-info get no body here. A default is added only when no configured service already
    // has its path, whatever that service's method.
    std::vector<JsonService> defaults(3);
    defaults[0].path = json_service_path("check-in");
    defaults[0].method = "GET";
    defaults[0].body = ctx.campaign.check_in_body;
    defaults[1].path = json_service_path("reports");
    defaults[1].method = "POST";
    defaults[2].path = json_service_path("ecu-info");
    defaults[2].method = "POST";
    for (const JsonService &d : defaults) {
        bool named = false;
        for (const JsonService &s : ctx.json_services)
            named = named || s.path == d.path;
        if (!named)
            ctx.json_services.push_back(d);
    }
}

// Appends one JSON line per exchange to the record file when one is configured, reopening the file
// each time. The file is written before records_lock is taken, so under concurrent handlers the
// file's line order and the list's order are not tied together.
void Server::Impl::keep(RequestRecord record) {
    if (!ctx.config.record_file.empty()) {
        std::ofstream out(ctx.config.record_file, std::ios::app);
        out << record.to_json() << '\n';
    }
    std::lock_guard<std::mutex> lock(records_lock);
    records.push_back(std::move(record));
    records_changed.notify_all();
}

// Order matters here. The config is moved into ctx before the TLS callback runs, because the
// callback reads file names from ctx. The port is bound before install(), so the campaign's URLs
// carry the real port.
Server::Server(Config config) : impl_(std::make_unique<Impl>()) {
    Impl &impl = *impl_;
    impl.ctx.config = std::move(config);
    const Config &cfg = impl.ctx.config;
    // Routes are kept newest first: the config's list is reversed, so its last route comes first,
    // the same front-first order add_route() keeps.
    impl.ctx.routes.assign(cfg.routes.rbegin(), cfg.routes.rend());
    impl.ctx.oma = cfg.oma;
    impl.ctx.json_services = cfg.json_services;
    // The callback runs inside the library's constructor on its fresh SSL_CTX; returning false
    // makes is_valid() false, and the caught message becomes the reason thrown below.
    impl.http = std::make_unique<httplib::SSLServer>([&impl](SSL_CTX &ssl_ctx) {
        try {
            setup_tls(ssl_ctx, impl.ctx.config);
            return true;
        } catch (const std::exception &e) {
            impl.setup_error = e.what();
            return false;
        }
    });
    if (!impl.http->is_valid())
        throw std::runtime_error(impl.setup_error.empty() ? "cannot set up TLS" : impl.setup_error);

    httplib::SSLServer &http = *impl.http;
    // Connections run on a TimedQueue with the library's default thread count, so every connection
    // task carries its start time.
    http.new_task_queue = [] { return new TimedQueue(CPPHTTPLIB_THREAD_POOL_COUNT); };
    // Without it every small write after another (a TLS session ticket, then "100 Continue"; a head,
    // then its body) waits for the client's delayed ACK: 40 ms an exchange on loopback.
    http.set_tcp_nodelay(true);
    http.set_payload_max_length(kMaxRequestBody);
    // Reads and writes give up after 30 seconds each.
    http.set_read_timeout(30);
    http.set_write_timeout(30);
    http.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &) {
        // Ranges and compression are the families' business: the library would otherwise cut
        // bodies itself (ignoring If-Range) and compress whatever the client accepts. The request
        // object is the library's own, non-const one.
        t_arrived_headers = req.headers;
        // A later request on a kept connection restarts the clock once its headers have arrived;
        // the first request keeps the connection's acceptance time, which includes the TLS
        // handshake.
        if (t_exchange_start && t_connection_answered)
            t_exchange_start = std::chrono::steady_clock::now();
        auto &mutable_req = const_cast<httplib::Request &>(req);
        mutable_req.ranges.clear();
        mutable_req.headers.erase("Accept-Encoding");
        // Unhandled passes every request on to the catch-all handlers below.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    const auto handler = [&impl](const httplib::Request &req, httplib::Response &res) { impl.answer(req, res); };
    // Every path for these four methods goes to answer().
    http.Get(".*", handler);
    http.Post(".*", handler);
    http.Put(".*", handler);
    http.Delete(".*", handler);

    // Port 0 asks the system for any free port and reads the chosen number back; the tests use
    // this so that parallel processes never collide.
    if (cfg.port == 0) {
        const int port = http.bind_to_any_port(cfg.address);
        if (port <= 0)
            throw std::runtime_error("cannot bind to " + cfg.address);
        impl.port = static_cast<uint16_t>(port);
    } else {
        if (!http.bind_to_port(cfg.address, cfg.port))
            throw std::runtime_error("cannot bind to " + cfg.address + ":" + std::to_string(cfg.port));
        impl.port = cfg.port;
    }
    if (cfg.campaign)
        impl.install(*cfg.campaign, "https://" + cfg.address + ":" + std::to_string(impl.port));
}

Server::~Server() { stop(); }

// Does nothing if already started. The thread captures this, and the destructor's stop() joins it
// before the Server goes away.
void Server::start() {
    if (impl_->thread.joinable())
        return;
    impl_->thread = std::thread([this] { impl_->http->listen_after_bind(); });
    // stop() only reaches a server that runs: wait (bounded) until the thread has started it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every millisecond for up to 10 seconds; if the server never reports running, start()
    // still returns without an error.
    while (!impl_->http->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Does nothing before start() or after an earlier stop(). ctx.stopping is raised before the
// listener is told to stop, and join waits until listen_after_bind returns.
void Server::stop() {
    if (!impl_->thread.joinable())
        return;
    impl_->ctx.stopping = true;
    impl_->http->stop();
    impl_->thread.join();
}

uint16_t Server::port() const { return impl_->port; }

std::string Server::url(const std::string &path) const {
    return "https://" + impl_->ctx.config.address + ":" + std::to_string(impl_->port) + path;
}

// Inserting at the front under routes_lock makes a new route come before older ones.
void Server::add_route(Route route) {
    std::lock_guard<std::mutex> lock(impl_->ctx.routes_lock);
    impl_->ctx.routes.insert(impl_->ctx.routes.begin(), std::move(route));
}

// Swapping the script also resets the turn counter and the message log, so the next OMA message is
// answered by the new script's first turn.
void Server::set_oma(OmaScript script) {
    std::lock_guard<std::mutex> lock(impl_->ctx.oma_lock);
    impl_->ctx.oma = std::move(script);
    impl_->ctx.oma_turn = 0;
    impl_->ctx.oma_messages.clear();
}

std::vector<OmaMessage> Server::oma_messages() const {
    std::lock_guard<std::mutex> lock(impl_->ctx.oma_lock);
    return impl_->ctx.oma_messages;
}

// A copy taken under oma_lock, the same lock that guards the OMA message log.
std::vector<std::pair<std::string, bool>> Server::recovery_requests() const {
    std::lock_guard<std::mutex> lock(impl_->ctx.oma_lock);
    return impl_->ctx.recovery_requests;
}

// A service is matched on path and method together: a match is replaced in place, keeping its
// position, and anything else is appended.
void Server::set_json_service(JsonService service) {
    std::lock_guard<std::mutex> lock(impl_->ctx.json_lock);
    auto &list = impl_->ctx.json_services;
    for (JsonService &s : list)
        if (s.path == service.path && s.method == service.method) {
            s = std::move(service);
            return;
        }
    list.push_back(std::move(service));
}

const InstalledCampaign &Server::campaign() const { return impl_->ctx.campaign; }

// Replaces the check-in GET service with one whose body lists the given ids.
void Server::set_abort_list(const std::vector<std::string> &aborted) {
    JsonService check_in;
    check_in.path = json_service_path("check-in");
    check_in.method = "GET";
    check_in.body = abort_list_body(aborted);
    set_json_service(std::move(check_in));
}

std::vector<StatusRecord> Server::statuses() const {
    std::lock_guard<std::mutex> lock(impl_->ctx.status_lock);
    return impl_->ctx.statuses;
}

// Adds each status's repeats: a status seen twice adds 1, so statuses with times 2, 1, 1, 2, 1
// give 2.
size_t Server::duplicate_statuses() const {
    std::lock_guard<std::mutex> lock(impl_->ctx.status_lock);
    size_t n = 0;
    for (const StatusRecord &s : impl_->ctx.statuses)
        n += static_cast<size_t>(s.times - 1);
    return n;
}

void Server::clear_routes() {
    std::lock_guard<std::mutex> lock(impl_->ctx.routes_lock);
    impl_->ctx.routes.clear();
}

std::vector<RequestRecord> Server::records() const {
    std::lock_guard<std::mutex> lock(impl_->records_lock);
    return impl_->records;
}

void Server::clear_records() {
    std::lock_guard<std::mutex> lock(impl_->records_lock);
    impl_->records.clear();
}

// Blocks up to timeout_ms until at least n records exist and returns false on timeout. The
// predicate is tested first, so it returns at once when enough records are already there.
bool Server::wait_records(size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(impl_->records_lock);
    return impl_->records_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                           [&] { return impl_->records.size() >= n; });
}

} // namespace mgmtserver
