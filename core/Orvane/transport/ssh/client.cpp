/*
 * Runs an SSH client session over an existing connection and offers TCP streams through it as
 * direct-tcpip channels. Connect does the handshake and authentication, then starts ReadLoop, from
 * then on the only reader of the transport, and optionally KeepAlive. DialTCP registers a Channel
 * under its id, and Dispatch routes incoming messages to it by that id. Channel methods change
 * state and notify events, which wake the coroutines waiting in Read, Write or WaitOpen. Any fatal
 * error ends in Shutdown, which passes it to every channel still registered and to Wait.
 */
#include "transport/ssh/client.h"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <deque>

#include "common/net/event.h"
#include "common/net/op_deadline.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"

namespace orvane::transport::ssh {

namespace asio = boost::asio;

namespace {

std::string_view OpenFailureReason(uint32_t code) {
  switch (code) {
    case 1: return "administratively prohibited";
    case 2: return "connect failed";
    case 3: return "unknown channel type";
    case 4: return "resource shortage";
    default: return "unknown reason";
  }
}
}  // namespace

const Error& ErrKeepAliveTimeout() {
  static const Error e = Error::New("ssh: keepalive timeout", Error::kTimeout);
  return e;
}

const Error& ErrClientClosed() {
  static const Error e = Error::New("ssh: client closed");
  return e;
}

// One direct-tcpip channel. Lives on the client's executor.
class Channel final : public net::Conn,
                      public net::wrap::WriteCloser,
                      public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::shared_ptr<Client> c, uint32_t id)
      : c_(std::move(c)),
        id_(id),
        ex_(c_->ex_),
        rd_ev_(ex_),
        wr_ev_(ex_),
        rd_dl_(ex_, c_->cfg_.clock),
        wr_dl_(ex_, c_->cfg_.clock),
        recv_left_(c_->cfg_.window) {}

  net::Executor GetExecutor() const override { return ex_; }

  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    // Holds the channel alive while the coroutine is suspended, even if the caller drops its last
    // reference.
    auto self = shared_from_this();
    for (;;) {
      if (closed_) co_return Fail(net::ErrClosed());
      if (rd_dl_.Expired()) co_return Fail(net::ErrDeadlineExceeded());
      if (b.empty()) co_return 0;
      // Buffered bytes are served before the end of stream or an error is reported, so data that
      // arrived ahead of the server's EOF is not lost.
      if (buffered_ > 0) {
        size_t n = 0;
        // One read may span several packets. With chunks of 100 and 50 bytes and room for 120, the
        // first chunk is used up and popped, the second advances by 20, and 120 bytes are
        // credited.
        while (n < b.size() && !rbuf_.empty()) {
          auto& front = rbuf_.front();
          const size_t k = std::min(b.size() - n, front.end - front.at);
          std::copy_n(front.packet.begin() + static_cast<std::ptrdiff_t>(front.at), k, b.begin() + n);
          n += k;
          front.at += k;
          if (front.at == front.end) rbuf_.pop_front();
        }
        buffered_ -= n;
        co_await Credit(n);
        co_return n;
      }
      if (peer_eof_ || peer_closed_) co_return Fail(net::ErrEOF());
      if (err_) co_return Fail(err_);
      auto why = co_await rd_ev_.Wait(&rd_dl_);
      // Tested before the wake-up reason so that a local Close is reported as such. Any other
      // wake-up goes round the loop and looks at the state afresh.
      if (closed_) co_return Fail(net::ErrClosed());
      if (why == net::OpDeadline::Reason::kDeadline) co_return Fail(net::ErrDeadlineExceeded());
      if (why == net::OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
    }
  }

  // Returns the full size or an error; when it fails part way, the bytes already sent are not
  // reported. An empty b gives 0 without any state check.
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto self = shared_from_this();
    size_t done = 0;
    while (done < b.size()) {
      if (closed_) co_return Fail(net::ErrClosed());
      if (eof_sent_) co_return Fail(net::ErrClosedPipe());
      if (peer_closed_) co_return Fail(net::ErrClosedPipe());
      if (err_) co_return Fail(err_);
      if (wr_dl_.Expired()) co_return Fail(net::ErrDeadlineExceeded());
      if (send_window_ == 0) {
        auto why = co_await wr_ev_.Wait(&wr_dl_);
        if (why == net::OpDeadline::Reason::kDeadline) co_return Fail(net::ErrDeadlineExceeded());
        if (why == net::OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
        // The wake-up may come from a window adjustment, CloseWrite, Close or the end of the
        // connection, so all conditions are tested again.
        continue;
      }
      // With 100000 bytes to send, a window of 50000 and packets of 32768, this sends 32768, then
      // 17232, and then waits. max_packet_ is at least 1, so every pass makes progress.
      const size_t n = std::min<size_t>({b.size() - done, send_window_, max_packet_});
      // Taken off before the send suspends, so another coroutine writing meanwhile cannot spend
      // the same window.
      send_window_ -= static_cast<uint32_t>(n);
      Writer w(kMsgChannelData);
      w.U32(remote_id_).String(b.subspan(done, n));
      if (auto s = co_await c_->Send(w); !s) co_return Fail(s.error());
      done += n;
    }
    co_return done;
  }

  // Ends only the sending direction; Read goes on working. Repeating it, or calling it after the
  // channel has failed, succeeds without sending anything.
  Task<Status> CloseWrite() override {
    auto self = shared_from_this();
    if (closed_) co_return Fail(net::ErrClosed());
    if (eof_sent_ || close_sent_ || err_) co_return Ok();
    // Set before the send suspends, so that no Write starts after the EOF; the notification makes
    // a Write waiting for window fail.
    eof_sent_ = true;
    wr_ev_.Notify();
    Writer w(kMsgChannelEof);
    w.U32(remote_id_);
    co_return co_await c_->Send(w);
  }

  Status Close() override {
    // The atomic exchange lets one caller through and gives later ones ErrClosed. The rest touches
    // executor-bound state, so it is dispatched to ex_, with self keeping the channel alive until
    // it has run.
    if (closed_.exchange(true)) return Fail(net::ErrClosed());
    asio::dispatch(ex_, [self = shared_from_this()] {
      self->rd_ev_.Notify();
      self->wr_ev_.Notify();
      self->rbuf_.clear();
      self->buffered_ = 0;
      self->SendClose();
    });
    return Ok();
  }

  // Both addresses are those of the connection that carries the SSH session, not of the host the
  // channel was opened to.
  net::NetAddrPtr LocalAddr() const override { return c_->t_->Conn()->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override { return c_->t_->Conn()->RemoteAddr(); }
  Status SetReadDeadline(net::TimePoint t) override {
    return net::SetOpDeadline(shared_from_this(), &Channel::rd_dl_, t);
  }
  Status SetWriteDeadline(net::TimePoint t) override {
    return net::SetOpDeadline(shared_from_this(), &Channel::wr_dl_, t);
  }

  // Client side (on the executor).
  Task<Status> WaitOpen() {
    auto self = shared_from_this();
    while (!opened_ && !err_) {
      auto why = co_await rd_ev_.Wait();
      if (why == net::OpDeadline::Reason::kCanceled && !opened_ && !err_) {
        // Cancelled from outside: the channel is given up; the server's answer closes it.
        abandoned_ = true;
        co_return Fail(net::ErrCanceled());
      }
    }
    if (err_) co_return Fail(err_);
    co_return Ok();
  }
  void Confirmed(uint32_t remote, uint32_t window, uint32_t max_packet) {
    remote_id_ = remote;
    send_window_ = window;
    // A peer value of 0 becomes 1, so Write cannot stall on empty packets, and the upper bound is
    // this side's own limit.
    max_packet_ = std::clamp<uint32_t>(max_packet, 1, c_->cfg_.max_packet);
    opened_ = true;
    rd_ev_.Notify();
    // Nobody is waiting for the channel any more. Only now is the server's id for it known, so
    // only now can it be closed.
    if (abandoned_) {
      closed_ = true;
      SendClose();
    }
  }
  void Refused(Error e) {
    err_ = std::move(e);
    // A refused channel never existed on the server, so both sides count as closed and SendClose
    // will send nothing for it.
    peer_closed_ = close_sent_ = true;
    rd_ev_.Notify();
  }
  // Takes the data bytes [at, at + n) of a received packet (kept whole, not copied). False when
  // the server sent beyond the window it was given.
  bool Data(Bytes packet, size_t at, size_t n) {
    if (n > recv_left_) return false;
    recv_left_ -= static_cast<uint32_t>(n);
    // After a local close the bytes still count against the window but are dropped.
    if (closed_ || n == 0) {
      pending_credit_ += n;
      return true;
    }
    buffered_ += n;
    rbuf_.push_back({std::move(packet), at, at + n});
    rd_ev_.Notify();
    return true;
  }
  bool Skip(size_t n) {
    if (n > recv_left_) return false;
    recv_left_ -= static_cast<uint32_t>(n);
    pending_credit_ += n;
    return true;
  }
  void Adjust(uint32_t n) {
    // The sum is made in 64 bits and capped: 4294967000 + 1000 becomes 4294967295 instead of
    // wrapping to a tiny window.
    send_window_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{send_window_} + n, 0xffffffffu));
    wr_ev_.Notify();
  }
  void PeerEof() {
    peer_eof_ = true;
    rd_ev_.Notify();
  }
  void PeerClose() {
    peer_closed_ = true;
    rd_ev_.Notify();
    wr_ev_.Notify();
    // Answers the server's close with this side's own, unless it has already been sent. Once both
    // have happened, the id is removed from the client.
    SendClose();
  }
  void Ended(const Error& e) {
    if (!err_) err_ = e;
    rd_ev_.Notify();
    wr_ev_.Notify();
  }
  bool Finished() const { return close_sent_ && peer_closed_; }
  uint32_t RemoteId() const { return remote_id_; }
  uint32_t Id() const { return id_; }

 private:
  // Gives the server back the window for n bytes read, in steps of half the window.
  Task<void> Credit(size_t n) {
    pending_credit_ += n;
    // With a 65536-byte window the threshold is 32768: after two reads of 20000 the first sends
    // nothing and the second returns 40000 in one message. This avoids an adjustment for every
    // small read.
    if (pending_credit_ < c_->cfg_.window / 2 || close_sent_ || err_) co_return;
    const uint32_t add = static_cast<uint32_t>(pending_credit_);
    pending_credit_ = 0;
    // Raised before the message goes out, because the server may use the new window before this
    // coroutine resumes.
    recv_left_ += add;
    Writer w(kMsgChannelWindowAdjust);
    w.U32(remote_id_).U32(add);
    (void)co_await c_->Send(w);
  }
  // Sends the close at most once. It is called from plain functions that cannot await, hence
  // SendLater. Before the channel is open there is no remote id to address, and after an error the
  // connection is gone, so then it sends nothing and at most drops the channel from the client.
  void SendClose() {
    if (close_sent_ || !opened_ || err_) {
      if (Finished() || err_) c_->Forget(id_);
      return;
    }
    close_sent_ = true;
    Writer w(kMsgChannelClose);
    w.U32(remote_id_);
    c_->SendLater(w.Take());
    if (Finished()) c_->Forget(id_);
  }

  std::shared_ptr<Client> c_;
  uint32_t id_;
  uint32_t remote_id_ = 0;
  net::Executor ex_;
  // A received packet with its unread bytes at [at, end); Read advances at instead of moving data.
  struct Chunk {
    Bytes packet;
    size_t at, end;
  };
  std::deque<Chunk> rbuf_;
  // Until Close discards the buffer, recv_left_ + buffered_ + pending_credit_ equals the
  // configured window: Data and Skip move bytes out of recv_left_, and Credit brings them back.
  size_t buffered_ = 0, pending_credit_ = 0;
  net::Event rd_ev_, wr_ev_;
  net::OpDeadline rd_dl_, wr_dl_;
  uint32_t recv_left_;
  uint32_t send_window_ = 0, max_packet_ = 1;
  // Atomic because Close sets it on the caller's thread; the other flags belong to the executor.
  std::atomic<bool> closed_{false};
  bool opened_ = false, abandoned_ = false;
  bool eof_sent_ = false, close_sent_ = false;
  bool peer_eof_ = false, peer_closed_ = false;
  Error err_;
};

