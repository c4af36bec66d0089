#include "transport/shadowsocks/shadowstream/conn.h"

#include <algorithm>
#include <cstring>

#include "common/bufpool/bufpool.h"
#include "common/net/io.h"

namespace orvane::transport::shadowsocks::shadowstream {

const Error& ErrUnexpectedEOF() { return net::ErrUnexpectedEOF(); }

net::Task<Result<std::span<const uint8_t>>> Conn::ObtainReadIV() {
  if (dec_.Started()) co_return dec_.IV();
  uint8_t iv[32];
  const size_t n = dec_.IVSize();
  if (auto s = co_await net::ReadFull(*next_, {iv, n}); !s) co_return Fail(s.error());
  if (auto s = dec_.Start({iv, n}); !s) co_return Fail(s.error());
  co_return dec_.IV();
}

net::Task<Status> Conn::InitReader() {
  auto iv = co_await ObtainReadIV();
  if (!iv) co_return Fail(iv.error());
  co_return Ok();
}

net::Task<Status> Conn::InitWriter() {
  auto iv = enc_.ObtainIV();
  if (!iv) co_return Fail(iv.error());
  // The IV goes out in a write of its own; the key stream exists only once it is sent.
  auto w = co_await next_->Write(*iv);
  if (!w) co_return Fail(w.error());
  if (auto s = enc_.Start(); !s) co_return s;
  co_return Ok();
}

net::Task<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (!dec_.Started()) {
    if (auto s = co_await InitReader(); !s) co_return Fail(s.error());
  }
  auto r = co_await next_->Read(b);
  if (!r) co_return Fail(r.error());
  if (auto s = dec_.Decrypt(b.data(), b.data(), *r); !s) co_return Fail(s.error());
  co_return *r;
}

net::Task<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  if (!enc_.Started()) {
    if (auto s = co_await InitWriter(); !s) co_return Fail(s.error());
  }
  size_t done = 0;
  while (done < b.size()) {
    size_t n = std::min(kBufSize, b.size() - done);
    if (auto s = enc_.Encrypt(wbuf_, b.data() + done, n); !s) co_return Fail(s.error());
    auto w = co_await next_->Write({wbuf_, n});
    if (!w) co_return Fail(w.error());
    done += n;
  }
  co_return done;
}

net::Task<net::CopyResult> Conn::ReadFrom(net::Conn& src) {
  using Out = net::CopyResult;
  if (!enc_.Started()) {
    if (auto s = co_await InitWriter(); !s) co_return Out{0, s.error()};
  }
  size_t total = 0;
  for (;;) {
    auto r = co_await src.Read({wbuf_, kBufSize});
    if (!r) {
      if (Is(r.error(), net::ErrEOF())) co_return Out{total, Error{}};
      co_return Out{total, r.error()};
    }
    if (auto s = enc_.Encrypt(wbuf_, wbuf_, *r); !s) co_return Out{total, s.error()};
    auto w = co_await next_->Write({wbuf_, *r});
    if (!w) co_return Out{total, w.error()};
    total += *r;
  }
}

net::Task<net::CopyResult> Conn::WriteTo(net::Conn& dst) {
  using Out = net::CopyResult;
  if (!dec_.Started()) {
    if (auto s = co_await InitReader(); !s) {
      if (Is(s.error(), net::ErrEOF())) co_return Out{0, Error{}};
      co_return Out{0, s.error()};
    }
  }
  size_t total = 0;
  for (;;) {
    auto r = co_await next_->Read({rbuf_, kBufSize});
    if (!r) {
      if (Is(r.error(), net::ErrEOF())) co_return Out{total, Error{}};
      co_return Out{total, r.error()};
    }
    if (auto s = dec_.Decrypt(rbuf_, rbuf_, *r); !s) co_return Out{total, s.error()};
    auto w = co_await dst.Write({rbuf_, *r});
    if (!w) co_return Out{total, w.error()};
    total += *r;
  }
}

net::Task<Result<net::ReadFromResult>> PacketConn::ReadFrom(std::span<uint8_t> b) {
  auto r = co_await next_->ReadFrom(b);
  if (!r) co_return Fail(r.error());
  auto payload = UnpackInplace(b.first(r->n), *cipher_);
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
  auto payload = UnpackInplace(d->data.Bytes(), *cipher_);
  if (!payload) co_return Fail(payload.error());
  d->data.Advance(cipher_->IVSize());
  co_return std::move(*d);
}

}  // namespace orvane::transport::shadowsocks::shadowstream
