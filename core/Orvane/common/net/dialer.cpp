/*
 * Wraps a plain dial function as a Dialer, so code holding a DialerPtr can call it like any other;
 * stream dials go to the function, while packet listens end in an error.
 */
#include "common/net/dialer.h"

namespace orvane::net {

namespace {

class FuncDialer final : public Dialer {
 public:
  explicit FuncDialer(DialFunc f) : f_(std::move(f)) {}
  // Dialer
  boost::asio::awaitable<Result<ConnPtr>> DialContext(const context::Context& ctx,
                                                      const std::string& network,
                                                      const netip::Destination& dest) override {
    // Not a coroutine: the awaitable made by f_ goes straight back, so an empty f_ throws
    // std::bad_function_call here, before anything is awaited.
    return f_(ctx, network, dest);
  }
  boost::asio::awaitable<Result<PacketConnPtr>> ListenPacket(const context::Context&,
                                                             const std::string& network,
                                                             const std::string&,
                                                             const netip::AddrPort&) override {
    co_return Fail(Errorf("listen %s: not supported by this dialer", network));
  }

 private:
  DialFunc f_;
};

}  // namespace

DialerPtr MakeDialer(DialFunc f) { return std::make_shared<FuncDialer>(std::move(f)); }

}  // namespace orvane::net