Client::Client(net::ConnPtr conn, ClientConfig cfg)
    : ex_(conn->GetExecutor()), cfg_(std::move(cfg)) {
  cfg_.clock = clock::Require(cfg_.clock, "ssh client");
  // Channels take their limits from cfg_, so they are bounded before any channel exists: a window
  // of at least 65536 bytes and packets of 1024 to 32768.
  cfg_.window = std::max<uint32_t>(cfg_.window, 64 * 1024);
  cfg_.max_packet = std::clamp<uint32_t>(cfg_.max_packet, 1024, 32 * 1024);
  t_ = std::make_unique<Transport>(std::move(conn), cfg_.transport);
  keepalive_timer_ = cfg_.clock->NewTimer(ex_);
}

Client::~Client() = default;

Task<Result<ClientPtr>> Client::Connect(net::ConnPtr conn, ClientConfig cfg) {
  ClientPtr c(new Client(std::move(conn), std::move(cfg)));
  if (auto s = co_await c->t_->Handshake(); !s) co_return Fail(s.error());
  // Authenticate reads replies straight from the transport, so it has to finish before ReadLoop
  // starts, or the two would take each other's packets.
  if (auto s = co_await c->Authenticate(); !s) co_return Fail(s.error());
  // ReadLoop holds its own reference to the client until it ends, so dropping the returned pointer
  // does not stop the session; Close does.
  runtime::Spawn(c->ex_, c->ReadLoop(), "ssh client reader");
  if (c->cfg_.keepalive_interval.count() > 0) {
    runtime::Spawn(c->ex_, c->KeepAlive(), "ssh client keepalive");
  }
  co_return c;
}

