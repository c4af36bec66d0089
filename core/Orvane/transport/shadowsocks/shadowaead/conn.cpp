#include "transport/shadowsocks/shadowaead/conn.h"

#include <algorithm>
#include <cstring>

#include "common/buf/buf.h"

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

size_t Conn::OpenInto(std::span<uint8_t> b) {
  auto bytes = rbuf_.Bytes();
  size_t got = 0;
  while (!pending_ && !broken_ && held_.empty()) {
    const size_t need = dec_.Need();
    if (w_ - r_ < need) break;
    uint8_t* out = nullptr;
    if (dec_.stage() == StreamDecoder::Stage::kPayload) {
      if (dec_.PayloadSize() <= b.size() - got) {
        out = b.data() + got;
      } else if (got > 0) {
        break;  // the caller's next read takes it
      }
    }
    auto step = dec_.Step(bytes.subspan(r_, need), out);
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
    if (step->empty()) continue;
    if (out) {
      got += step->size();
    } else {
      // Larger than the caller's buffer: opened in place, handed out in pieces.
      got = std::min(b.size(), step->size());
      std::memcpy(b.data(), step->data(), got);
      held_ = step->subspan(got);
    }
  }
  return got;
}

net::Task<Status> Conn::ReadMore() {
  if (rbuf_.empty()) {
    if (dec_.stage() == StreamDecoder::Stage::kPayload) {
      // Inside a chunk whose length is opened: its payload is on the way.
    } else if (waiter_ && emptied_) {
      // The lower stream was emptied by the last read: wait for its next bytes without a block
      // (the read below reports what the wait ended on).
      co_await waiter_->WaitReadable();
    } else {
      // Between chunks: read the next header (or salt) alone, without holding a block.
      uint8_t head[2 + kTagSize + 64];
      const size_t want = std::min(dec_.Need(), sizeof head);
      auto n = co_await next_->Read(std::span<uint8_t>(head, want));
      if (!n) {
        co_return Fail(n.error());
      }
      emptied_ = *n < want;
      rbuf_ = bufpool::Get(kBatchBytes);
      std::memcpy(rbuf_.data(), head, *n);
      r_ = 0;
      w_ = *n;
      co_return Ok();
    }
    rbuf_ = bufpool::Get(kBatchBytes);
    r_ = w_ = 0;
  }
  // Keep the partial step at the front and read behind it.
  if (r_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  auto space = rbuf_.Bytes().subspan(w_);
  auto n = co_await next_->Read(space);
  if (!n) {
    const bool inside = w_ > 0 || dec_.stage() == StreamDecoder::Stage::kPayload;
    if (inside && Is(n.error(), net::ErrEOF())) co_return Fail(ErrUnexpectedEOF());
    co_return Fail(n.error());
  }
  emptied_ = *n < space.size();
  w_ += *n;
  co_return Ok();
}

void Conn::ReleaseIfDrained() {
  if (Drained()) {
    rbuf_.Release();
    r_ = w_ = 0;
  }
}

net::Task<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return 0;
  for (;;) {
    // What is held first, then the whole chunks behind it, as far as b takes them.
    size_t got = 0;
    if (!held_.empty()) {
      got = std::min(b.size(), held_.size());
      std::memcpy(b.data(), held_.data(), got);
      held_ = held_.subspan(got);
    }
    if (held_.empty() && got < b.size() && !rbuf_.empty()) got += OpenInto(b.subspan(got));
    if (got > 0) {
      ReleaseIfDrained();
      co_return got;
    }
    // Everything before the end signal or a damaged chunk has been delivered.
    Error stop = pending_ ? std::exchange(pending_, Error{}) : broken_;
    if (!stop) {
      auto st = co_await ReadMore();
      if (st) continue;
      stop = st.error();
    }
    ReleaseIfDrained();
    co_return Fail(stop);
  }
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

net::Task<net::CopyResult> Conn::ReadFrom(net::Conn& src, net::CopyObserver* observer) {
  using Out = net::CopyResult;
  // Reads of three chunks' payload, so that each leaves in one lower write: the block's front is
  // left unused.
  constexpr size_t kRead = 3 * kMaxPayload;
  auto* waiter = dynamic_cast<net::ReadWaiter*>(&src);
  buf::Buffer block;
  uint64_t total = 0;
  for (;;) {
    // A quiet source is waited for without a block.
    if (waiter && block.Cap() == 0) co_await waiter->WaitReadable();
    if (block.Cap() == 0) block = buf::Buffer::WithHeadroom(kBatchBytes - kRead, kRead, 0);
    block.Truncate(0);
    if (auto st = co_await src.ReadBuffer(block); !st) {
      // What src gave before is already sealed and sent. Its end is not the peer's end signal,
      // and neither is its failure: send nothing for them.
      if (Is(st.error(), net::ErrEOF())) co_return Out{total, Error{}};
      co_return Out{total, st.error()};
    }
    const size_t n = block.Len();
    if (n == 0) continue;
    total += n;
    if (observer) observer->Read(n);
    auto w = co_await SealAndWrite(block.Bytes());
    if (!w) co_return Out{total, w.error()};
    if (observer) observer->Written(n);
    // A read that did not fill the block emptied the source: give the block back while it is
    // quiet.
    if (waiter && block.FreeLen() > 0) block.Release();
  }
}

net::Task<net::CopyResult> Conn::WriteTo(net::Conn& dst, net::CopyObserver* observer) {
  using Out = net::CopyResult;
  bufpool::Block out;
  uint64_t total = 0;
  for (;;) {
    if (Drained() && !pending_ && !broken_) {
      // Nothing left to open: the peer's next bytes are waited for without the output block.
      out.Release();
      if (auto st = co_await ReadMore(); !st) {
        ReleaseIfDrained();
        if (Is(st.error(), net::ErrEOF())) co_return Out{total, Error{}};
        co_return Out{total, st.error()};
      }
    }
    if (out.empty()) out = bufpool::Get(kBatchBytes);
    auto n = co_await Read(out.Bytes());
    if (!n) {
      if (Is(n.error(), net::ErrEOF())) co_return Out{total, Error{}};
      co_return Out{total, n.error()};
    }
    if (observer) observer->Read(*n);
    auto w = co_await dst.Write(out.Bytes().first(*n));
    if (!w) co_return Out{total, w.error()};
    total += *n;
    if (observer) observer->Written(*n);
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

namespace orvane::transport::shadowsocks::shadowaead {

size_t PacketConn::CodecOverhead() const { return cipher_->SaltSize() + kTagSize; }

void PacketConn::EncodeInPlace(std::span<const std::span<uint8_t>> datagrams) const {
  const size_t s = cipher_->SaltSize();
  for (auto d : datagrams) {
    if (d.size() < s + kTagSize) continue;
    // The datagram moves to behind the salt; the seal adds the tag behind it.
    const size_t n = d.size() - s - kTagSize;
    std::memmove(d.data() + s, d.data() + s + kTagSize, n);
    // A failure (of the random source or the key derivation) leaves a datagram the relay drops.
    if (!Pack(d, d.subspan(s, n), *cipher_)) std::memset(d.data(), 0, d.size());
  }
}

void PacketConn::DecodeInPlace(std::span<std::span<uint8_t>> datagrams) const {
  const size_t s = cipher_->SaltSize();
  for (auto& d : datagrams) {
    if (d.empty()) continue;
    auto payload = Unpack(d.size() > s ? d.subspan(s) : std::span<uint8_t>(), d, *cipher_);
    d = payload ? *payload : std::span<uint8_t>();
  }
}

}  // namespace orvane::transport::shadowsocks::shadowaead
