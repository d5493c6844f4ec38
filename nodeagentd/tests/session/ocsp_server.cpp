/*
 * Runs a minimal OCSP responder on a loopback port for the tests. One thread accepts connections,
 * reads a whole HTTP request, and answers the DER request found after its headers. Issuers
 * (certificate and key) and per-serial statuses are registered beforehand and read under lock_ by
 * answer, which signs with the issuer whose name and key hash match the request. The destructor
 * wakes the thread through a pipe and joins it before freeing the issuers. Nonce and next-update
 * knobs shape each answer, and requests counts the full requests read.
 */
#include "ocsp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace httptest {

namespace {

// Throws on a missing file or one without a PEM certificate; the caller frees the returned X509.
X509 *read_cert(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        throw std::runtime_error("cannot read " + path);
    X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!x)
        throw std::runtime_error("no certificate in " + path);
    return x;
}

// The hex text of a serial is the key of status_, so set_status and answer spell serials the same
// way.
std::string serial_hex(const ASN1_INTEGER *serial) {
    BIGNUM *bn = ASN1_INTEGER_to_BN(serial, nullptr);
    char *hex = BN_bn2hex(bn);
    std::string out = hex;
    OPENSSL_free(hex);
    BN_free(bn);
    return out;
}

// Reads until want bytes have arrived. SIZE_MAX means the length is unknown until the headers end;
// it then becomes header length plus Content-Length. For example, a blank line found at 120 with
// Content-Length 90 gives 120 + 4 + 90 = 214. Without Content-Length, the data read so far counts
// as complete. Five seconds of silence, a read error or a closed socket return false.
bool read_all(int fd, std::string &out, size_t want) {
    char buf[4096];
    while (out.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            return false;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        out.append(buf, static_cast<size_t>(n));
        const size_t end = out.find("\r\n\r\n");
        if (end != std::string::npos && want == SIZE_MAX) {
            const size_t cl = out.find("Content-Length:");
            const size_t cl2 = out.find("content-length:");
            const size_t at = cl != std::string::npos ? cl : cl2;
            if (at == std::string::npos)
                return true;
            // Adding 15 skips the header name and its colon, and stoul skips the space after them.
            want = end + 4 + std::stoul(out.substr(at + 15));
        }
    }
    return true;
}

} // namespace

std::string serial_of(const std::string &cert_pem) {
    X509 *x = read_cert(cert_pem);
    std::string s = serial_hex(X509_get0_serialNumber(x));
    X509_free(x);
    return s;
}

