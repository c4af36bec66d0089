// The hidden connection: writes become sealed application-data records inserted into the mirrored
// stream; the peer's hidden records are picked out of it by trial decryption.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>

#include "common/runtime/runtime.h"
#include "transport/tlsmirror/internal.h"

namespace orvane::transport::tlsmirror {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::array<uint8_t, 2> kDefaultVersion = {3, 3};

}  // namespace

const Error& HiddenConn::ErrInvalidPadding() {
  static const Error e = Error::New("tlsmirror: hidden record with an invalid length trailer");
  return e;
}

Result<HiddenConnPtr> HiddenConn::New(const context::Context& parent, MirrorPtr mirror,
                                      const PrimaryKey& key, bool is_server, const Config& cfg) {
  auto c = HiddenConnPtr(new HiddenConn());
  std::tie(c->ctx_, c->cancel_) = context::WithCancel(parent);
  auto delay = cfg.defer_instance_derived_write.Duration();
  if (!delay) {
    c->cancel_();
    return Fail(delay.error());
  }
  c->first_write_delay_ = *delay;
  c->mirror_ = std::move(mirror);
  c->ex_ = c->mirror_->ClientConn()->GetExecutor();
  c->clock_ = parent.Clock();
  c->key_ = key;
  c->is_server_ = is_server;
  c->cfg_ = cfg;
  c->read_deadline_ = net::deadline::PipeDeadline::New(c->ex_, c->clock_);
  c->write_deadline_ = net::deadline::PipeDeadline::New(c->ex_, c->clock_);
  // The end of the connection wakes its readers; so does the end of the mirror, after they have
  // taken what already arrived.
  auto wake = [done = c->done_, ch = c->read_ch_](const Error&) {
    done->Fire();
    ch->Close();
  };
  c->on_done_ = c->ctx_.OnDone(wake);
  auto wake_mirror = [ch = c->read_ch_](const Error&) { ch->Close(); };
  c->on_mirror_done_ = c->mirror_->Ctx().OnDone(wake_mirror);
  return c;
}

HiddenConn::~HiddenConn() {
  RemoveEnrollment();
  cancel_();
  if (mirror_) mirror_->Close();
}

Error HiddenConn::EndError() const {
  if (auto e = ctx_.Err()) return e;
  if (auto e = mirror_->Ctx().Err()) return e;
  return context::Canceled();
}

Status HiddenConn::EnsureCryptoLocked(std::array<uint8_t, 2> version) {
  if (enc_ && dec_) return Ok();
  auto randoms = mirror_->HandshakeRandom();
  if (!randoms) return Fail(randoms.error());
  const auto& [cr, sr] = *randoms;
  const std::string_view own = is_server_ ? kS2CMarker : kC2SMarker;
  const std::string_view peer = is_server_ ? kC2SMarker : kS2CMarker;
  auto ek = DeriveEncryptionKey(key_, own, cr, sr);
  if (!ek) return Fail(ek.error());
  auto dk = DeriveEncryptionKey(key_, peer, cr, sr);
  if (!dk) return Fail(dk.error());
  auto ea = XorNonceAead::New(ek->key, ek->nonce_mask);
  if (!ea) return Fail(ea.error());
  auto da = XorNonceAead::New(dk->key, dk->nonce_mask);
  if (!da) return Fail(da.error());
  enc_ = std::make_unique<Encryptor>(std::move(*ea));
  dec_ = std::make_unique<Decryptor>(std::move(*da));
  version_ = version == std::array<uint8_t, 2>{0, 0} ? kDefaultVersion : version;
  return Ok();
}

