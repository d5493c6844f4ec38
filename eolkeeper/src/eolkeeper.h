// eolkeeper, the boot helper: waits for the end-of-line trigger, provisions the unit (certificates
// from the local CA, the device-management tree through the tree tool), serves its event FIFOs and
// runs the application supervisor.
//
// Threads: the main thread (start-up and the EOL loop), one listener per event FIFO, the PKI worker
// and the supervisor's two threads. The EOL procedure and the PKI worker exclude each other.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "dmtree.h"
#include "records.h"

namespace eolk {

// EOL status values.
enum EolStatus { EOL_NOT_TRIGGERED = 0, EOL_WAIT_CLOCK = 1, EOL_TRIGGERING = 2, EOL_TRIGGERED = 4 };

struct BootContext {
    std::string home;
    std::string data;
    std::string log_dir;  // empty: none
    std::string config;   // the boot configuration file
    std::string production_url;
    TreeHandle tree;
    int eol_status = EOL_NOT_TRIGGERED;  // under eol_lock
    unsigned char year = 0, month = 0, day = 0, hour = 0, minute = 0;  // last triggering (under eol_lock)
    std::string pki_file;
    std::mutex worker_lock;  // hands the PKI file text to the worker
    std::condition_variable worker_cond;
    bool worker_started = false;
    std::mutex eol_lock;  // wakes the EOL loop
    std::condition_variable eol_cond;
    bool eol_requested = false;
    std::mutex run_lock;  // the EOL procedure and the PKI worker, one at a time
    bool dmacc_done = false;
    bool supervisor_started = false;
    FifoAccess fifo;
};

// Record names of the EOL flags.
inline constexpr const char *kTriggeringRecord = "../eol.triggering";
inline constexpr const char *kTriggeredRecord = "../eol.triggered";
inline constexpr const char *kPkiReadyRecord = "pki_ready";
inline constexpr int kNodeSetVersion = 860;

// Removes the triggered flag, writes the triggering flag with the current time and wakes the EOL
// loop. 0 or -1.
int set_eol_triggering(BootContext &ctx);

// Cleans the work directories, issues the certificates and writes the tree. 0 or -1. Takes run_lock
// itself only through its callers.
int eol_procedure(BootContext &ctx);

// Writes the four server certificate nodes. 0 or -1.
int write_server_certs(BootContext &ctx);

// The PKI worker's work (run on its thread or inline at start-up).
void pki_work(BootContext &ctx);

// The program: parses argv and runs until killed. Returns the exit status.
int eolkeeper_main(int argc, char **argv);

}  // namespace eolk
