// qm7broker: the bus broker program.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "broker.hpp"

namespace {

qm7::Broker *g_broker = nullptr;

void on_signal(int) {
    if (g_broker)
        g_broker->stop();
}

int usage() {
    std::fprintf(stderr, "usage: qm7broker --cert FILE --key FILE --ca FILE [--listen HOST:PORT] "
                         "[--port-file FILE] [--quiet]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    qm7::BrokerOptions opts;
    std::string port_file;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after a flag and advances i past it; it gives false when the flag is
        // the last argument, which ends in the usage message.
        auto value = [&](std::string &out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "--cert")
            ok = value(opts.cert);
        else if (a == "--key")
            ok = value(opts.key);
        else if (a == "--ca")
            ok = value(opts.ca);
        else if (a == "--listen")
            ok = value(opts.listen);
        else if (a == "--port-file")
            ok = value(port_file);
        else if (a == "--quiet")
            opts.verbose = false;
        else
            return usage();
        if (!ok)
            return usage();
    }
    if (opts.cert.empty() || opts.key.empty() || opts.ca.empty())
        return usage();

    // With SIGPIPE ignored, writing to a peer that has closed returns an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    qm7::Broker broker(opts);
    std::string why;
    if (!broker.start(&why)) {
        std::fprintf(stderr, "qm7broker: %s\n", why.c_str());
        return 1;
    }
    g_broker = &broker;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Written only after start(), because port() is meaningful only then; a listen address with
    // port 0 is resolved to the real port here.
    if (!port_file.empty()) {
        // Written to a temporary name first, so a reader never sees half a number.
        std::string tmp = port_file + ".tmp";
        {
            std::ofstream out(tmp);
            out << broker.port() << "\n";
        }
        std::rename(tmp.c_str(), port_file.c_str());
    }
    std::printf("qm7broker listening on port %d\n", broker.port());
    // Flushed because stdout may be a pipe, so a reader learns the port before run() blocks.
    std::fflush(stdout);
    broker.run();
    g_broker = nullptr;
    return 0;
}
