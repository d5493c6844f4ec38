// mgmtserver: the management server stand-in as a program (see docs/mgmtserver.md).
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "mgmtserver/mgmtserver.h"
#include "mgmtserver/rawtls.h"

namespace {

// Printed with exit status 2 on any argument error; the second form runs the raw TLS responder.
const char kUsage[] =
    "usage: mgmtserver --cert CHAIN.pem --key KEY.pem [--address IP] [--port N] [--client-ca CA.pem]\n"
    "                  [--files DIR] [--script FILE.json] [--record FILE] [--statuses FILE] [--port-file FILE]\n"
    "                  [--arrivals FILE]\n"
    "       mgmtserver --cert CHAIN.pem --key KEY.pem --raw ANSWER-FILE [--hold] [--port-file FILE]\n";

// Reads the whole file as binary; used for the script and the raw answer.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_port_file(const std::string &path, uint16_t port) {
    // An empty path writes nothing; a failed write or rename throws, which main reports with exit
    // status 1.
    if (path.empty())
        return;
    // Written whole under a temporary name, so a script waiting for the file never reads half.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp);
        out << port << '\n';
        if (!out)
            throw std::runtime_error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot rename " + tmp);
}

// sigwait takes SIGINT or SIGTERM, blocked by main in every thread; which one arrived is not used
// and the exit status is always 0.
int wait_for_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    mgmtserver::Config config;
    std::string script, raw, port_file;
    bool hold = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the value, or prints the usage and exits with status 2 when
        // the option is last.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "mgmtserver: " << a << " needs a value\n" << kUsage;
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--cert") config.cert_chain_file = value();
        else if (a == "--key") config.key_file = value();
        else if (a == "--address") config.address = value();
        else if (a == "--port") config.port = static_cast<uint16_t>(std::stoi(value()));
        else if (a == "--client-ca") config.client_ca_file = value();
        else if (a == "--files") config.files_dir = value();
        else if (a == "--script") script = value();
        else if (a == "--record") config.record_file = value();
        else if (a == "--statuses") config.status_file = value();
        else if (a == "--arrivals") config.arrivals_file = value();
        else if (a == "--port-file") port_file = value();
        else if (a == "--raw") raw = value();
        else if (a == "--hold") hold = true;
        else {
            std::cerr << kUsage;
            return 2;
        }
    }
    // Both modes need a certificate chain and a key.
    if (config.cert_chain_file.empty() || config.key_file.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    // Signals are taken by sigwait on the main thread only: block them before any thread starts.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A write to a client that has gone, as after cut or stall, then fails with an error instead
    // of ending the process.
    signal(SIGPIPE, SIG_IGN);
    try {
        // Raw mode uses only the certificate, key, answer file, --hold and the port file; the
        // other options are parsed but unused.
        if (!raw.empty()) {
            mgmtserver::RawTlsResponder responder(config.cert_chain_file, config.key_file);
            responder.set_answer(read_file(raw), hold ? mgmtserver::RawTlsResponder::After::Hold
                                                      : mgmtserver::RawTlsResponder::After::Close);
            responder.start();
            write_port_file(port_file, responder.port());
            std::cout << "mgmtserver: raw answers on " << responder.url("/") << std::endl;
            return wait_for_signal();
        }
        if (!script.empty()) {
            // One script text feeds all four parsers, each reading its own members.
            const std::string text = read_file(script);
            config.routes = mgmtserver::parse_script(text);
            config.oma = mgmtserver::parse_oma_script(text);
            config.json_services = mgmtserver::parse_json_services(text);
            // The campaign's base directory is the script's: "tests/run.json" gives "tests", a
            // bare "run.json" gives ".".
            const size_t slash = script.rfind('/');
            config.campaign = mgmtserver::parse_campaign_script(text, slash == std::string::npos ? "." : script.substr(0, slash));
        }
        mgmtserver::Server server(config);
        server.start();
        // Written after start, once server.port() reports the port in use.
        write_port_file(port_file, server.port());
        std::cout << "mgmtserver: serving " << server.url("/") << std::endl;
        // The server lives until the signal arrives and is destroyed on leaving the try block.
        return wait_for_signal();
    } catch (const std::exception &e) {
        std::cerr << "mgmtserver: " << e.what() << '\n';
        return 1;
    }
}
