// The simulated ECU of the flashing agent's CAN tests: started from a script in the test's
// directory, stopped on destruction.
#ifndef FLASHAGENT_TESTS_ECUSIM_FIXTURE_H
#define FLASHAGENT_TESTS_ECUSIM_FIXTURE_H

#include "can_fixture.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class EcuSim {
  public:
    explicit EcuSim(const std::string &script) : dir_(canharness::test_dir()) {
        std::ofstream(dir_ + "/ecu.script") << script;
        std::remove((dir_ + "/ecu.ready").c_str());  // a simulator of the test before left its own
        child_ = std::make_unique<canharness::Child>(
            std::vector<std::string>{ECUSIM_PATH, "--script", dir_ + "/ecu.script", "--dir", dir_, "--ready",
                                     dir_ + "/ecu.ready"},
            dir_ + "/ecusim.out");
        ready_ = canharness::Child::wait_for_file(dir_ + "/ecu.ready", 10000ms);
    }
    bool ready() const { return ready_; }
    // Stops the simulator; its request log and memory dump are then on disk.
    int stop() { return child_->stop(); }
    std::string log() const { return read_file(dir_ + "/requests.log"); }
    std::string memory() const { return read_file(dir_ + "/memory.bin"); }

  private:
    std::string dir_;
    std::unique_ptr<canharness::Child> child_;
    bool ready_ = false;
};

#endif