// Sends one request and waits for its verdict. False means the server turned the method down and
// another may be tried, while an error ends authentication. A demand to change the password counts
// as a refusal, and method serves only the error text.
Task<Result<bool>> Client::TryAuth(std::string_view method, const Bytes& request) {
  if (auto s = co_await t_->WritePacket(request); !s) co_return Fail(s.error());
  for (;;) {
    auto p = co_await t_->ReadPacket();
    if (!p) co_return Fail(p.error());
    switch ((*p)[0]) {
      case kMsgUserauthSuccess:
        co_return true;
      case kMsgUserauthFailure:
      case kMsgUserauthPasswdChangeReq:
        co_return false;
      case kMsgUserauthBanner:
      case kMsgExtInfo:
      case kMsgGlobalRequest:
        continue;
      default:
        co_return Fail(Errorf("ssh: unexpected message %d in %s authentication", int((*p)[0]),
                              std::string(method)));
    }
  }
}

Task<Status> Client::Authenticate() {
  {
    Writer w(kMsgServiceRequest);
    w.String("ssh-userauth");
    if (auto s = co_await Send(w); !s) co_return Fail(s.error());
  }
  for (;;) {
    auto p = co_await t_->ReadPacket();
    if (!p) co_return Fail(p.error());
    if ((*p)[0] == kMsgServiceAccept) break;
    if ((*p)[0] == kMsgExtInfo) continue;
    co_return Fail(Errorf("ssh: unexpected message %d in reply to the service request", int((*p)[0])));
  }
  std::vector<std::string> tried;
  if (cfg_.key) {
    tried.emplace_back("publickey");
    const auto& pub = cfg_.key->Public();
    const std::string alg = cfg_.key->Algorithm();
    Writer signed_data;
    // The signature covers the session id followed by the same fields as the request below, in the
    // same order. A change to one writer must be made in the other too, or the server cannot
    // verify it. The session id ties the signature to this connection.
    signed_data.String(t_->SessionId()).U8(kMsgUserauthRequest).String(cfg_.user);
    signed_data.String("ssh-connection").String("publickey").Bool(true).String(alg).String(pub.blob);
    auto sig = cfg_.key->Sign(signed_data.Data());
    if (!sig) co_return Fail(sig.error());
    Writer w(kMsgUserauthRequest);
    w.String(cfg_.user).String("ssh-connection").String("publickey").Bool(true).String(alg);
    w.String(pub.blob).String(*sig);
    auto ok = co_await TryAuth("publickey", w.Data());
    if (!ok) co_return Fail(ok.error());
    if (*ok) co_return Ok();
  }
  if (!cfg_.password.empty()) {
    tried.emplace_back("password");
    Writer w(kMsgUserauthRequest);
    w.String(cfg_.user).String("ssh-connection").String("password").Bool(false).String(cfg_.password);
    auto ok = co_await TryAuth("password", w.Data());
    if (!ok) co_return Fail(ok.error());
    if (*ok) co_return Ok();
  }
  // With both credentials refused the text reads "[none publickey password]". The leading "none"
  // is fixed; no such request is sent.
  std::string list = "none";
  for (const auto& m : tried) list += " " + m;
  co_return Fail(
      Errorf("ssh: unable to authenticate, attempted methods [%s], no supported methods remain", list));
}

