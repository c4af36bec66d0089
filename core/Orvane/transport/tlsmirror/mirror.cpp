// The mirror: relays one TLS session record by record in both directions, captures the hello
// randoms, and passes the rest of a direction through unchanged when it meets anything it does not
// understand.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>

#include "common/net/io.h"
#include "common/runtime/runtime.h"
#include "transport/tlsmirror/internal.h"

namespace orvane::transport::tlsmirror {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

net::Task<Status> WriteAll(const net::ConnPtr& w, std::span<const uint8_t> b) {
  return net::WriteAll(*w, b);
}

// The encrypted Finished after a change-cipher-spec of an explicit-nonce suite starts with its
// explicit nonce. Its value is the endpoint's own: some TLS stacks count from the sequence number
// (zero here), others from a random start, so only its presence is required.
bool HasExplicitNonce(const Record& r) { return r.fragment.size() >= 8; }

}  // namespace

std::shared_ptr<Mirror> Mirror::New(const context::Context& parent, net::ConnPtr client,
                                    net::ConnPtr server, const std::vector<uint16_t>& suites) {
  auto m = std::shared_ptr<Mirror>(new Mirror(parent, std::move(client), std::move(server), suites));
  // Whatever ends the mirror (Close, the parent) wakes every task: the queues close, the closer
  // closes both streams.
  m->on_done_ = m->ctx_.OnDone([done = m->done_, c2s = m->c2s_q_, s2c = m->s2c_q_](const Error&) {
    done->Fire();
    c2s->Close();
    s2c->Close();
  });
  return m;
}

Mirror::Mirror(const context::Context& parent, net::ConnPtr client, net::ConnPtr server,
               const std::vector<uint16_t>& suites)
    : client_(std::move(client)), server_(std::move(server)), suites_(suites.begin(), suites.end()) {
  std::tie(ctx_, cancel_) = context::WithCancel(parent);
}

Mirror::~Mirror() { cancel_(); }

void Mirror::Start() {
  auto self = shared_from_this();
  auto ex = client_->GetExecutor();
  runtime::Spawn(ex, Closer(self), "tlsmirror closer");
  runtime::Spawn(ex, C2SWorker(self), "tlsmirror c2s");
  runtime::Spawn(ex, S2CWorker(self), "tlsmirror s2c");
}

net::Task<void> Mirror::Closer(std::shared_ptr<Mirror> self) {
  auto done = self->done_;
  co_await done->Wait();
  if (self->on_close) self->on_close();
  (void)self->client_->Close();
  (void)self->server_->Close();
  // Nothing runs the hooks or the close action any more.
  self->on_c2s = self->on_s2c = self->on_c2s_tx = self->on_s2c_tx = nullptr;
  self->on_close = nullptr;
}

Result<std::pair<Random, Random>> Mirror::HandshakeRandom() const {
  std::lock_guard lk(random_mu_);
  if (!client_random_ready_ || !server_random_ready_) {
    return Fail(Error::New("tlsmirror: handshake random is not ready"));
  }
  return std::pair<Random, Random>{client_random_, server_random_};
}

net::Task<size_t> Mirror::ExplicitNonceOverhead() {
  if (!explicit_ready_->Fired()) {
    auto e = explicit_ready_;
    auto d = done_;
    co_await (e->Wait() || d->Wait());
  }
  co_return explicit_ready_->Fired() && tls12_explicit_.load() ? 8 : 0;
}

net::Task<Status> Mirror::InsertC2S(Record r) {
  WriteTask t{.rec = std::move(r), .raw = {}, .fallback = nullptr};
  auto st = co_await c2s_q_->Send(std::move(t));
  if (!st) co_return Fail(ctx_.Err() ? ctx_.Err() : st.error());
  co_return Ok();
}

net::Task<Status> Mirror::InsertS2C(Record r) {
  WriteTask t{.rec = std::move(r), .raw = {}, .fallback = nullptr};
  auto st = co_await s2c_q_->Send(std::move(t));
  if (!st) co_return Fail(ctx_.Err() ? ctx_.Err() : st.error());
  co_return Ok();
}

Result<bool> Mirror::TryInsert(bool c2s, Record& r) {
  auto& q = c2s ? c2s_q_ : s2c_q_;
  WriteTask t{.rec = std::move(r), .raw = {}, .fallback = nullptr};
  if (q->TrySendFrom(t)) return true;
  r = std::move(*t.rec);
  if (q->IsClosed()) return Fail(ctx_.Err() ? ctx_.Err() : Error(async::ErrChannelClosed()));
  return false;
}

