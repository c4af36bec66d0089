// What the tests of every QUIC connection implementation share (header only, not linked into the
// engine): checks of the interface's promises that hold for the in-memory pair and for our
// endpoint alike.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "common/net/net_testing.h"
#include "common/runtime/runtime.h"
#include "transport/quic/api/quic.h"

namespace orvane::transport::quic::quictest {

using net::nettest::AsBytes;

// The sending side of a stream the server accepted ends, and its WaitSendEnded completes, when
// the client stops reading (STOP_SENDING), when the server ends it (FIN) or abandons it (reset),
// and when the connection closes; a stream still in use keeps it waiting.
Task<void> CheckWaitSendEnded(ConnectionPtr client, ConnectionPtr server,
                              const std::function<Task<void>()>& settle) {
  std::vector<StreamPtr> accepted;
  std::vector<std::shared_ptr<bool>> ended;
  std::vector<StreamPtr> opened;
  for (int i = 0; i < 4; ++i) {
    auto c = co_await client->OpenStream();
    CO_ASSERT(c.has_value());
    CO_ASSERT((co_await (*c)->Write(AsBytes("x"))).has_value());
    opened.push_back(*c);
    auto s = co_await server->AcceptStream();
    CO_ASSERT(s.has_value());
    auto st = *s;
    auto done = std::make_shared<bool>(false);
    runtime::Spawn(server->GetExecutor(), [st, done]() -> Task<void> {
      co_await st->WaitSendEnded();
      *done = true;
    }, "watch");
    accepted.push_back(st);
    ended.push_back(done);
  }
  co_await settle();
  for (auto& e : ended) EXPECT_FALSE(*e);
  opened[0]->CancelRead(7);
  co_await settle();
  EXPECT_TRUE(*ended[0]);
  EXPECT_FALSE(*ended[1]);
  CO_ASSERT((co_await accepted[1]->CloseWrite()).has_value());
  co_await settle();
  EXPECT_TRUE(*ended[1]);
  accepted[2]->CancelWrite(9);
  co_await settle();
  EXPECT_TRUE(*ended[2]);
  EXPECT_FALSE(*ended[3]);
  (void)client->CloseWithError(0, "bye");
  co_await settle();
  EXPECT_TRUE(*ended[3]);
}


}  // namespace orvane::transport::quic::quictest
