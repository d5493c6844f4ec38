// Fixture: a UDS configuration with the one ECU "ENGINE", handed to the SOVD resource library.
#ifndef DIAGGATE_TESTS_ONE_ECU_CONFIG_H
#define DIAGGATE_TESTS_ONE_ECU_CONFIG_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sovd/discovery_api.h"

// SetUp writes a UDS configuration with the one ECU ENGINE into a directory named after the
// process id and the test name, so tests and parallel runs do not share files, then points
// DiagTunnelHelper at it; broker.json is passed as a path but not written here.
class OneEcuConfig : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("diaggate_test." + std::to_string(::getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "uds.json") << R"({"configs":[{"type":"CANFD","targetAddress":"0x7E0","name":"ENGINE"}]})";
        DiagTunnelHelper::setConfigLocations((dir_ / "uds.json").string(), (dir_ / "broker.json").string());
    }
    // Removes the whole directory, including any files created there during the test.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

#endif