void Mirror::EndAfterQueued(bool c2s) { (c2s ? c2s_q_ : s2c_q_)->Close(); }

net::Task<void> Mirror::WaitInsertRoom(bool c2s) {
  auto q = c2s ? c2s_q_ : s2c_q_;
  (void)co_await q->WaitSendable();
}

net::Task<void> Mirror::CopyFlush(net::ConnPtr w, std::shared_ptr<BufReader> r) {
  Bytes b(32 * 1024);
  for (;;) {
    auto n = co_await r->Read(b);
    if (!n) co_return;
    if (!co_await WriteAll(w, {b.data(), *n})) co_return;
  }
}

net::Task<void> Mirror::FallbackDirectCopy(net::ConnPtr w, std::shared_ptr<BufReader> r, Bytes raw) {
  const Status wrote = co_await WriteAll(w, raw);
  if (wrote) co_await CopyFlush(w, r);
  Close();
}

net::Task<void> Mirror::FallbackQueuedCopy(bool c2s, std::shared_ptr<BufReader> r,
                                           std::optional<Record> rec, Bytes raw) {
  auto& q = c2s ? c2s_q_ : s2c_q_;
  WriteTask t{.rec = std::move(rec), .raw = std::move(raw), .fallback = std::move(r)};
  (void)co_await q->Send(std::move(t));
}

net::Task<std::optional<Mirror::Captured>> Mirror::CaptureFirst(net::ConnPtr src, net::ConnPtr dst) {
  Bytes buf(64 * 1024);
  size_t forwarded = 0, read = 0;
  for (;;) {
    auto n = co_await src->Read({buf.data() + read, buf.size() - read});
    if (!n) {
      Close();
      co_return std::nullopt;
    }
    read += *n;
    size_t len = 0;
    const Peek p = PeekFirstHandshakeRecord({buf.data(), read}, &len);
    if (p == Peek::kNeedMore) {
      if (!co_await WriteAll(dst, {buf.data() + forwarded, read - forwarded})) {
        Close();
        co_return std::nullopt;
      }
      forwarded = read;
      continue;
    }
    if (p != Peek::kComplete) {
      // Not a session we understand: that direction is relayed as it is.
      auto rest = std::make_shared<BufReader>(src);
      Bytes raw(buf.begin() + long(forwarded), buf.begin() + long(read));
      co_await FallbackDirectCopy(dst, rest, std::move(raw));
      co_return std::nullopt;
    }
    Captured c;
    c.rec.type = buf[0];
    c.rec.version = {buf[1], buf[2]};
    c.rec.fragment.assign(buf.begin() + 5, buf.begin() + long(len));
    c.unforwarded.assign(buf.begin() + long(std::min(forwarded, len)), buf.begin() + long(len));
    c.reader = std::make_shared<BufReader>(src, Bytes(buf.begin() + long(len), buf.begin() + long(read)));
    co_return c;
  }
}

void Mirror::GiveReady(bool c2s) { (c2s ? c2s_ready_ : s2c_ready_)->Fire(); }

net::Task<void> Mirror::C2SWorker(std::shared_ptr<Mirror> self) {
  co_await self->C2S();
}

net::Task<void> Mirror::S2CWorker(std::shared_ptr<Mirror> self) {
  co_await self->S2C();
}

net::Task<void> Mirror::C2S() {
  auto cap = co_await CaptureFirst(client_, server_);
  if (!cap) co_return;
  auto cr = ParseClientRandom(cap->rec);
  if (!cr) {
    co_await FallbackDirectCopy(server_, cap->reader, std::move(cap->unforwarded));
    co_return;
  }
  {
    std::lock_guard lk(random_mu_);
    client_random_ = *cr;
    client_random_ready_ = true;
  }
  if (!co_await WriteAll(server_, cap->unforwarded)) {
    Close();
    co_return;
  }
  runtime::Spawn(server_->GetExecutor(), RecordWriter(shared_from_this(), server_, true), "tlsmirror c2s writer");
  co_await Loop(cap->reader, true);
}