Task<Result<net::ConnPtr>> Client::DialTCP(std::string host, uint16_t port) {
  if (closed_) co_return Fail(err_ ? err_ : ErrClientClosed());
  const uint32_t id = next_id_++;
  auto ch = std::make_shared<Channel>(shared_from_this(), id);
  // Registered before the request is sent, so that ReadLoop finds the channel however soon the
  // answer comes.
  channels_[id] = ch;
  Writer w(kMsgChannelOpen);
  w.String("direct-tcpip").U32(id).U32(cfg_.window).U32(cfg_.max_packet);
  w.String(host).U32(port).String("127.0.0.1").U32(0);
  if (auto s = co_await Send(w); !s) {
    channels_.erase(id);
    co_return Fail(s.error());
  }
  if (auto s = co_await ch->WaitOpen(); !s) {
    // A cancelled channel stays registered, because the server's answer is still to come and
    // Dispatch treats an unknown id as a fatal error. Confirmed or the refusal path cleans it up.
    if (!Is(s.error(), net::ErrCanceled())) channels_.erase(id);
    co_return Fail(s.error());
  }
  co_return net::ConnPtr(ch);
}

void Client::Forget(uint32_t id) { channels_.erase(id); }

void Client::SendLater(Bytes payload) {
  auto self = shared_from_this();
  runtime::Spawn(
      ex_,
      [](ClientPtr c, Bytes p) -> Task<void> { (void)co_await c->t_->WritePacket(p); }(self,
                                                                                      std::move(payload)),
      "ssh client send");
}

