#include "listener/restls/builder.h"

#include <boost/asio/this_coro.hpp>

#include "common/runtime/runtime.h"
#include "listener/inner/inner.h"
#include "log/log.h"

namespace orvane::listener::restls {

namespace tr = transport::restls;
namespace asio = boost::asio;

Result<tr::ServerConfigPtr> New(constant::TunnelPtr tunnel, const config::ResTLS& s, clock::ClockPtr clock) {
  auto dial = [tunnel, proxy = s.proxy, clock](const context::Context&, const std::string&,
                                               const std::string& address) -> net::Task<Result<net::ConnPtr>> {
    auto ex = co_await asio::this_coro::executor;
    co_return inner::HandleTcp(ex, tunnel, address, proxy, clock);
  };
  const size_t min_len = s.min_record_len > 0 ? static_cast<size_t>(s.min_record_len) : 0;
  return tr::NewServerConfig(s.dest, s.password, s.restls_script, min_len, s.rate_limit, dial, std::move(clock));
}

net::Task<net::ConnPtr> Handshake(net::ConnPtr conn, tr::ServerConfigPtr cfg, std::chrono::milliseconds timeout) {
  (void)conn->SetReadDeadline(cfg->clock->Now() + timeout);
  Result<net::ConnPtr> out = Fail(tr::ErrRelayed());
  std::exception_ptr fault;
  try {
    out = co_await tr::Server(context::Background(), conn, cfg.get());
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) {
    log::Errorln("restls server panic: %s\n%s", runtime::DescribeFault(fault), runtime::StackText());
    (void)conn->Close();
    co_return nullptr;
  }
  if (!out) {
    if (!Is(out.error(), tr::ErrRelayed())) log::Debugln("[Restls] %s", out.error().Text());
    (void)conn->Close();
    co_return nullptr;
  }
  (void)conn->SetReadDeadline({});
  co_return *out;
}

}  // namespace orvane::listener::restls