net::Task<void> Mirror::S2C() {
  auto cap = co_await CaptureFirst(server_, client_);
  if (!cap) co_return;
  auto sh = ParseServerHello(cap->rec);
  if (!sh) {
    co_await FallbackDirectCopy(client_, cap->reader, std::move(cap->unforwarded));
    co_return;
  }
  {
    std::lock_guard lk(random_mu_);
    server_random_ = sh->random;
    server_random_ready_ = true;
    tls12_explicit_ = suites_.count(sh->cipher_suite) > 0;
  }
  explicit_ready_->Fire();
  if (on_s2c) {
    auto hook = on_s2c;
    auto r = co_await hook(cap->rec);
    if (!r) {
      co_await FallbackDirectCopy(client_, cap->reader, std::move(cap->unforwarded));
      co_return;
    }
  }
  if (!co_await WriteAll(client_, cap->unforwarded)) {
    Close();
    co_return;
  }
  runtime::Spawn(client_->GetExecutor(), RecordWriter(shared_from_this(), client_, false), "tlsmirror s2c writer");
  co_await Loop(cap->reader, false);
}

net::Task<void> Mirror::Loop(std::shared_ptr<BufReader> reader, bool c2s) {
  bool after_ccs = false;
  for (;;) {
    if (ctx_.IsDone()) co_return;
    auto rr = co_await ReadRecord(*reader);
    if (!rr.record) {
      // The source ended or failed inside a record (or sent one too large): what was read goes
      // on as it is, then the rest of the stream.
      co_await FallbackQueuedCopy(c2s, reader, std::nullopt, std::move(rr.raw));
      co_return;
    }
    Record& rec = *rr.record;
    Bytes none;
    if (rec.type == kHandshake && after_ccs && !HasExplicitNonce(rec)) {
      co_await FallbackQueuedCopy(c2s, reader, std::move(rec), std::move(none));
      co_return;
    }
    if (c2s && rec.type == kChangeCipherSpec && !explicit_ready_->Fired()) {
      co_await FallbackQueuedCopy(c2s, reader, std::move(rec), std::move(none));
      co_return;
    }
    const Hook& hook = c2s ? on_c2s : on_s2c;
    if (hook) {
      auto h = hook;
      auto consumed = co_await h(rec);
      if (!consumed) {
        if (ctx_.IsDone()) co_return;
        co_await FallbackQueuedCopy(c2s, reader, std::move(rec), std::move(none));
        co_return;
      }
      if (*consumed) continue;
    }
    const uint8_t type = rec.type;
    // One co_await per statement: g++ 12 destroys the result of a co_await inside a conditional
    // expression twice.
    Status st = Ok();
    if (c2s) {
      st = co_await InsertC2S(std::move(rec));
    } else {
      st = co_await InsertS2C(std::move(rec));
    }
    if (!st) co_return;
    if (type == kChangeCipherSpec && tls12_explicit_.load()) {
      after_ccs = true;
      continue;
    }
    if (type == kApplicationData || (type == kHandshake && after_ccs)) GiveReady(c2s);
    after_ccs = false;
  }
}

void Mirror::FillExplicitNonce(Record& r, bool c2s) {
  if (!r.inserted || r.fragment.size() < 8) return;
  if (r.type != kAlert && r.type != kApplicationData) return;
  if (!explicit_ready_->Fired() || !tls12_explicit_.load()) return;
  const auto n = (c2s ? c2s_explicit_ : s2c_explicit_).Next();
  std::memcpy(r.fragment.data(), n.data(), 8);
}

net::Task<void> Mirror::RecordWriter(std::shared_ptr<Mirror> self, net::ConnPtr w, bool c2s) {
  co_await self->WriteRecords(std::move(w), c2s);
}

net::Task<void> Mirror::WriteRecords(net::ConnPtr w, bool c2s) {
  auto q = c2s ? c2s_q_ : s2c_q_;
  for (;;) {
    auto t = co_await q->Receive();
    if (!t) {
      // The queue was closed and everything in it has been written.
      Close();
      co_return;
    }
    if (ctx_.IsDone()) co_return;
    if (t->rec) {
      Record& r = *t->rec;
      FillExplicitNonce(r, c2s);
      const Hook& tx = c2s ? on_c2s_tx : on_s2c_tx;
      bool drop = false;
      if (tx) {
        auto h = tx;
        auto d = co_await h(r);
        if (!d) {
          Close();
          co_return;
        }
        drop = *d;
      }
      if (drop) continue;
      if (r.fragment.size() > kMaxRecordFragment) {
        Close();
        co_return;
      }
      const Bytes wire = EncodeRecord(r);
      if (!co_await WriteAll(w, wire)) {
        Close();
        co_return;
      }
      if (r.type == kAlert) {
        Close();
        co_return;
      }
    }
    if (!t->raw.empty() && !co_await WriteAll(w, t->raw)) {
      Close();
      co_return;
    }
    if (t->fallback) {
      co_await CopyFlush(w, t->fallback);
      Close();
      co_return;
    }
  }
}

}  // namespace orvane::transport::tlsmirror