Task<void> Client::ReadLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto p = co_await t_->ReadPacket();
    if (!p) {
      Shutdown(closed_ && !err_ ? ErrClientClosed() : p.error());
      co_return;
    }
    // Any message counts as a sign of life; KeepAlive compares this counter between its ticks.
    ++received_;
    if (auto s = co_await Dispatch(std::move(*p)); !s) {
      Shutdown(s.error());
      co_return;
    }
  }
}

// Takes the packet by value so that channel data can be moved on without a copy. A break leads to
// the error at the end, which makes ReadLoop shut the whole client down, so one malformed message
// or unknown channel id ends every channel.
Task<Status> Client::Dispatch(Bytes p) {
  Reader r(p);
  const uint8_t type = r.U8();
  // Returns a shared pointer so that the channel outlives the removal of its map entry during the
  // same message.
  auto find = [&](uint32_t id) -> std::shared_ptr<Channel> {
    auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : it->second;
  };
  switch (type) {
    case kMsgGlobalRequest: {
      r.Text();
      const bool want = r.Bool();
      // No global request is supported, but one that wants a reply must get one; a refusal also
      // answers a server's keepalive probe.
      if (want) co_return co_await Send(Writer(kMsgRequestFailure));
      co_return Ok();
    }
    case kMsgRequestSuccess:
    // These include the answers to this side's keepalive requests. ReadLoop has already counted
    // them, so nothing remains to be done.
    case kMsgRequestFailure:
    case kMsgExtInfo:
    case kMsgChannelSuccess:
    case kMsgChannelFailure:
      co_return Ok();
    case kMsgChannelOpen: {
      r.Text();
      const uint32_t sender = r.U32();
      if (!r.Ok()) break;
      Writer w(kMsgChannelOpenFailure);
      w.U32(sender).U32(1).String("channels to the client are not accepted").String("");
      co_return co_await Send(w);
    }
    case kMsgChannelOpenConfirmation: {
      const uint32_t id = r.U32(), remote = r.U32(), window = r.U32(), maxp = r.U32();
      auto ch = find(id);
      if (!r.Ok() || !ch) break;
      ch->Confirmed(remote, window, maxp);
      co_return Ok();
    }
    case kMsgChannelOpenFailure: {
      const uint32_t id = r.U32(), code = r.U32();
      const std::string text(r.Text());
      auto ch = find(id);
      if (!r.Ok() || !ch) break;
      channels_.erase(id);
      // Code 2 with the text "refused" becomes "ssh: rejected: connect failed (refused)".
      ch->Refused(Errorf("ssh: rejected: %s (%s)", std::string(OpenFailureReason(code)), text));
      co_return Ok();
    }
    case kMsgChannelWindowAdjust: {
      const uint32_t id = r.U32(), n = r.U32();
      auto ch = find(id);
      if (!r.Ok() || !ch) break;
      ch->Adjust(n);
      co_return Ok();
    }
    case kMsgChannelData:
    case kMsgChannelExtendedData: {
      const uint32_t id = r.U32();
      // Skips the data type code that only extended data carries ahead of its string.
      if (type == kMsgChannelExtendedData) r.U32();
      const auto data = r.String();
      auto ch = find(id);
      if (!r.Ok() || !ch) break;
      if (type == kMsgChannelExtendedData) {
        // Not part of a TCP stream: dropped, but within the window.
        if (!ch->Skip(data.size())) co_return Fail("ssh: the server sent beyond a channel's window");
        co_return Ok();
      }
      // data is a view into p, so its position is taken as an offset before p is moved away. After
      // the type byte, the channel id and the string length, it is 1 + 4 + 4 = 9.
      const size_t at = static_cast<size_t>(data.data() - p.data());
      if (!ch->Data(std::move(p), at, data.size())) {
        co_return Fail("ssh: the server sent beyond a channel's window");
      }
      co_return Ok();
    }
    case kMsgChannelEof: {
      auto ch = find(r.U32());
      if (!r.Ok() || !ch) break;
      ch->PeerEof();
      co_return Ok();
    }
    case kMsgChannelClose: {
      auto ch = find(r.U32());
      if (!r.Ok() || !ch) break;
      ch->PeerClose();
      // PeerClose may already have removed the entry through Forget; erasing a missing id does
      // nothing, and ch still keeps the object alive.
      if (ch->Finished()) channels_.erase(ch->Id());
      co_return Ok();
    }
    case kMsgChannelRequest: {
      auto ch = find(r.U32());
      r.Text();
      const bool want = r.Bool();
      if (!r.Ok() || !ch) break;
      if (want) {
        Writer w(kMsgChannelFailure);
        w.U32(ch->RemoteId());
        co_return co_await Send(w);
      }
      co_return Ok();
    }
    default:
      co_return Ok();  // nothing a client of forwarded streams needs
  }
  co_return Fail(Errorf("ssh: malformed or misdirected message %d", int(type)));
}

