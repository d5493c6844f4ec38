// An OCSP responder that accepts the connection and never answers: the exchange gives up after
// about 10 seconds of silence. Labelled slow.
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "crypto/nac_keys.h"
#include "crypto_fixture.hpp"

using namespace crypto_test;

namespace {

TEST(ProcessResponderSlow, SilentResponderTimesOut) {
    int port_number = 0;
    int listener = loopback_listener(port_number, true);  // the kernel completes connections; nobody reads
    ASSERT_GE(listener, 0);
    std::string port = std::to_string(port_number);

    OCSP_REQUEST *request = OCSP_REQUEST_new();
    testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    OCSP_RESPONSE *response = process_responder(request, "127.0.0.1", "/", port.c_str(), 0);
    auto waited = std::chrono::steady_clock::now() - start;
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(response, nullptr);
    // It waited the silence out and then gave up on it (the log says why); how much longer a busy
    // machine took is not its doing.
    EXPECT_GE(waited, std::chrono::milliseconds(9500));
    EXPECT_NE(log.find("Timeout on request"), std::string::npos) << log;
    EXPECT_NE(log.find("Error querying OCSP responder"), std::string::npos) << log;
    OCSP_REQUEST_free(request);
    close(listener);
}

}  // namespace