net::Task<Result<bool>> HiddenConn::HandleInboundRecord(Record& r) {
  if (cfg_.sequence_watermarking_enabled && wm_rx_) {
    if (auto st = wm_rx_->Apply(r.type, r.fragment); !st) co_return Fail(st.error());
  }
  if (r.type != kApplicationData) co_return false;
  {
    std::lock_guard lk(mu_);
    if (!EnsureCryptoLocked(r.version)) co_return false;
  }
  const size_t e = co_await mirror_->ExplicitNonceOverhead();
  if (r.fragment.size() < e + 16 || r.fragment.size() > kMaxHiddenFragment) co_return false;
  auto opened = dec_->Open({r.fragment.data() + e, r.fragment.size() - e});
  if (!opened) co_return false;
  if (cfg_.sequence_watermarking_enabled && !wm_rx_) {
    auto randoms = mirror_->HandshakeRandom();
    if (randoms) {
      const std::string_view peer = is_server_ ? kC2SMarker : kS2CMarker;
      auto k = DeriveSequenceWatermarkingKey(key_, peer, randoms->first, randoms->second);
      if (k) {
        auto wm = SequenceWatermark::New(*k);
        if (wm) wm_rx_ = std::move(*wm);
      }
    }
  }
  Bytes chunk;
  if (cfg_.transport_layer_padding) {
    auto inner = UnpackPadding(*opened);
    if (!inner) {
      // The bytes of this record cannot be told apart from the trailer: the stream would go on
      // with a hole, so it ends here.
      {
        std::lock_guard lk(fail_mu_);
        if (!fail_) fail_ = ErrInvalidPadding();
      }
      (void)Close();
      co_return true;
    }
    chunk.assign(inner->begin(), inner->end());
  } else {
    chunk = std::move(*opened);
  }
  auto st = co_await read_ch_->Send(std::move(chunk));
  if (!st) {
    // Closed here while the mirror still writes out our last records: what the peer sends
    // meanwhile is taken out of the stream and dropped.
    if (closed_.load() && !mirror_->Ctx().IsDone()) co_return true;
    co_return Fail(EndError());
  }
  co_return true;
}

net::Task<Result<bool>> HiddenConn::HandleOutboundRecordTx(Record& r) {
  if (!cfg_.sequence_watermarking_enabled) co_return false;
  if (wm_tx_) {
    (void)wm_tx_->Apply(r.type, r.fragment);
    co_return false;
  }
  if (!r.inserted) co_return false;
  // The first hidden record leaves unmarked; from the next record on the stream runs.
  auto randoms = mirror_->HandshakeRandom();
  if (!randoms) co_return true;
  const std::string_view own = is_server_ ? kS2CMarker : kC2SMarker;
  auto k = DeriveSequenceWatermarkingKey(key_, own, randoms->first, randoms->second);
  if (!k) co_return true;
  auto wm = SequenceWatermark::New(*k);
  if (!wm) co_return true;
  wm_tx_ = std::move(*wm);
  co_return false;
}

net::Task<Result<size_t>> HiddenConn::Read(std::span<uint8_t> b) {
  auto self = shared_from_this();
  auto guard = co_await read_mu_.Lock();
  if (!guard) co_return Fail(guard.error());
  for (;;) {
    if (ctx_.IsDone()) {
      std::lock_guard lk(fail_mu_);
      co_return Fail(fail_ ? fail_ : ctx_.Err());
    }
    if (read_pos_ < read_buf_.size()) {
      const size_t n = std::min(b.size(), read_buf_.size() - read_pos_);
      std::memcpy(b.data(), read_buf_.data() + read_pos_, n);
      read_pos_ += n;
      if (read_pos_ == read_buf_.size()) {
        read_buf_.clear();
        read_pos_ = 0;
      }
      co_return n;
    }
    Result<Bytes> chunk = Fail(context::Canceled());
    if (auto ready = read_ch_->TryReceive()) {
      chunk = std::move(*ready);
    } else if (!read_deadline_set_.load() || read_ch_->IsClosed()) {
      chunk = co_await read_ch_->Receive();
    } else {
      // The deadline races a wait that takes nothing: a chunk that arrives as the deadline
      // passes stays in the channel for the next read. (Racing Receive itself would drop a
      // chunk it had already taken when the deadline won, and the stream would go on with a
      // hole in it.)
      auto sig = read_deadline_->Wait();
      if (sig->Fired()) co_return Fail(net::ErrDeadlineExceeded());
      auto ch = read_ch_;
      auto r = co_await (ch->WaitReceivable() || sig->Wait());
      if (r.index() == 0 && !std::get<0>(r)) co_return Fail(std::get<0>(r).error());
      if (r.index() == 1 && ch->Size() == 0) co_return Fail(net::ErrDeadlineExceeded());
      continue;
    }
    if (!chunk) {
      std::lock_guard lk(fail_mu_);
      co_return Fail(fail_ ? fail_ : EndError());
    }
    read_buf_ = std::move(*chunk);
    read_pos_ = 0;
  }
}

