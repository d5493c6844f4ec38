// The client library's download against a server that accepts the request and then stays silent: the
// first-byte time-out ends it (waits about a second, hence its own executable labelled slow).
#include <gtest/gtest.h>

#include "facade_support.hpp"
#include "mgmtserver/rawtls.h"

using namespace facadetest;

namespace {

TEST(FacadeSilentServer, FirstByteTimeOutEndsTheDownload) {
    mgmtserver::RawTlsResponder raw(server_pki() + "/server-chain.pem", server_pki() + "/server.key");
    raw.set_answer("", mgmtserver::RawTlsResponder::After::Hold);
    raw.start();
    download d(raw.url("/files/image.bin"), true, server_pki() + "/trust.pem");
    d.req.first_byte_timeout_ms = 500;
    ASSERT_EQ(d.run(), 0);
    EXPECT_NE(d.handle->result, 0);
    EXPECT_TRUE(d.pieces.empty());
    EXPECT_EQ(d.handle->received, 0u);
    raw.stop();
}

} // namespace
