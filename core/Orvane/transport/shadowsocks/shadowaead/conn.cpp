#include "transport/shadowsocks/shadowaead/conn.h"

#include <algorithm>
#include <cstring>

namespace orvane::transport::shadowsocks::shadowaead {

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

net::Task<Status> Conn::ReadFull(std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto r = co_await next_->Read(b.subspan(got));
    if (!r) {
      if (got > 0 && Is(r.error(), net::ErrEOF())) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(r.error());
    }
    got += *r;
  }
  co_return Ok();
}

net::Task<Result<std::span<uint8_t>>> Conn::NextChunk(std::span<uint8_t> dst) {
  if (dec_.stage() == StreamDecoder::Stage::kSalt) {
    uint8_t salt[64];
    std::span<uint8_t> s(salt, dec_.Need());
    if (auto st = co_await ReadFull(s); !st) co_return Fail(st.error());
    if (auto r = dec_.Step(s); !r) co_return Fail(r.error());
  }
  uint8_t len[2 + kTagSize];
  if (auto st = co_await ReadFull(len); !st) co_return Fail(st.error());
  if (auto r = dec_.Step(len); !r) co_return Fail(r.error());
  if (dst.empty()) {
    held_block_ = bufpool::Get(kBufSize);
    dst = held_block_.Bytes();
  }
  std::span<uint8_t> in = dst.first(dec_.Need());
  if (auto st = co_await ReadFull(in); !st) co_return Fail(st.error());
  auto payload = dec_.Step(in);
  if (!payload) co_return Fail(payload.error());
  co_return *payload;
}

net::Task<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (held_.empty()) {
    bool direct = b.size() >= kMaxPayload + kTagSize;
    auto chunk = co_await NextChunk(direct ? b : std::span<uint8_t>());
    if (!chunk) {
      held_block_.Release();
      co_return Fail(chunk.error());
    }
    if (direct) co_return chunk->size();
    held_ = *chunk;
  }
  size_t n = std::min(b.size(), held_.size());
  std::memcpy(b.data(), held_.data(), n);
  held_ = held_.subspan(n);
  if (held_.empty()) held_block_.Release();
  co_return n;
}

net::Task<Status> Conn::InitWriter() {
  uint8_t salt[64];
  std::span<uint8_t> s(salt, cipher_->SaltSize());
  if (auto st = enc_.Start(s); !st) co_return st;
  // The salt goes out in a write of its own; on failure the next write starts over.
  auto w = co_await next_->Write(s);
  if (!w) {
    enc_ = StreamEncoder(cipher_);
    co_return Fail(w.error());
  }
  co_return Ok();
}

net::Task<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  if (!enc_.Started()) {
    if (auto st = co_await InitWriter(); !st) co_return Fail(st.error());
  }
  bufpool::Block block = bufpool::Get(kBufSize);
  if (b.empty()) {
    auto chunk = enc_.SealChunk({}, block.data());
    if (!chunk) co_return Fail(chunk.error());
    auto w = co_await next_->Write(*chunk);
    if (!w) co_return Fail(w.error());
    co_return 0;
  }
  size_t done = 0;
  while (done < b.size()) {
    auto piece = b.subspan(done, std::min(kMaxPayload, b.size() - done));
    auto chunk = enc_.SealChunk(piece, block.data());
    if (!chunk) co_return Fail(chunk.error());
    auto w = co_await next_->Write(*chunk);
    if (!w) co_return Fail(w.error());
    done += piece.size();
  }
  co_return done;
}

net::Task<net::CopyResult> Conn::ReadFrom(net::Conn& src) {
  using Out = net::CopyResult;
  if (!enc_.Started()) {
    if (auto st = co_await InitWriter(); !st) co_return Out{0, st.error()};
  }
  bufpool::Block block = bufpool::Get(kBufSize);
  auto area = block.Bytes().subspan(StreamEncoder::kPayloadOffset, kMaxPayload);
  size_t total = 0;
  for (;;) {
    auto r = co_await src.Read(area);
    if (!r) {
      // What src gave before is already sealed and sent. Its end is not the peer's end signal,
      // and neither is its failure: send nothing for them.
      if (Is(r.error(), net::ErrEOF())) co_return Out{total, Error{}};
      co_return Out{total, r.error()};
    }
    if (*r == 0) continue;
    total += *r;
    auto chunk = enc_.SealChunk(area.first(*r), block.data());
    if (!chunk) co_return Out{total, chunk.error()};
    auto w = co_await next_->Write(*chunk);
    if (!w) co_return Out{total, w.error()};
  }
}

net::Task<net::CopyResult> Conn::WriteTo(net::Conn& dst) {
  using Out = net::CopyResult;
  size_t total = 0;
  for (;;) {
    if (held_.empty()) {
      auto chunk = co_await NextChunk({});
      if (!chunk) {
        held_block_.Release();
        if (Is(chunk.error(), net::ErrEOF())) co_return Out{total, Error{}};
        co_return Out{total, chunk.error()};
      }
      held_ = *chunk;
    }
    auto w = co_await dst.Write(held_);
    if (!w) co_return Out{total, w.error()};
    total += held_.size();
    held_ = {};
    held_block_.Release();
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