net::Task<Status> HiddenConn::Insert(Record r, const net::deadline::SignalPtr& deadline) {
  if (!write_deadline_set_.load()) {
    // One co_await per statement: g++ 12 destroys the result of a co_await inside a conditional
    // expression twice.
    Status st = Ok();
    if (is_server_) {
      st = co_await mirror_->InsertS2C(std::move(r));
    } else {
      st = co_await mirror_->InsertC2S(std::move(r));
    }
    if (!st) co_return Fail(EndError());
    queued_ = true;
    co_return Ok();
  }
  // Under a deadline the record is queued only where the deadline cannot interrupt it: a wait
  // for room that queues nothing, then a send that does not wait. A record the deadline keeps
  // out gives its nonce back (Racing a waiting send would sometimes drop the sealed record and
  // the peer would open none of the records after it.)
  auto m = mirror_;
  const bool c2s = !is_server_;
  for (;;) {
    auto sent = m->TryInsert(c2s, r);
    if (!sent) co_return Fail(EndError());
    if (*sent) {
      queued_ = true;
      co_return Ok();
    }
    if (deadline->Fired()) {
      enc_->Unseal();
      co_return Fail(net::ErrDeadlineExceeded());
    }
    auto room = m->WaitInsertRoom(c2s);
    (void)co_await (std::move(room) || deadline->Wait());
  }
}

net::Task<Result<size_t>> HiddenConn::Write(std::span<const uint8_t> b) {
  auto self = shared_from_this();
  auto guard = co_await write_mu_.Lock();
  if (!guard) co_return Fail(guard.error());
  if (ctx_.IsDone()) co_return Fail(EndError());
  auto deadline = write_deadline_->Wait();
  const auto& ready = is_server_ ? mirror_->S2CReady() : mirror_->C2SReady();
  if (!ready->Fired()) {
    auto rd = ready;
    auto md = mirror_->Done();
    auto cd = done_;
    co_await (rd->Wait() || deadline->Wait() || md->Wait() || cd->Wait());
    if (ctx_.IsDone() || mirror_->Ctx().IsDone()) co_return Fail(EndError());
    if (!ready->Fired()) co_return Fail(net::ErrDeadlineExceeded());
  }
  if (first_write_) {
    first_write_ = false;
    if (first_write_delay_ > clock::Duration::zero()) {
      auto clk = clock_;
      const auto until = clk->Now() + first_write_delay_;
      auto sleep = [](clock::ClockPtr c, clock::TimePoint t) -> net::Task<void> {
        (void)co_await c->SleepUntil(t);
      };
      auto md = mirror_->Done();
      auto cd = done_;
      auto r = co_await (sleep(clk, until) || deadline->Wait() || md->Wait() || cd->Wait());
      if (ctx_.IsDone() || mirror_->Ctx().IsDone()) co_return Fail(EndError());
      if (r.index() == 1) co_return Fail(net::ErrDeadlineExceeded());
    }
  }
  {
    std::lock_guard lk(mu_);
    if (auto st = EnsureCryptoLocked(version_); !st) co_return Fail(st.error());
  }
  const size_t e = co_await mirror_->ExplicitNonceOverhead();
  const size_t overhead = 16 + e + (cfg_.transport_layer_padding ? 4 : 0);
  if (overhead >= kMaxHiddenFragment) co_return Fail(Error::New("tlsmirror: invalid tls record overhead"));
  const size_t chunk = kMaxHiddenFragment - overhead;
  size_t done = 0;
  while (done < b.size()) {
    if (ctx_.IsDone()) co_return Fail(EndError());
    const size_t n = std::min(chunk, b.size() - done);
    Record r;
    r.type = kApplicationData;
    r.version = version_;
    r.inserted = true;
    r.fragment.reserve(e + n + 4 + 16);
    r.fragment.resize(e);
    const std::span<const uint8_t> piece = b.subspan(done, n);
    Status sealed = Ok();
    if (cfg_.transport_layer_padding) {
      const Bytes padded = PackPadding(piece);
      sealed = enc_->Seal(r.fragment, padded);
    } else {
      sealed = enc_->Seal(r.fragment, piece);
    }
    if (!sealed) co_return Fail(sealed.error());
    auto st = co_await Insert(std::move(r), deadline);
    if (!st) {
      // The pieces already queued go out: the caller learns how much of b that was (a short
      // count; its next write meets the same end).
      if (done > 0) co_return done;
      co_return Fail(st.error());
    }
    done += n;
  }
  co_return b.size();
}