OcspServer::OcspServer() {
    // The port stays 0 in addr, so the kernel picks a free one, which getsockname reads back.
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        pipe2(stop_pipe_, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot listen");
    port_ = ntohs(addr.sin_port);
    // The thread starts last, once the socket and the stop pipe both exist.
    thread_ = std::thread([this] { run(); });
}

OcspServer::~OcspServer() {
    // One byte on the pipe wakes run's poll so it returns. The join comes before the descriptors
    // the thread polls are closed.
    const char b = 1;
    (void)!write(stop_pipe_[1], &b, 1);
    thread_.join();
    close(listen_fd_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
    for (Issuer &i : issuers_) {
        X509_free(i.cert);
        EVP_PKEY_free(i.key);
    }
}

void OcspServer::add_issuer(const std::string &cert_pem, const std::string &key_pem) {
    FILE *f = fopen(key_pem.c_str(), "r");
    if (!f)
        throw std::runtime_error("cannot read " + key_pem);
    EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    std::lock_guard<std::mutex> g(lock_);
    issuers_.push_back({read_cert(cert_pem), key});
}

void OcspServer::set_status(const std::string &cert_pem, int status) {
    const std::string serial = serial_of(cert_pem);
    std::lock_guard<std::mutex> g(lock_);
    status_[serial] = status;
}

// Only a request with exactly one certificate id whose issuer is registered gets a signed answer;
// anything else is answered UNAUTHORIZED.
std::string OcspServer::answer(const std::string &der) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    OCSP_REQUEST *req = d2i_OCSP_REQUEST(nullptr, &p, static_cast<long>(der.size()));
    OCSP_RESPONSE *resp = nullptr;
    if (req && OCSP_request_onereq_count(req) == 1) {
        OCSP_CERTID *id = OCSP_onereq_get0_id(OCSP_request_onereq_get0(req, 0));
        ASN1_INTEGER *serial = nullptr;
        OCSP_id_get0_info(nullptr, nullptr, nullptr, &serial, id);
        std::lock_guard<std::mutex> g(lock_);
        const Issuer *signer = nullptr;
        for (const Issuer &i : issuers_) {
            // Rebuilds with SHA-1 the id each issuer would give this serial and compares only the
            // issuer part. When several match, the last one signs.
            OCSP_CERTID *mine = OCSP_cert_id_new(EVP_sha1(), X509_get_subject_name(i.cert), X509_get0_pubkey_bitstr(i.cert),
                                                 serial);
            if (mine && OCSP_id_issuer_cmp(mine, id) == 0)
                signer = &i;
            OCSP_CERTID_free(mine);
        }
        if (signer) {
            const auto it = status_.find(serial_hex(serial));
            // A serial without a set status is reported as unknown.
            const int status = it == status_.end() ? V_OCSP_CERTSTATUS_UNKNOWN : it->second;
            OCSP_BASICRESP *basic = OCSP_BASICRESP_new();
            // This update lies before the next one, also when a test makes the answer old.
            ASN1_TIME *now = X509_gmtime_adj(nullptr, next_update_offset_ < 0 ? next_update_offset_ - 3600 : 0);
            // With offset -400, this update is 4000 s ago and next update 400 s ago. With 3600,
            // this update is now and next update is in an hour.
            ASN1_TIME *next = X509_gmtime_adj(nullptr, next_update_offset_);
            // The revocation time is a day back and is used only for revoked serials, with reason
            // key compromise.
            ASN1_TIME *revoked = X509_gmtime_adj(nullptr, -86400);
            OCSP_basic_add1_status(basic, id, status, status == V_OCSP_CERTSTATUS_REVOKED ? OCSP_REVOKED_STATUS_KEYCOMPROMISE : -1,
                                   status == V_OCSP_CERTSTATUS_REVOKED ? revoked : nullptr, now, next);
            // Leaving the nonce out makes the client's nonce check fail.
            if (!omit_nonce_)
                OCSP_copy_nonce(basic, req);
            OCSP_basic_sign(basic, signer->cert, signer->key, EVP_sha256(), nullptr, 0);
            resp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
            OCSP_BASICRESP_free(basic);
            ASN1_TIME_free(now);
            ASN1_TIME_free(next);
            ASN1_TIME_free(revoked);
        }
    }
    if (!resp)
        resp = OCSP_response_create(OCSP_RESPONSE_STATUS_UNAUTHORIZED, nullptr);
    OCSP_REQUEST_free(req);
    unsigned char *out = nullptr;
    const int n = i2d_OCSP_RESPONSE(resp, &out);
    std::string bytes(reinterpret_cast<char *>(out), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(out);
    OCSP_RESPONSE_free(resp);
    // Clears this thread's OpenSSL error queue, so errors from one request do not carry over to
    // the next.
    ERR_clear_error();
    return bytes;
}

void OcspServer::run() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        // EINTR retries the poll; other poll errors fall through to accept.
        if (poll(p, 2, -1) < 0 && errno == EINTR)
            continue;
        // A byte on the stop pipe ends the thread, and it is checked before accept.
        if (p[1].revents)
            return;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::string in;
        if (read_all(fd, in, SIZE_MAX)) {
            // The count rises once a full request is read, before answering, so refused answers
            // count too.
            ++requests_;
            // The DER request starts after the blank line that ends the headers.
            const std::string body = answer(in.substr(in.find("\r\n\r\n") + 4));
            const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/ocsp-response\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n";
            (void)!write(fd, head.data(), head.size());
            (void)!write(fd, body.data(), body.size());
        }
        // Each connection carries one request, answered as HTTP/1.0 with Content-Length and then
        // closed.
        close(fd);
    }
}

} // namespace httptest
