// certforge: creates one bus-node certificate signed by the unit's local CA.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <getopt.h>
#include <unistd.h>

#include "basekit_log.h"
#include "certkit.h"

namespace {

// Parses the command line into an output directory, a semicolon-separated handler list, a node
// type and a label, then passes them with the fixed validity kDays to generate_node_certifiate.
// Every exit goes through finish, so the log is closed whatever the outcome. A missing argument
// ends with status 255 before anything is generated. After success, <path>/<label>/cert.pem is
// passed to openssl_validate_date, whose result does not change the exit status.
constexpr int kDays = 10;

// Called for -h, for an unknown option, and for an option given without its argument.
void usage() {
    dbglog(LOGGIT_INFO, "Options:\n");
    dbglog(LOGGIT_INFO, "\t-p <path>: Specifies the path where the generated certificates will be stored\n");
    dbglog(LOGGIT_INFO, "\t-c <type Handler>: Defines the certificate's configuration, indicating specific handler type\n");
    dbglog(LOGGIT_INFO, "\t-a: This flag might indicate an 'agent'\n");
    dbglog(LOGGIT_INFO, "\t-l <Label>: Sets a label or identifier for the generated certificates\n");
}

// Common exit path that returns status unchanged, so callers write return finish(n).
int finish(int status) {
    sleep(1);  // lets the log writer flush
    logClose();
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    logInit(nullptr, nullptr, 5);
    const char *path = nullptr, *handlers = nullptr, *label = nullptr, *type = nullptr;
    int opt;
    // -a and -g both set type, so the later one on the command line wins. 'h' has no case of its
    // own and falls into the usage exit with status 1.
    while ((opt = getopt(argc, argv, "p:c:hagl:")) != -1) {
        switch (opt) {
        case 'p':
            path = optarg;
            break;
        case 'c':
            handlers = optarg;
            break;
        case 'a':
            type = "UA";
            break;
        case 'g':
            type = "GROUP";
            break;
        case 'l':
            label = optarg;
            break;
        default:
            usage();
            return finish(1);
        }
    }
    std::vector<std::string> items;
    if (handlers) {
        std::string all(handlers);
        size_t start = 0;
        // Splits on ';' and skips empty pieces, so "x;;y;" yields {"x","y"}. The <= lets a last
        // piece with no trailing ';' be taken; after it, start becomes size()+1 and the loop ends.
        while (start <= all.size()) {
            size_t end = all.find(';', start);
            if (end == std::string::npos)
                end = all.size();
            if (end > start)
                items.push_back(all.substr(start, end - start));
            start = end + 1;
        }
    }
    // names points into the strings held by items, which is not changed again, so the pointers
    // stay valid through the generate call.
    std::vector<char *> names;
    for (auto &s : items)
        names.push_back(s.data());
    if (!path || names.empty() || !label || !type) {
        dbglog(LOGGIT_INFO, "Invalid parameter passed InvehclePath=%s days=%d type=%p nmemb=%d NodeType=%s label=%s\n",
               path ? path : "null", kDays, static_cast<void *>(names.data()), static_cast<int>(names.size()),
               type ? type : "null", label ? label : "null");
        return finish(255);
    }
    dbglog(LOGGIT_INFO, "Generating Certificate using below Info:\n");
    dbglog(LOGGIT_INFO, "Type Handler : %s\n", handlers);
    dbglog(LOGGIT_INFO, "Validity: %d\n", kDays);
    dbglog(LOGGIT_INFO, "Node Type: %s\n", type);
    dbglog(LOGGIT_INFO, "Certificate Path %s/%s\n", path, label);
    if (generate_node_certifiate(path, kDays, names.data(), static_cast<int>(names.size()), type, label) != 0) {
        dbglog(LOGGIT_INFO, "Ceritificate generation failed\n");
        return finish(255);
    }
    dbglog(LOGGIT_INFO, "Ceritificate Generated Successfully\n");
    std::string cert = std::string(path) + "/" + label + "/cert.pem";
    openssl_validate_date(cert.c_str(), nullptr);
    return finish(0);
}