void HiddenConn::SetEnrollmentRemove(std::function<void()> remove) {
  {
    std::lock_guard lk(enrollment_mu_);
    if (!enrollment_removed_) {
      enrollment_remove_ = std::move(remove);
      return;
    }
  }
  if (remove) remove();
}

void HiddenConn::RemoveEnrollment() {
  std::function<void()> remove;
  {
    std::lock_guard lk(enrollment_mu_);
    enrollment_removed_ = true;
    remove = std::move(enrollment_remove_);
    enrollment_remove_ = nullptr;
  }
  if (remove) remove();
}

Status HiddenConn::Close() {
  RemoveEnrollment();
  cancel_();
  if (closed_.exchange(true)) return Ok();
  // Records already queued were accepted by Write: they still go out, in order, before the mirror
  // ends (the carrier may hold them back, mKCP's window say, well after the last Write returned).
  auto self = weak_from_this().lock();
  if (!self || !queued_.load()) {
    mirror_->Close();
    return Ok();
  }
  mirror_->EndAfterQueued(!is_server_);
  runtime::Spawn(ex_, EndAfterFlush(std::move(self)), "tlsmirror close flush");
  return Ok();
}

net::Task<void> HiddenConn::EndAfterFlush(std::shared_ptr<HiddenConn> self) {
  const MirrorPtr m = self->mirror_;
  auto done = m->Done();
  if (!done->Fired()) {
    auto sleep = [](clock::ClockPtr c, clock::TimePoint t) -> net::Task<void> {
      (void)co_await c->SleepUntil(t);
    };
    const auto until = self->clock_->Now() + kCloseFlushLimit;
    auto limit = sleep(self->clock_, until);
    (void)co_await (done->Wait() || std::move(limit));
  }
  m->Close();
}

net::NetAddrPtr HiddenConn::LocalAddr() const {
  return is_server_ ? mirror_->ClientConn()->LocalAddr() : mirror_->ServerConn()->LocalAddr();
}

net::NetAddrPtr HiddenConn::RemoteAddr() const {
  return is_server_ ? mirror_->ClientConn()->RemoteAddr() : mirror_->ServerConn()->RemoteAddr();
}

Status HiddenConn::SetReadDeadline(net::TimePoint t) {
  read_deadline_set_ = t != net::TimePoint{};
  read_deadline_->Set(t);
  return Ok();
}

Status HiddenConn::SetWriteDeadline(net::TimePoint t) {
  write_deadline_set_ = t != net::TimePoint{};
  write_deadline_->Set(t);
  return Ok();
}

}  // namespace orvane::transport::tlsmirror
