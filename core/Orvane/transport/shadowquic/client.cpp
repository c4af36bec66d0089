/*
 * Shares one QUIC connection among TCP and UDP users. DialContext and ListenPacket both begin in
 * GetConn, which reuses the live connection or dials another, then open a stream and write a
 * request at its head. mu_ is held through a whole dial so that dials do not overlap, while
 * state_mu_ guards conn_ and closed_ without being held over a wait, which lets CloseNow act
 * during a dial.
 */
#include "transport/shadowquic/client.h"

#include "common/runtime/runtime.h"
#include "transport/shadowquic/executor.h"
#include "transport/shadowquic/quic_setup.h"

namespace orvane::transport::shadowquic {

namespace {

constexpr auto kNegotiationTimeout = std::chrono::seconds(10);

// A coroutine so that RunOn can carry it to the connection's executor; the values are owned by its
// frame.
Task<Status> InstallNamed(quic::ConnectionPtr c, std::string name, int cwnd, std::string profile) {
  SetCongestionController(*c, name, cwnd, profile);
  co_return Ok();
}

Task<Result<quic::StreamPtr>> OpenOn(ConnStatePtr st, context::Context ctx) {
  co_return co_await context::Run(ctx, st->Conn()->OpenStream());
}

// The UDP request at the head of a new stream; on failure the stream's sending side ends.
Task<Status> RequestOn(quic::StreamPtr s, uint8_t command) {
  if (auto w = co_await WriteRequest(*s, command, UnspecifiedAddr()); !w) {
    (void)co_await s->CloseWrite();
    co_return w;
  }
  co_return Ok();
}

}  // namespace

Task<Result<ConnStatePtr>> Client::GetConn(const context::Context& ctx) {
  // A second caller waits here during a dial, then finds conn_ set and shares it.
  auto guard = co_await mu_.Lock();
  if (!guard) co_return Fail(guard.error());
  {
    std::lock_guard lk(state_mu_);
    if (closed_) co_return Fail(net::ErrClosed());
    // A connection that has ended falls through and is replaced below.
    if (conn_ && !conn_->Closed()) co_return conn_;
  }
  if (!option_.dial) co_return Fail(ErrDialFunctionNil());
  auto c = co_await option_.dial(ctx);
  if (!c) co_return Fail(c.error());
  auto conn = *c;
  (void)co_await RunOn<Status>(conn->GetExecutor(),
                               InstallNamed(conn, option_.congestion_controller, option_.cwnd,
                                            option_.bbr_profile));
  auto st = ConnState::New(conn);
  {
    std::lock_guard lk(state_mu_);
    // CloseNow does not take mu_, so it may have run during the dial. It could not see this
    // connection, which must then be closed here.
    if (closed_) {
      (void)st->CloseWithError(0, "client closed");
      co_return Fail(net::ErrClosed());
    }
    conn_ = st;
  }
  if (BrutalEnabled()) {
    auto self = shared_from_this();
    // Not awaited: the caller gets the connection at once and negotiation can change the sender
    // later.
    runtime::Spawn(
        st->GetExecutor(), [self, st] { return self->NegotiateBrutal(st); },
        "shadowquic brutal negotiation");
  }
  co_return st;
}

Task<Result<net::ConnPtr>> Client::DialContext(const context::Context& ctx, const constant::Metadata& m) {
  auto st = co_await GetConn(ctx);
  if (!st) co_return Fail(st.error());
  auto target = MetadataAddr(m);
  if (!target) co_return Fail(target.error());
  auto s = co_await RunOn<Result<quic::StreamPtr>>((*st)->GetExecutor(), OpenOn(*st, ctx));
  if (!s) co_return Fail(s.error());
  auto conn = std::make_shared<StreamConn>(*s, (*st)->Conn()->LocalAddr(), (*st)->Conn()->RemoteAddr());
  // The request goes through the wrapper, which moves the write to the stream's executor; closing
  // the wrapper on failure also gives up the stream.
  if (auto w = co_await WriteRequest(*conn, kCommandTCPConnect, *target); !w) {
    (void)conn->Close();
    co_return Fail(w.error());
  }
  co_return net::ConnPtr(conn);
}

Task<Result<net::PacketConnPtr>> Client::ListenPacket(const context::Context& ctx, const constant::Metadata&) {
  auto st = co_await GetConn(ctx);
  if (!st) co_return Fail(st.error());
  auto s = co_await RunOn<Result<quic::StreamPtr>>((*st)->GetExecutor(), OpenOn(*st, ctx));
  if (!s) co_return Fail(s.error());
  // The command tells the server how packets will travel, so it must come from the same option as
  // the mode given to the association.
  const uint8_t command = option_.udp_over_stream ? kCommandUDPStream : kCommandUDPDatagram;
  // RequestOn has already ended the sending side if this fails.
  if (auto w = co_await RunOn<Status>((*st)->GetExecutor(), RequestOn(*s, command)); !w) {
    co_return Fail(w.error());
  }
  co_return net::PacketConnPtr(Association::New(
      *st, *s, option_.udp_over_stream ? UdpMode::kStream : UdpMode::kDatagram, option_.clock));
}

Task<Status> Client::Close() {
  // Waits out a dial in progress, so that conn_ holds its result when read below.
  auto guard = co_await mu_.Lock();
  ConnStatePtr st;
  {
    std::lock_guard lk(state_mu_);
    closed_ = true;
    st = conn_;
  }
  if (st) co_return st->CloseWithError(0, "client closed");
  co_return Ok();
}

Status Client::CloseNow() {
  ConnStatePtr st;
  {
    std::lock_guard lk(state_mu_);
    closed_ = true;
    st = conn_;
  }
  if (st) return st->CloseWithError(0, "client closed");
  return Ok();
}

Task<void> Client::NegotiateBrutal(ConnStatePtr st) {
  // The time-out needs a clock; without one the installed controller stays.
  if (!option_.clock) co_return;
  // Derived from the connection's context, so the end of the connection stops the negotiation too.
  auto [ctx, cancel] = context::WithTimeout(context::WithClock(st->Ctx(), option_.clock), kNegotiationTimeout);
  auto s = co_await context::Run(ctx, st->Conn()->OpenStream());
  if (!s) {
    cancel();
    co_return;
  }
  // The request write does not run under ctx, so the stream gets a time limit of its own.
  auto stream = *s;
  (void)stream->SetDeadline(option_.clock->Now() + kNegotiationTimeout);
  if (auto w = co_await WriteBrutalNegotiationRequest(*stream, option_.receive_bps); w) {
    auto r = co_await context::Run(ctx, ReadBrutalNegotiationResponse(*stream));
    // A failed or late reply changes nothing: the controller installed by GetConn stays in use.
    if (r) {
      const uint64_t v = r->rate;
      // A reply of 0 sets no limit. With send_bps at 100, a reply of 50 gives 50, 200 gives 100
      // and 0 gives 100. With send_bps at 0 the result is 0, which selects BBR.
      const uint64_t a = v == 0 ? option_.send_bps : std::min(v, option_.send_bps);
      if (r->fell_back || a == 0) {
        SetCongestionController(*st->Conn(), "bbr", option_.cwnd, option_.bbr_profile);
      } else {
        SetBrutalCongestionController(*st->Conn(), a);
      }
    }
  }
  (void)co_await stream->CloseWrite();
  cancel();
}

}  // namespace orvane::transport::shadowquic
