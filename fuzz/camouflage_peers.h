// The two peers of the camouflage server targets: a client that sends the fuzz input and keeps
// what it is answered, and the real site behind the server, which keeps what reaches it.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <span>
#include <vector>

#include "common/net/conn.h"
#include "common/net/wrap/relay.h"

namespace fuzzing {

// Writes all of bytes, ends its side, then reads the answer until the server ends.
inline orvane::net::Task<void> FeedAndCollect(orvane::net::ConnPtr peer, const std::vector<uint8_t>* bytes,
                                              std::vector<uint8_t>* answered) {
  std::span<const uint8_t> rest(*bytes);
  while (!rest.empty()) {
    auto w = co_await peer->Write(rest);
    if (!w) co_return;
    rest = rest.subspan(*w);
  }
  co_await orvane::net::wrap::CloseWrite(peer);
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = co_await peer->Read(buf);
    if (!r) break;
    answered->insert(answered->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
}

// The site: once the server dialled it (site set) it reads until the end; with no dial by the
// time the server is done (served), nothing.
inline orvane::net::Task<void> RecordSite(orvane::net::ConnPtr* site, const bool* served, std::vector<uint8_t>* got) {
  while (!*site && !*served)
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  if (!*site) co_return;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = co_await (*site)->Read(buf);
    if (!r) break;
    got->insert(got->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  (void)(*site)->Close();
}

}  // namespace fuzzing
