// The QUIC settings of the DNS over QUIC and DNS over HTTP/3 upstreams keep a connection that sits
// idle between queries alive past the idle timeout.
#include "dns/quic_upstream.h"

#include <gtest/gtest.h>

#include "transport/quic/endpoint/endpoint_testing.h"

namespace orvane::dns {
namespace {

namespace ep = transport::quic::endpoint;

// On the manual clock a minute passes without a query against a server whose idle timeout is
// 30 s: the connection stays open and the server keeps hearing from it.
TEST(QuicUpstream, AnIdleConnectionOutlivesTheIdleTimeout) {
  // A keep-alive of 20 s: fewer packets in the minute than a 10 s one.
  ep::endpointtest::ExpectIdleConnectionOutlivesTheIdleTimeout(
      QuicUpstreamOptions(QuicDialParams{}, ep::endpointtest::TestClientTls()), 2);
}

}  // namespace
}  // namespace orvane::dns
