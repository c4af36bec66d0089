// Test-only: an echo handler for the TrustTunnel server's "_icmp" channels. The listener of this
// system installs none (its servers answer such requests 501); tests that need the other end of
// an echo channel install this one on a Service of their own.
//
// Every request is recorded, then answered by destination:
//   kSilent      no reply (the client's wait runs into its deadline)
//   kCutShort    the first 21 bytes of a reply, then the channel ends
//   TTL 1        "time exceeded" (type 11, code 0) from kHop
//   otherwise    an echo reply (type 0, or 129 for IPv6) from the destination itself
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "transport/trusttunnel/conn.h"

namespace orvane::transport::trusttunnel::testing {

inline const netip::Addr kSilent = netip::MustParseAddr("127.0.0.9");
inline const netip::Addr kCutShort = netip::MustParseAddr("127.0.0.21");
inline const netip::Addr kHop = netip::MustParseAddr("127.0.0.254");

class IcmpEcho : public std::enable_shared_from_this<IcmpEcho> {
 public:
  struct Seen {
    std::string user;
    PingRequest request;
  };

  // The handler to install as ServerHandler::new_icmp_connection.
  std::function<Task<void>(std::string, IcmpConnPtr)> Handler() {
    std::weak_ptr<IcmpEcho> weak = weak_from_this();
    return [weak](std::string user, IcmpConnPtr c) -> Task<void> {
      for (;;) {
        auto r = co_await c->ReadPingRequest();
        if (!r) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        self->Record(user, *r);
        if (r->dst == kSilent) continue;
        if (r->dst == kCutShort) {
          auto rec = EncodePingReply({.id = r->id, .src = r->dst, .seq = r->seq});
          if (!rec) co_return;
          const std::span<const uint8_t> no_head;
          const std::span<const uint8_t> part(rec->data(), kPingReplySize - 1);
          (void)co_await c->GetChannel()->Write(no_head, part);
          co_return;
        }
        Status st = Ok();
        if (r->ttl == 1) {
          st = co_await c->WritePingResponse(r->id, kHop, 11, 0, r->seq);
        } else {
          const uint8_t type = r->dst.Unmap().Is4() ? 0 : 129;
          st = co_await c->WritePingResponse(r->id, r->dst, type, 0, r->seq);
        }
        if (!st) co_return;
      }
    };
  }

  std::vector<Seen> Requests() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void Record(const std::string& user, const PingRequest& r) {
    std::lock_guard lk(mu_);
    seen_.push_back({user, r});
  }

  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace orvane::transport::trusttunnel::testing
