#include "transport/mux/client.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "common/runtime/runtime.h"

namespace orvane::transport::mux {

namespace asio = boost::asio;

std::optional<size_t> PickCarrier(std::span<const size_t> streams, const CarrierLimits& limits) {
  if (streams.empty()) return std::nullopt;
  size_t best = 0;
  for (size_t i = 1; i < streams.size(); ++i) {
    if (streams[i] < streams[best]) best = i;
  }
  const size_t n = streams[best];
  if (n == 0) return best;
  int min_streams = limits.min_streams;
  if (limits.max_connections > 0) {
    if (static_cast<int>(streams.size()) >= limits.max_connections || static_cast<int>(n) < min_streams) {
      return best;
    }
    return std::nullopt;
  }
  if (limits.max_streams > 0) {
    if (static_cast<int>(n) < limits.max_streams) return best;
    return std::nullopt;
  }
  if (min_streams <= 0) min_streams = 8;
  if (static_cast<int>(n) < min_streams) return best;
  return std::nullopt;
}

namespace {
template <class T>
Task<T> On(net::Executor ex, Task<T> t) {  // ex by value: the coroutine starts later
  auto here = co_await asio::this_coro::executor;
  if (here == ex) co_return co_await std::move(t);
  co_return co_await runtime::AwaitOn(ex, std::move(t));
}
Task<Status> CloseWriteOn(net::ConnPtr c) {
  co_await net::wrap::CloseWrite(c);
  co_return Ok();
}
}  // namespace

Task<Result<size_t>> ExecutorConn::Read(std::span<uint8_t> b) {
  return On(next_->GetExecutor(), next_->Read(b));
}
Task<Result<size_t>> ExecutorConn::Write(std::span<const uint8_t> b) {
  return On(next_->GetExecutor(), next_->Write(b));
}
Task<Status> ExecutorConn::CloseWrite() {
  auto task = CloseWriteOn(next_);
  co_return co_await On(next_->GetExecutor(), std::move(task));
}

Result<std::shared_ptr<Client>> Client::New(net::Executor ex, ClientOptions opts) {
  if (!opts.dial) return Fail(Error::New("mux client: no dialer"));
  if (opts.brutal.enabled) opts.limits = {.max_connections = 1};
  opts.clock = clock::Require(opts.clock, "mux client");
  return std::shared_ptr<Client>(new Client(std::move(ex), std::move(opts)));
}

size_t Client::Carriers() const {
  return static_cast<size_t>(std::count_if(sessions_.begin(), sessions_.end(),
                                           [](const CarrierPtr& s) { return !s->IsClosed(); }));
}

void Client::Reset() {
  asio::dispatch(ex_, [self = shared_from_this()] {
    for (auto& s : self->sessions_) (void)s->Close();
    self->sessions_.clear();
  });
}

Task<Result<CarrierPtr>> Client::PickOrDial() {
  std::erase_if(sessions_, [](const CarrierPtr& s) { return s->IsClosed() || s->RemoteGoneAway(); });
  std::vector<size_t> load;
  for (auto& s : sessions_) load.push_back(s->NumStreams());
  if (auto i = PickCarrier(load, opts_.limits)) co_return sessions_[*i];
  auto raw = co_await opts_.dial();
  if (!raw) co_return Fail(raw.error());
  auto carrier = ClientCarrier(*raw, {opts_.protocol, opts_.padding});
  CarrierPtr s;
  if (opts_.protocol == Protocol::kH2mux) {
    s = H2Session::New(carrier, opts_.clock);
  } else {
    s = SessionCarrier(Session::New(carrier, *WireOf(opts_.protocol), true,
                                    CarrierConfig(opts_.protocol, opts_.clock)));
  }
  sessions_.push_back(s);
  if (opts_.brutal.enabled) co_await SetUpBrutal(s, *raw);
  co_return s;
}

Task<void> Client::SetUpBrutal(const CarrierPtr& carrier, const net::ConnPtr& raw) {
  auto st = co_await carrier->Open();
  if (!st) {
    log::Debugln("[mux] brutal exchange: %s", st.error().Text());
    co_return;
  }
  StreamRequest req{0, netip::SocksAddr::Parse(std::string(kBrutalExchangeHost) + ":0")};
  auto stream = ClientStream(*st, std::move(req));
  auto peer = co_await ExchangeBrutalRates(stream, opts_.brutal.receive_bps);
  (void)stream->Close();
  if (!peer) {
    log::Debugln("[mux] brutal exchange: %s", peer.error().Text());
    co_return;
  }
  uint64_t rate = opts_.brutal.send_bps;
  if (*peer != 0 && (rate == 0 || *peer < rate)) rate = *peer;
  if (auto set = SetBrutal(raw, rate); !set) log::Debugln("[mux] %s", set.error().Text());
}

Task<Result<net::ConnPtr>> Client::OpenHere(StreamRequest r) {
  auto self = shared_from_this();
  auto mu = pick_mu_;
  auto guard = co_await mu->Lock();
  if (!guard) co_return Fail(guard.error());
  auto s = co_await PickOrDial();
  if (!s) co_return Fail(s.error());
  auto st = co_await (*s)->Open();
  guard->Unlock();
  if (!st) co_return Fail(st.error());
  co_return ClientStream(*st, std::move(r));
}

Task<Result<net::ConnPtr>> Client::DialTCP(netip::SocksAddr dest) {
  auto here = co_await asio::this_coro::executor;
  // (Temporaries stay out of co_await expressions: some compilers destroy them twice.)
  StreamRequest req{0, std::move(dest)};
  auto open = OpenHere(std::move(req));
  auto c = co_await On(ex_, std::move(open));
  if (!c) co_return Fail(c.error());
  if (here == ex_) co_return *c;
  co_return net::ConnPtr(std::make_shared<ExecutorConn>(*c));
}

Task<Result<net::PacketConnPtr>> Client::ListenPacket(netip::SocksAddr dest) {
  auto here = co_await asio::this_coro::executor;
  StreamRequest req{kFlagUDP | kFlagPacketAddr, dest};
  auto open = OpenHere(std::move(req));
  auto c = co_await On(ex_, std::move(open));
  if (!c) co_return Fail(c.error());
  net::ConnPtr stream = *c;
  if (here != ex_) stream = std::make_shared<ExecutorConn>(stream);
  co_return net::PacketConnPtr(std::make_shared<StreamPacketConn>(stream, std::move(dest), true));
}

}  // namespace orvane::transport::mux