Task<void> Client::KeepAlive() {
  auto self = shared_from_this();
  int missed = 0;
  uint64_t seen = received_;
  while (!closed_) {
    auto s = co_await keepalive_timer_->Wait(cfg_.clock->Now() + cfg_.keepalive_interval);
    if (!s || closed_) co_return;
    if (received_ != seen) {
      seen = received_;
      missed = 0;
    } else if (++missed > cfg_.keepalive_max) {
      Shutdown(ErrKeepAliveTimeout());
      co_return;
    }
    Writer w(kMsgGlobalRequest);
    // Asking for a reply is what matters: even a refusal raises received_.
    w.String("keepalive@openssh.com").Bool(true);
    if (!co_await Send(w)) co_return;
  }
}

void Client::Shutdown(Error e) {
  // The first error wins, so a read failing because of this very shutdown does not hide the real
  // cause.
  if (!err_) err_ = e;
  closed_ = true;
  (void)t_->Close();
  if (keepalive_timer_) keepalive_timer_->Cancel();
  // The map is emptied before the channels are told, so one that removes itself cannot disturb the
  // loop. It also drops the client's references to channels that in turn hold the client.
  auto chans = std::move(channels_);
  channels_.clear();
  for (auto& [id, ch] : chans) ch->Ended(err_);
  done_.Set(err_);
}

// Returns before the shutdown has necessarily run; Wait tells when it is done. Repeated calls
// change nothing.
Status Client::Close() {
  asio::dispatch(ex_, [self = shared_from_this()] {
    if (!self->closed_) self->Shutdown(ErrClientClosed());
  });
  return Ok();
}

Error Client::Err() const { return err_; }

// Yields the reason the client ended or, if the waiting itself fails, that error.
Task<Error> Client::Wait() {
  auto r = co_await done_.Wait();
  if (!r) co_return r.error();
  co_return *r;
}

}  // namespace orvane::transport::ssh
