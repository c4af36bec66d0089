#include "transport/anytls/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>

#include "common/net/wrap/conns.h"
#include "common/runtime/runtime.h"
#include "log/log.h"

namespace orvane::transport::anytls {

namespace asio = boost::asio;

namespace {

std::optional<int64_t> Atoi(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

const Error& ErrStreamStalled() {
  static const Error e = Error::New("anytls: stream stalled");
  return e;
}

void AppendFrame(std::vector<uint8_t>& out, uint8_t cmd, uint32_t sid,
                 std::span<const uint8_t> data) {
  const size_t n = data.size();
  out.push_back(cmd);
  out.push_back(static_cast<uint8_t>(sid >> 24));
  out.push_back(static_cast<uint8_t>(sid >> 16));
  out.push_back(static_cast<uint8_t>(sid >> 8));
  out.push_back(static_cast<uint8_t>(sid));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), data.begin(), data.end());
}

// ---- Stream ----

Stream::Stream(SessionPtr s, uint32_t id)
    : sess_(std::move(s)), id_(id) {}

Stream::~Stream() {
  if (buffered_ > 0) sess_->Consumed(buffered_);
}

net::Executor Stream::GetExecutor() const { return sess_->ex_; }

Task<Result<size_t>> Stream::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  for (;;) {
    if (buffered_ > 0) {
      if (b.empty()) co_return 0;
      size_t n = 0;
      while (n < b.size() && rhead_ < rbuf_.size()) {
        auto& front = rbuf_[rhead_];
        size_t k = std::min(b.size() - n, front.size() - roff_);
        std::copy_n(front.data() + roff_, k, b.data() + n);
        n += k;
        roff_ += k;
        if (roff_ == front.size()) {
          front.Release();
          ++rhead_;
          roff_ = 0;
        }
      }
      if (rhead_ == rbuf_.size()) {
        rbuf_.clear();
        rhead_ = 0;
      }
      buffered_ -= n;
      sess_->Consumed(n);
      co_return n;
    }
    if (closed_) co_return Fail(die_err_);
    if (ReadExpired()) co_return Fail(net::ErrDeadlineExceeded());
    if (!HasReadDeadline()) {
      if (!co_await AwaitReady()) co_return Fail(net::ErrCanceled());
      continue;
    }
    ++rd_waits_;
    auto why = co_await rd_->ev.Wait(&rd_->dl);
    EndDeadlineWait();
    if (why == net::OpDeadline::Reason::kDeadline) co_return Fail(net::ErrDeadlineExceeded());
    if (why == net::OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
  }
}

Task<bool> Stream::AwaitReady() {
  auto [ec] = co_await async::detail::AsyncWait(
      ready_mu_, ready_, [this] { return buffered_ > 0 || closed_ || HasReadDeadline(); },
      asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

Task<void> Stream::WaitReadable() {
  auto self = shared_from_this();
  while (buffered_ == 0 && !closed_ && !ReadExpired()) {
    if (!HasReadDeadline()) {
      // As AwaitReady, without a coroutine of its own: the relay's wait on a quiet stream.
      (void)co_await async::detail::AsyncWait(
          ready_mu_, ready_, [this] { return buffered_ > 0 || closed_ || HasReadDeadline(); },
          asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    ++rd_waits_;
    const auto why = co_await rd_->ev.Wait(&rd_->dl);
    EndDeadlineWait();
    if (why != net::OpDeadline::Reason::kNone) co_return;
  }
}

Task<Result<size_t>> Stream::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  if (wr_at_ != net::TimePoint{} && sess_->opts_.clock->Now() >= wr_at_) {
    co_return Fail(net::ErrDeadlineExceeded());
  }
  if (closed_) co_return Fail(die_err_);
  co_return co_await sess_->WriteDataFrame(id_, b);
}

Status Stream::Close() {
  asio::dispatch(sess_->ex_,
                 [self = shared_from_this()] { self->CloseWithError(net::ErrClosedPipe()); });
  return Ok();
}

net::NetAddrPtr Stream::LocalAddr() const { return sess_->carrier_->LocalAddr(); }
net::NetAddrPtr Stream::RemoteAddr() const { return sess_->carrier_->RemoteAddr(); }

Status Stream::SetReadDeadline(net::TimePoint t) {
  asio::dispatch(sess_->ex_, [self = shared_from_this(), t] {
    if (!self->rd_) {
      if (t == net::TimePoint{}) return;
      self->rd_ = std::make_unique<ReadDeadline>(self->sess_->ex_, self->sess_->opts_.clock);
    }
    self->rd_->dl.Set(t);
    if (t == net::TimePoint{}) {
      // Cleared: its timer and event go once nothing waits under them.
      if (self->rd_waits_ == 0) self->rd_.reset();
      return;
    }
    // The waits begun without a deadline end: a Read waits again under it, a WaitReadable's
    // reader reads next, and its read keeps it.
    self->WakeReady();
    if (auto f = std::exchange(self->watcher_, nullptr)) f();
  });
  return Ok();
}

void Stream::WatchReadable(std::function<void()> f) {
  if (buffered_ > 0 || closed_ || HasReadDeadline()) {
    watcher_ = nullptr;
    f();
    return;
  }
  watcher_ = std::move(f);
}

void Stream::EndDeadlineWait() {
  if (--rd_waits_ == 0 && !HasReadDeadline()) rd_.reset();
}

void Stream::WakeReady() {
  std::list<async::detail::WaiterPtr> all;
  {
    std::lock_guard lk(ready_mu_);
    all = ready_.TakeAll();
  }
  for (auto& w : all) w->Complete({});
}

void Stream::Wake() {
  if (rd_) rd_->ev.Notify();
  WakeReady();
  if (auto f = std::exchange(watcher_, nullptr)) f();
}
Status Stream::SetWriteDeadline(net::TimePoint t) {
  asio::dispatch(sess_->ex_, [self = shared_from_this(), t] { self->wr_at_ = t; });
  return Ok();
}

Task<Status> Stream::HandshakeSuccess() {
  if (reported_) co_return Ok();
  reported_ = true;
  if (sess_->peer_version_ < 2) co_return Ok();
  co_return co_await sess_->WriteControlFrame(kCmdSYNACK, id_, {});
}

void Stream::DropBuffer() {
  if (buffered_ > 0) sess_->Consumed(buffered_);
  buffered_ = 0;
  std::vector<bufpool::Block>().swap(rbuf_);
  rhead_ = 0;
  roff_ = 0;
}

void Stream::RunDieHook() {
  if (auto h = std::exchange(die_hook_, nullptr)) h();
}

void Stream::CloseWithError(Error err) {
  if (closed_) return;
  closed_ = true;
  die_err_ = std::move(err);
  DropBuffer();
  Wake();
  sess_->StreamClosed(id_);
  RunDieHook();
}

void Stream::CloseLocally(Error err, bool keep_data) {
  if (closed_) return;
  closed_ = true;
  die_err_ = std::move(err);
  if (!keep_data) DropBuffer();
  Wake();
  RunDieHook();
}

void Stream::Deliver(bufpool::Block b) {
  const size_t n = b.size();
  // The blocks read already go once they are half of the vector.
  if (rhead_ > 0 && rhead_ * 2 >= rbuf_.size()) {
    rbuf_.erase(rbuf_.begin(), rbuf_.begin() + static_cast<std::ptrdiff_t>(rhead_));
    rhead_ = 0;
  }
  rbuf_.push_back(std::move(b));
  buffered_ += n;
  sess_->buffered_ += n;
  Wake();
}

// ---- StreamTable ----

std::vector<std::pair<uint32_t, StreamPtr>>::const_iterator StreamTable::LowerBound(
    uint32_t sid) const {
  return std::lower_bound(items_.begin(), items_.end(), sid,
                          [](const auto& item, uint32_t id) { return item.first < id; });
}

const StreamPtr* StreamTable::Find(uint32_t sid) const {
  auto it = LowerBound(sid);
  if (it == items_.end() || it->first != sid) return nullptr;
  return &it->second;
}

void StreamTable::Put(uint32_t sid, StreamPtr s) {
  auto it = LowerBound(sid);
  if (it != items_.end() && it->first == sid) {
    items_[static_cast<size_t>(it - items_.begin())].second = std::move(s);
    return;
  }
  items_.emplace(it, sid, std::move(s));
}

StreamPtr StreamTable::Take(uint32_t sid) {
  auto it = LowerBound(sid);
  if (it == items_.end() || it->first != sid) return nullptr;
  StreamPtr s = std::move(items_[static_cast<size_t>(it - items_.begin())].second);
  items_.erase(it);
  // The last stream's going leaves no storage behind.
  if (items_.empty()) items_.shrink_to_fit();
  return s;
}

// ---- Session ----

SessionPtr Session::New(net::ConnPtr carrier, SessionOptions opts) {
  opts.clock = clock::Require(std::move(opts.clock), "anytls session");
  return SessionPtr(new Session(std::move(carrier), std::move(opts)));
}

Session::Session(net::ConnPtr carrier, SessionOptions opts)
    : ex_(carrier->GetExecutor()),
      carrier_(std::move(carrier)),
      opts_(std::move(opts)) {
  send_padding_ = opts_.client;
}

Session::~Session() = default;

void Session::Run() {
  auto f = opts_.padding ? opts_.padding->Load() : nullptr;
  StringMap settings{{"v", "2"},
                     {"client", opts_.client_metadata},
                     {"padding-md5", f ? f->Md5() : std::string()}};
  buffering_ = true;
  std::string text = StringMapToBytes(settings);
  std::vector<uint8_t> frame;
  AppendFrame(frame, kCmdSettings, 0, AsBytes(text));
  buffer_.insert(buffer_.end(), frame.begin(), frame.end());
  // The callable keeps the session alive until the loop takes its own reference; it makes the
  // loop's task itself (no coroutine of its own around it).
  runtime::Spawn(ex_, [self = shared_from_this()] { return self->RecvLoop(); }, "anytls session");
}

// The caller holds the session while it awaits this.
Task<void> Session::Serve() { return RecvLoop(); }

Task<Status> Session::ReadFull(std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    if (rr_ < rw_) {
      const size_t k = std::min(b.size() - got, rw_ - rr_);
      std::memcpy(b.data() + got, rbuf_.data() + rr_, k);
      rr_ += k;
      got += k;
      continue;
    }
    // A large rest goes straight into b; a small one through the read-ahead block.
    if (b.size() - got >= kReadAhead) {
      auto r = co_await carrier_->Read(b.subspan(got));
      if (!r) co_return Fail(r.error());
      got += *r;
      continue;
    }
    if (rbuf_.size() < ra_size_) rbuf_ = bufpool::Get(static_cast<std::ptrdiff_t>(ra_size_));
    rr_ = rw_ = 0;
    auto r = co_await carrier_->Read(std::span<uint8_t>(rbuf_.data(), rbuf_.size()));
    if (!r) co_return Fail(r.error());
    rw_ = *r;
    // A read that fills the block makes the next one twice as large, up to kReadAhead; one that
    // brings less than a quarter of it (a quiet stream's frame) makes it small again.
    if (rw_ == rbuf_.size()) {
      ra_size_ = std::min(kReadAhead, ra_size_ * 2);
    } else if (rw_ < rbuf_.size() / 4) {
      ra_size_ = kFirstReadAhead;
    }
  }
  co_return Ok();
}

net::ReadWaiter* Session::FrameWaiter() {
  if (rr_ < rw_) return nullptr;
  // The carrier, or what it lets a reader read in its place (a carrier that hands over bytes read
  // before the session first does so once they are taken).
  net::ReadWaiter* waiter = nullptr;
  for (auto c = carrier_; c && !waiter; c = c->ReaderReplaceable() ? c->Upstream() : nullptr) {
    waiter = dynamic_cast<net::ReadWaiter*>(c.get());
  }
  if (!waiter) return nullptr;
  rbuf_.Release();
  rr_ = rw_ = 0;
  return waiter;
}

Task<Result<bufpool::Block>> Session::ReadData(size_t n) {
  bufpool::Block b = bufpool::Get(static_cast<std::ptrdiff_t>(n));
  if (auto s = co_await ReadFull(b.Bytes()); !s) co_return Fail(s.error());
  co_return b;
}

Task<void> Session::RecvLoop() {
  auto self = shared_from_this();
  while (!die_) {
    if (auto* waiter = FrameWaiter()) co_await waiter->WaitReadable();
    if (die_) break;
    if (!co_await ReadFrame()) break;
  }
  (void)Close();
}

Task<void> Session::RunStream(StreamPtr s) {
  if (opts_.on_new_stream) co_await opts_.on_new_stream(s);
  (void)s->Close();
}

Task<bool> Session::ReadFrame() {
  std::array<uint8_t, kHeaderSize> h{};
  auto text_of = [](const bufpool::Block& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  if (!co_await ReadFull(h)) co_return false;
  const uint8_t cmd = h[0];
  const uint32_t sid =
      (uint32_t{h[1]} << 24) | (uint32_t{h[2]} << 16) | (uint32_t{h[3]} << 8) | h[4];
  const size_t len = (size_t{h[5]} << 8) | h[6];
  bool stop = false;
  switch (cmd) {
    case kCmdWaste: {
      if (len > 0 && !co_await ReadData(len)) stop = true;
      break;
    }
    case kCmdSYN: {
      if (!opts_.client && !settings_received_) {
        (void)co_await WriteControlFrame(kCmdAlert, 0, AsBytes(kNoSettingsAlert));
        stop = true;
        break;
      }
      if (streams_.Contains(sid)) break;
      auto s = std::make_shared<Stream>(shared_from_this(), sid);
      streams_.Put(sid, s);
      runtime::Spawn(ex_, RunStream(std::move(s)), "anytls stream");
      break;
    }
    case kCmdPSH: {
      if (len == 0) break;
      auto d = co_await ReadData(len);
      if (!d) {
        stop = true;
        break;
      }
      if (!co_await HandlePush(sid, std::move(*d))) stop = true;
      break;
    }
    case kCmdFIN: {
      if (auto s = streams_.Take(sid)) s->CloseLocally(net::ErrClosed(), true);
      break;
    }
    case kCmdSettings: {
      if (len == 0) break;
      auto d = co_await ReadData(len);
      if (!d) {
        stop = true;
        break;
      }
      if (opts_.client) break;
      auto m = StringMapFromBytes(text_of(*d));
      auto f = opts_.padding ? opts_.padding->Load() : nullptr;
      auto md5 = m.find("padding-md5");
      if (f && (md5 == m.end() || md5->second != f->Md5())) {
        if (f->RawScheme().size() <= kMaxFrameData) {
          if (!co_await WriteControlFrame(kCmdUpdatePaddingScheme, 0, AsBytes(f->RawScheme()))) {
            stop = true;
            break;
          }
        } else {
          log::Warnln("[AnyTLS] padding scheme of %d bytes does not fit a frame",
                      f->RawScheme().size());
        }
      }
      if (auto v = m.find("v"); v != m.end()) {
        if (auto n = Atoi(v->second); n && *n >= 2) {
          peer_version_ = static_cast<uint8_t>(std::min<int64_t>(*n, 255));
          StringMap ss{{"v", "2"}};
          std::string text = StringMapToBytes(ss);
          if (!co_await WriteControlFrame(kCmdServerSettings, 0, AsBytes(text))) {
            stop = true;
            break;
          }
        }
      }
      settings_received_ = true;
      break;
    }
    case kCmdAlert: {
      if (len == 0) break;
      auto d = co_await ReadData(len);
      if (d && opts_.client) log::Errorln("[Alert from server] %s", text_of(*d));
      stop = true;
      break;
    }
    case kCmdUpdatePaddingScheme: {
      if (len == 0) break;
      auto d = co_await ReadData(len);
      if (!d) {
        stop = true;
        break;
      }
      if (!opts_.client || !opts_.padding) break;
      const std::string raw = text_of(*d);
      const std::string md5 = Md5Hex(AsBytes(raw));
      if (UpdatePaddingScheme(raw, *opts_.padding)) {
        log::Debugln("[Update padding succeed] %s", md5);
      } else {
        log::Warnln("[Update padding failed] %s", md5);
      }
      break;
    }
    case kCmdSYNACK: {
      StopSynAckWatcher();
      if (len == 0) break;
      auto d = co_await ReadData(len);
      if (!d) {
        stop = true;
        break;
      }
      if (const StreamPtr* found = streams_.Find(sid)) {
        auto s = *found;
        s->CloseWithError(Error::New("remote: " + text_of(*d)));
      }
      break;
    }
    case kCmdHeartRequest: {
      if (!co_await WriteControlFrame(kCmdHeartResponse, sid, {})) stop = true;
      break;
    }
    case kCmdHeartResponse:
      break;
    case kCmdServerSettings: {
      if (len == 0) break;
      auto d = co_await ReadData(len);
      if (!d) {
        stop = true;
        break;
      }
      if (!opts_.client) break;
      auto m = StringMapFromBytes(text_of(*d));
      if (auto v = m.find("v"); v != m.end()) {
        if (auto n = Atoi(v->second)) {
          peer_version_ = static_cast<uint8_t>(std::clamp<int64_t>(*n, 0, 255));
        }
      }
      break;
    }
    default:
      break;
  }
  co_return !stop;
}

Task<Status> Session::HandlePush(uint32_t sid, bufpool::Block data) {
  const StreamPtr* found = streams_.Find(sid);
  if (!found) co_return Ok();
  StreamPtr s = *found;
  const size_t n = data.size();
  const auto& clock = opts_.clock;
  auto since = clock->Now();
  size_t last_stream = s->buffered_, last_session = buffered_;
  while (!die_ && !s->closed_) {
    const bool own = s->buffered_ + n > opts_.stream_buffer;
    const bool all = buffered_ + n > opts_.session_buffer;
    if (!own && !all) break;
    net::OpDeadline dl(ex_, clock);
    dl.Set(since + opts_.stall_limit);
    if (!drained_) drained_ = std::make_unique<net::Event>(ex_);
    auto why = co_await drained_->Wait(&dl);
    if (why == net::OpDeadline::Reason::kCanceled) co_return Fail(net::ErrCanceled());
    if (why == net::OpDeadline::Reason::kDeadline) {
      // Nothing moved for the stall limit: the stream that holds the room goes.
      StreamPtr victim = s;
      if (!own) {
        for (const auto& [id, o] : streams_) {
          if (o->buffered_ > victim->buffered_) victim = o;
        }
      }
      victim->CloseWithError(ErrStreamStalled());
      since = clock->Now();
      last_stream = s->buffered_;
      last_session = buffered_;
      continue;
    }
    if (s->buffered_ < last_stream || (!own && buffered_ < last_session)) since = clock->Now();
    last_stream = s->buffered_;
    last_session = buffered_;
  }
  if (die_ || s->closed_) co_return Ok();
  s->Deliver(std::move(data));
  co_return Ok();
}

void Session::Consumed(size_t n) {
  buffered_ -= std::min(buffered_, n);
  if (drained_) drained_->Notify();
}

Task<Result<size_t>> Session::WriteConn(std::vector<uint8_t> b, bool control) {
  auto self = shared_from_this();
  auto g = co_await write_mu_->Lock();
  if (!g) co_return Fail(g.error());
  const size_t total = b.size();
  if (buffering_) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    co_return total;
  }
  if (die_) co_return Fail(net::ErrClosedPipe());
  if (!buffer_.empty()) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    b = std::move(buffer_);
    buffer_.clear();
  }
  if (control) (void)carrier_->SetWriteDeadline(opts_.clock->Now() + kControlWriteTimeout);
  Result<size_t> r = size_t{0};
  if (send_padding_) {
    r = co_await WriteShaped(b);
  } else {
    r = co_await carrier_->Write(b);
  }
  if (control) (void)carrier_->SetWriteDeadline({});
  if (!r) co_return Fail(r.error());
  co_return total;
}

Task<Result<size_t>> Session::WriteShaped(std::span<const uint8_t> b) {
  const uint32_t n = ++pkt_counter_;
  auto f = opts_.padding ? opts_.padding->Load() : nullptr;
  if (!f || n >= f->Stop()) {
    send_padding_ = false;
    co_return co_await carrier_->Write(b);
  }
  size_t off = 0;
  for (int64_t l : f->GenerateRecordPayloadSizes(n)) {
    const size_t r = b.size() - off;
    if (l == kCheckMark) {
      if (r == 0) break;
      continue;
    }
    const auto size = static_cast<size_t>(l);
    if (r > size) {
      auto w = co_await carrier_->Write(b.subspan(off, size));
      if (!w) co_return Fail(w.error());
      off += size;
    } else if (r > 0) {
      std::vector<uint8_t> chunk(b.begin() + static_cast<std::ptrdiff_t>(off), b.end());
      const size_t gap = size - r;
      if (gap > kHeaderSize) {
        std::vector<uint8_t> zeros(gap - kHeaderSize);
        AppendFrame(chunk, kCmdWaste, 0, zeros);
      }
      auto w = co_await carrier_->Write(chunk);
      if (!w) co_return Fail(w.error());
      off = b.size();
    } else {
      std::vector<uint8_t> pad;
      std::vector<uint8_t> zeros(size);
      AppendFrame(pad, kCmdWaste, 0, zeros);
      auto w = co_await carrier_->Write(pad);
      if (!w) co_return Fail(w.error());
    }
  }
  if (off < b.size()) {
    auto w = co_await carrier_->Write(b.subspan(off));
    if (!w) co_return Fail(w.error());
  }
  co_return b.size();
}

Task<Status> Session::WriteControlFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> data) {
  auto self = shared_from_this();
  if (data.size() > kMaxFrameData) co_return Fail(Error::New("anytls: control frame too long"));
  std::vector<uint8_t> frame;
  frame.reserve(kHeaderSize + data.size());
  AppendFrame(frame, cmd, sid, data);
  auto r = co_await WriteConn(std::move(frame), true);
  if (!r) {
    (void)Close();
    co_return Fail(r.error());
  }
  co_return Ok();
}

Task<Result<size_t>> Session::WriteDataFrame(uint32_t sid, std::span<const uint8_t> b) {
  if (b.empty()) co_return 0;
  std::vector<uint8_t> frames;
  frames.reserve(b.size() + kHeaderSize * (b.size() / kMaxFrameData + 1));
  for (size_t off = 0; off < b.size(); off += kMaxFrameData) {
    AppendFrame(frames, kCmdPSH, sid, b.subspan(off, std::min(kMaxFrameData, b.size() - off)));
  }
  auto r = co_await WriteConn(std::move(frames), false);
  if (!r) co_return Fail(r.error());
  co_return b.size();
}

Task<Result<StreamPtr>> Session::OpenStream() {
  auto self = shared_from_this();
  if (die_) co_return Fail(net::ErrClosedPipe());
  const uint32_t id = ++stream_id_;
  auto s = std::make_shared<Stream>(self, id);
  if (id >= 2 && peer_version_ >= 2) StartSynAckWatcher();
  // A stream the peer opened under this id must not be left behind unclosed.
  if (auto prev = streams_.Take(id)) prev->CloseLocally(net::ErrClosed(), false);
  streams_.Put(id, s);
  if (auto st = co_await WriteControlFrame(kCmdSYN, id, {}); !st) {
    (void)streams_.Take(id);
    co_return Fail(st.error());
  }
  buffering_ = false;
  if (die_) co_return Fail(net::ErrClosedPipe());
  co_return s;
}

void Session::StreamClosed(uint32_t sid) {
  (void)streams_.Take(sid);
  if (die_) return;
  runtime::Spawn(ex_, [self = shared_from_this(), sid]() -> Task<void> {
    if (self->die_) co_return;
    (void)co_await self->WriteControlFrame(kCmdFIN, sid, {});
  }, "anytls fin");
}

void Session::StartSynAckWatcher() {
  if (!synack_timer_) synack_timer_ = opts_.clock->NewTimer(ex_);
  synack_armed_ = true;
  std::weak_ptr<Session> weak = weak_from_this();
  synack_timer_->AsyncWait(opts_.clock->Now() + kSynAckTimeout,
                           [weak](boost::system::error_code ec) {
                             if (ec) return;
                             if (auto s = weak.lock(); s && s->synack_armed_) (void)s->Close();
                           });
}

void Session::StopSynAckWatcher() {
  synack_armed_ = false;
  if (synack_timer_) synack_timer_->Cancel();
}

Status Session::Close() {
  if (die_) return Fail(net::ErrClosedPipe());
  die_ = true;
  StopSynAckWatcher();
  if (auto h = std::exchange(die_hook_, nullptr)) h();
  auto streams = streams_.TakeAll();
  for (auto& [id, s] : streams) s->CloseLocally(net::ErrClosed(), true);
  if (drained_) drained_->Notify();
  return carrier_->Close();
}

}  // namespace orvane::transport::anytls
