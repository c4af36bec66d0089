/*
 * Turns a host or address into a list of IP addresses for one family or both. ResolveIP answers
 * literals itself and passes names to the given Resolver. The system implementation sends the
 * blocking getaddrinfo call to a separate executor and waits for it under the caller's context, so
 * a lookup can be abandoned while the call is still running.
 */
#include "component/dialer/resolver.h"
#include "common/runtime/runtime.h"

#include <netdb.h>
#include <sys/socket.h>

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane::component::dialer {

namespace asio = boost::asio;

// Built on first use and kept from then on, so callers may hold the reference.
const Error& ErrIPVersion() {
  static const Error e = Error::New("ip version error");
  return e;
}

namespace {

Result<std::vector<netip::Addr>> GetAddrInfo(const std::string& host, Family family) {
  addrinfo hints{};
  // Without a socket type, getaddrinfo can list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = family == Family::kV4 ? AF_INET : family == Family::kV6 ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return Fail(Errorf("lookup %s: %s", host, rc == EAI_NONAME ? std::string("no such host")
                                                                : std::string(gai_strerror(rc))));
  }
  std::vector<netip::Addr> out;
  for (auto* p = res; p; p = p->ai_next) {
    netip::Addr a;
    if (p->ai_family == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(p->ai_addr);
      a = netip::AddrFromSlice({reinterpret_cast<const uint8_t*>(&s->sin_addr), 4});
    } else if (p->ai_family == AF_INET6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
      a = netip::AddrFromSlice({reinterpret_cast<const uint8_t*>(&s->sin6_addr), 16});
    }
    bool dup = false;
    for (auto& o : out) dup = dup || o == a;
    // An entry of another family leaves the address invalid and is skipped. The first copy of a
    // repeated address is kept, which preserves the system's order.
    if (a.IsValid() && !dup) out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

class SystemResolver final : public Resolver {
 public:
  explicit SystemResolver(asio::any_io_executor blocking) : blocking_(std::move(blocking)) {}

  asio::awaitable<Result<std::vector<netip::Addr>>> LookupIP(const context::Context& ctx,
                                                             const std::string& host,
                                                             Family family) override {
    // Lookup copies host when it is called. The pool job can outlast this coroutine if ctx ends
    // first, so it must not refer to the caller's string or to this object.
    auto op = runtime::AwaitOn(blocking_, Lookup(host, family));
    co_return co_await context::Run<std::vector<netip::Addr>>(ctx, std::move(op));
  }

 private:
  static asio::awaitable<Result<std::vector<netip::Addr>>> Lookup(std::string host, Family family) {
    co_return GetAddrInfo(host, family);
  }

  asio::any_io_executor blocking_;
};

}  // namespace

ResolverPtr NewSystemResolver(asio::any_io_executor blocking) {
  return std::make_shared<SystemResolver>(std::move(blocking));
}

const Error& ErrNoResolver() {
  static const Error e = Error::New("no resolver");
  return e;
}

asio::awaitable<Result<std::vector<netip::Addr>>> ResolveIP(const context::Context& ctx,
                                                            const ResolverPtr& r,
                                                            const netip::Destination& dest,
                                                            Family family) {
  if (!dest.IsFqdn()) {
    bool v4 = dest.addr.Unmap().Is4();
    if ((family == Family::kV4 && !v4) || (family == Family::kV6 && v4)) {
      co_return Fail(ErrIPVersion());
    }
    co_return std::vector<netip::Addr>{dest.addr};
  }
  if (!r) co_return Fail(ErrNoResolver());
  co_return co_await r->LookupIP(ctx, dest.fqdn, family);
}

asio::awaitable<Result<std::vector<netip::Addr>>> ResolveIP(const context::Context& ctx,
                                                            const ResolverPtr& r,
                                                            const std::string& host,
                                                            Family family) {
  // Awaiting here keeps the temporary Destination alive; returning the inner awaitable would leave
  // it with a dangling reference.
  co_return co_await ResolveIP(ctx, r, netip::Destination::FromHost(host, 0), family);
}

}  // namespace orvane::component::dialer
