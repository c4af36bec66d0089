#include "transport/shadowsocks/shadowaead/conn.h"

#include <algorithm>
#include <cstring>

namespace orvane::transport::shadowsocks::shadowaead {

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

namespace {

// The read-ahead and write batches: one pool block of the largest class.
constexpr size_t kBatchBytes = bufpool::kMaxClassSize;
constexpr size_t kChunkOverhead = 2 + 2 * kTagSize;

}  // namespace

size_t Conn::OpenBuffered(size_t& at) {
  auto bytes = rbuf_.Bytes();
  at = r_;
  size_t packed = 0;
  while (!pending_ && !broken_) {
    const size_t need = dec_.Need();
    if (w_ - r_ < need) break;
    auto step = dec_.Step(bytes.subspan(r_, need));
    if (!step) {
      if (Is(step.error(), ErrZeroChunk())) {
        // The end signal is consumed: the stream may go on after it is reported.
        r_ += need;
        pending_ = step.error();
      } else {
        broken_ = step.error();
      }
      break;
    }
    r_ += need;
    if (!step->empty()) {
      // Payloads only ever move towards the front, over headers and tags already opened.
      std::memmove(bytes.data() + at + packed, step->data(), step->size());
      packed += step->size();
    }
  }
  return packed;
}

net::Task<Status> Conn::Fill() {
  for (;;) {
    if (!rbuf_.empty()) {
      size_t at = 0;
      if (size_t packed = OpenBuffered(at); packed > 0) {
        held_ = rbuf_.Bytes().subspan(at, packed);
        co_return Ok();
      }
    }
    if (pending_) co_return Fail(std::exchange(pending_, Error{}));
    if (broken_) co_return Fail(broken_);
    const size_t need = dec_.Need();
    if (rbuf_.empty()) {
      // Nothing buffered: wait for the next header without holding a block.
      uint8_t head[2 + kTagSize + 64];
      auto n = co_await next_->Read(std::span<uint8_t>(head, std::min(need, sizeof head)));
      if (!n) {
        if (Is(n.error(), net::ErrEOF()) && dec_.stage() == StreamDecoder::Stage::kPayload)
          co_return Fail(ErrUnexpectedEOF());
        co_return Fail(n.error());
      }
      rbuf_ = bufpool::Get(kBatchBytes);
      std::memcpy(rbuf_.data(), head, *n);
      r_ = 0;
      w_ = *n;
      continue;
    }
    // Keep the partial step at the front and read behind it.
    if (r_ > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
    auto n = co_await next_->Read(rbuf_.Bytes().subspan(w_));
    if (!n) {
      const bool inside = w_ > 0 || dec_.stage() == StreamDecoder::Stage::kPayload;
      if (inside && Is(n.error(), net::ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(n.error());
    }
    w_ += *n;
  }
}

void Conn::ReleaseIfDrained() {
  if (held_.empty() && r_ == w_) {
    rbuf_.Release();
    r_ = w_ = 0;
  }
}

net::Task<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return 0;
  if (held_.empty()) {
    if (auto st = co_await Fill(); !st) {
      ReleaseIfDrained();
      co_return Fail(st.error());
    }
  }
  size_t n = std::min(b.size(), held_.size());
  std::memcpy(b.data(), held_.data(), n);
  held_ = held_.subspan(n);
  ReleaseIfDrained();
  co_return n;
}

net::Task<Result<size_t>> Conn::SealAndWrite(std::span<const uint8_t> b) {
  const size_t salt = enc_.Started() ? 0 : cipher_->SaltSize();
  // Whole chunks per lower write, as many as a batch holds.
  const size_t per_batch = (kBatchBytes - 64) / (kChunkOverhead + kMaxPayload);
  size_t done = 0;
  do {
    const size_t left = b.size() - done;
    const size_t chunks =
        std::min(per_batch, std::max<size_t>(1, (left + kMaxPayload - 1) / kMaxPayload));
    const size_t payload = std::min(left, chunks * kMaxPayload);
    bufpool::Block block = bufpool::Get(static_cast<std::ptrdiff_t>(
        (enc_.Started() ? 0 : salt) + chunks * kChunkOverhead + payload));
    size_t at = 0;
    const bool first = !enc_.Started();
    if (first) {
      if (auto st = enc_.Start(block.Bytes().first(salt)); !st) co_return Fail(st.error());
      at = salt;
    }
    size_t taken = 0;
    do {
      auto piece = b.subspan(done + taken, std::min(kMaxPayload, payload - taken));
      auto chunk = enc_.SealChunk(piece, block.data() + at);
      if (!chunk) {
        // Nothing of this batch went out: a stream that never got its salt starts over.
        if (first) enc_ = StreamEncoder(cipher_);
        co_return Fail(chunk.error());
      }
      at += chunk->size();
      taken += piece.size();
    } while (taken < payload);
    auto w = co_await next_->Write(block.Bytes().first(at));
    if (!w) {
      if (first) enc_ = StreamEncoder(cipher_);
      co_return Fail(w.error());
    }
    done += payload;
  } while (done < b.size());
  co_return done;
}

net::Task<Result<size_t>> Conn::Write(std::span<const uint8_t> b) { return SealAndWrite(b); }

net::Task<net::CopyResult> Conn::ReadFrom(net::Conn& src) {
  using Out = net::CopyResult;
  bufpool::Block block = bufpool::Get(static_cast<std::ptrdiff_t>(3 * kMaxPayload));
  size_t total = 0;
  for (;;) {
    auto r = co_await src.Read(block.Bytes());
    if (!r) {
      // What src gave before is already sealed and sent. Its end is not the peer's end signal,
      // and neither is its failure: send nothing for them.
      if (Is(r.error(), net::ErrEOF())) co_return Out{total, Error{}};
      co_return Out{total, r.error()};
    }
    if (*r == 0) continue;
    total += *r;
    auto w = co_await SealAndWrite(block.Bytes().first(*r));
    if (!w) co_return Out{total, w.error()};
  }
}

net::Task<net::CopyResult> Conn::WriteTo(net::Conn& dst) {
  using Out = net::CopyResult;
  size_t total = 0;
  for (;;) {
    if (held_.empty()) {
      if (auto st = co_await Fill(); !st) {
        ReleaseIfDrained();
        if (Is(st.error(), net::ErrEOF())) co_return Out{total, Error{}};
        co_return Out{total, st.error()};
      }
    }
    auto w = co_await dst.Write(held_);
    if (!w) co_return Out{total, w.error()};
    total += held_.size();
    held_ = {};
    ReleaseIfDrained();
  }
}

net::Task<Result<net::ReadFromResult>> PacketConn::ReadFrom(std::span<uint8_t> b) {
  auto r = co_await next_->ReadFrom(b);
  if (!r) co_return Fail(r.error());
  const size_t s = cipher_->SaltSize();
  std::span<uint8_t> dgram = b.first(r->n);
  auto payload = Unpack(b.size() > s ? b.subspan(s) : std::span<uint8_t>(), dgram, *cipher_);
  if (!payload) co_return Fail(payload.error());
  std::memmove(b.data(), payload->data(), payload->size());
  co_return net::ReadFromResult{payload->size(), std::move(r->addr)};
}

net::Task<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> b,
                                              const net::NetAddr& addr) {
  bufpool::Block block = bufpool::Get(65536);
  auto pkt = Pack(block.Bytes(), b, *cipher_);
  if (!pkt) co_return Fail(pkt.error());
  auto w = co_await next_->WriteTo(*pkt, addr);
  if (!w) co_return Fail(w.error());
  co_return b.size();
}

net::Task<Result<net::Datagram>> PacketConn::WaitReadFrom() {
  auto d = co_await next_->WaitReadFrom();
  if (!d) co_return Fail(d.error());
  const size_t s = cipher_->SaltSize();
  auto bytes = d->data.Bytes();
  auto payload =
      Unpack(bytes.size() > s ? bytes.subspan(s) : std::span<uint8_t>(), bytes, *cipher_);
  // On failure the datagram's buffer goes back to the pool as d is dropped.
  if (!payload) co_return Fail(payload.error());
  d->data.Advance(s);
  d->data.Truncate(payload->size());
  co_return std::move(*d);
}

}  // namespace orvane::transport::shadowsocks::shadowaead
