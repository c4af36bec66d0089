/*
 * Frames and seals application data after the handshake and opens it on the way back.
 * CommonConn::Write cuts data into records and sends them to next_, or through
 * XorConn::WriteInPlace when headers are masked; CommonConn::Read fetches exact byte counts and
 * keeps what the caller's buffer could not take. Both peers must process the same records in the
 * same order, because counters, header keystreams and key changes follow from position in the
 * stream and are not sent.
 */
#include "transport/vless/encryption/conn.h"

#include <algorithm>
#include <cstring>

#include "common/bufpool/bufpool.h"
#include "common/net/io.h"
#include "transport/vless/encryption/client.h"

namespace orvane::transport::vless::encryption {

const Error& ErrInvalidHeader() {
  static const Error e = Error::New("invalid header");
  return e;
}

const Error& ErrNewHandshakeNeeded() {
  static const Error e = Error::New("new handshake needed");
  return e;
}

const Error& ErrUnexpectedEOF() { return net::ErrUnexpectedEOF(); }

// A wrong prefix leaves length at 0, which the range check rejects. An out-of-range length is
// returned along with the error: 0x00 0x10 gives 16 and an error, 0x42 0x68 gives 17000 and none.
DecodedHeader DecodeHeader(const uint8_t h[kHeaderSize]) {
  DecodedHeader d;
  if (h[0] == 0x17 && h[1] == 0x03 && h[2] == 0x03) d.length = size_t{h[3]} << 8 | h[4];
  if (d.length < kMinRecordLen || d.length > kMaxRecordLen) {
    d.err = Errorf("%w: %s", ErrInvalidHeader(), ByteList({h, kHeaderSize}));
  }
  return d;
}

std::string ByteList(std::span<const uint8_t> b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) s.push_back(' ');
    s += std::to_string(b[i]);
  }
  s.push_back(']');
  return s;
}

// XorConn

XorConn::XorConn(ConnPtr next, crypto::cipher::StreamPtr ctr, crypto::cipher::StreamPtr peer_ctr,
                 size_t out_skip, size_t in_skip)
    : net::ForwardingConn(std::move(next)), ctr_(std::move(ctr)), peer_ctr_(std::move(peer_ctr)) {
  out_.skip = out_skip;
  in_.skip = in_skip;
}

// Alternates between skipping a body and masking a header, keeping its position in out_ across
// calls. If a header arrives as 2 and then 3 bytes, header_len goes to 2, then 5; if it names 20
// bytes, the next 20 pass unchanged. Only header bytes use up keystream.
Status XorConn::MaskOut(std::span<uint8_t> b) {
  size_t i = 0;
  while (i < b.size()) {
    if (out_.skip > 0) {
      const size_t k = std::min(out_.skip, b.size() - i);
      out_.skip -= k;
      i += k;
      continue;
    }
    const size_t k = std::min(kHeaderSize - out_.header_len, b.size() - i);
    // Copied before masking, since the length has to be read from the clear bytes.
    std::memcpy(out_.header + out_.header_len, b.data() + i, k);
    out_.header_len += k;
    if (auto st = ctr_->XorKeyStream(b.data() + i, b.data() + i, k); !st) return st;
    i += k;
    if (out_.header_len == kHeaderSize) {
      out_.skip = DecodeHeader(out_.header).length;
      out_.header_len = 0;
    }
  }
  return Ok();
}

Status XorConn::UnmaskIn(std::span<uint8_t> b) {
  size_t i = 0;
  while (i < b.size()) {
    if (in_.skip > 0) {
      const size_t k = std::min(in_.skip, b.size() - i);
      in_.skip -= k;
      i += k;
      continue;
    }
    // Tested after the skip, so the in_skip bytes can still be delivered while the keystream is
    // not yet set.
    if (!peer_ctr_) return Fail("vless encryption: header keystream missing");
    const size_t k = std::min(kHeaderSize - in_.header_len, b.size() - i);
    if (auto st = peer_ctr_->XorKeyStream(b.data() + i, b.data() + i, k); !st) return st;
    // The reverse of MaskOut: the header is clear only after the XOR, so it is copied then.
    std::memcpy(in_.header + in_.header_len, b.data() + i, k);
    in_.header_len += k;
    i += k;
    if (in_.header_len == kHeaderSize) {
      in_.skip = DecodeHeader(in_.header).length;
      in_.header_len = 0;
    }
  }
  return Ok();
}

Task<Result<size_t>> XorConn::Read(std::span<uint8_t> b) {
  auto n = co_await next_->Read(b);
  if (!n) co_return n;
  if (auto st = UnmaskIn(b.first(*n)); !st) co_return Fail(st.error());
  co_return n;
}

Task<Result<size_t>> XorConn::Write(std::span<const uint8_t> b) {
  // copy_ must stay unchanged until the write below completes, which allows one writer at a time.
  copy_.assign(b.begin(), b.end());
  co_return co_await WriteInPlace(copy_);
}

Task<Result<size_t>> XorConn::WriteInPlace(std::span<uint8_t> b) {
  if (auto st = MaskOut(b); !st) co_return Fail(st.error());
  auto w = co_await next_->Write(b);
  if (!w) co_return Fail(w.error());
  co_return b.size();
}

// CommonConn

CommonConn::CommonConn(ConnPtr next, std::shared_ptr<XorConn> xor_conn, CommonState state)
    : net::ForwardingConn(std::move(next)), xor_(std::move(xor_conn)), state_(std::move(state)) {}

// With 90 bytes held and 10 already delivered, this hands over the last 80 and leaves the buffer
// empty, so the next Read goes on to a new record.
std::vector<uint8_t> CommonConn::TakeBufferedInput() {
  std::vector<uint8_t> out(input_.begin() + static_cast<std::ptrdiff_t>(input_off_), input_.end());
  input_.clear();
  input_off_ = 0;
  return out;
}

Task<Result<size_t>> CommonConn::Write(std::span<const uint8_t> b) {
  // An empty write sends nothing, not even pre_write, so a 0-RTT hello waits for real data.
  if (b.empty()) co_return size_t{0};
  bufpool::Block block = bufpool::Get(static_cast<std::ptrdiff_t>(kWriteBufferSize));
  uint8_t* rec = block.data();
  for (size_t at = 0; at < b.size();) {
    const size_t chunk = std::min(kMaxChunk, b.size() - at);
    const size_t l = chunk + kTagSize;
    // The header is filled in before Seal because it is authenticated with the chunk. A chunk of
    // 3,616 bytes gives l = 3632, stored as 0x0E 0x30.
    rec[0] = 0x17;
    rec[1] = 0x03;
    rec[2] = 0x03;
    rec[3] = static_cast<uint8_t>(l >> 8);
    rec[4] = static_cast<uint8_t>(l);
    std::memcpy(rec + kHeaderSize, b.data() + at, chunk);
    // Asked before Seal, which advances the counter.
    const bool was_max = state_.aead->CounterIsMax();
    auto sealed = state_.aead->Seal(rec + kHeaderSize, nullptr,
                                    std::span<const uint8_t>(rec + kHeaderSize, chunk),
                                    std::span<const uint8_t>(rec, kHeaderSize));
    if (!sealed) co_return Fail(sealed.error());
    std::span<uint8_t> record(rec, kHeaderSize + l);
    if (was_max) {
      // The counter wrapped: the next record is sealed under keys derived from this one.
      auto a = AEAD::New(record, state_.united_key, state_.use_aes);
      if (!a) co_return Fail(a.error());
      state_.aead = std::move(*a);
    }
    std::vector<uint8_t> combined;
    std::span<uint8_t> out = record;
    // The hello and the first record leave in a single write. Clearing pre_write makes later
    // records go out alone, and combined lives until that write is done.
    if (!state_.pre_write.empty()) {
      combined = std::move(state_.pre_write);
      state_.pre_write.clear();
      combined.insert(combined.end(), record.begin(), record.end());
      out = combined;
    }
    Result<size_t> w = size_t{0};
    if (xor_) {
      w = co_await xor_->WriteInPlace(out);
    } else {
      w = co_await next_->Write(out);
    }
    if (!w) co_return Fail(w.error());
    at += chunk;
  }
  co_return b.size();
}

Task<Result<size_t>> CommonConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t{0};
  // On a 0-RTT connection the first 16 bytes received give the receiving AEAD and, with masking,
  // the header keystream. ReadFull asks for no more than these, so no masked header is read before
  // SetPeerCTR.
  if (!state_.peer_aead) {
    uint8_t q[16];
    if (auto st = co_await ReadFull(*next_, q); !st) co_return Fail(st.error());
    auto a = AEAD::New(q, state_.united_key, state_.use_aes);
    if (!a) co_return Fail(a.error());
    state_.peer_aead = std::move(*a);
    if (xor_) {
      auto ctr = NewCTR(state_.united_key, q);
      if (!ctr) co_return Fail(ctr.error());
      xor_->SetPeerCTR(std::move(*ctr));
    }
  }
  // The padding is opened and thrown away, which verifies it and keeps the receiving counter in
  // step with the sender.
  if (state_.peer_padding > 0) {
    raw_input_.resize(state_.peer_padding);
    if (auto st = co_await ReadFull(*next_, raw_input_); !st) co_return Fail(st.error());
    if (raw_input_.size() < kTagSize) co_return Fail(crypto::aead::ErrOpen());
    auto o = state_.peer_aead->Open(raw_input_.data(), nullptr, raw_input_);
    if (!o) co_return Fail(o.error());
    state_.peer_padding = 0;
  }
  if (input_off_ < input_.size()) {
    const size_t n = std::min(b.size(), input_.size() - input_off_);
    std::memcpy(b.data(), input_.data() + input_off_, n);
    input_off_ += n;
    if (input_off_ == input_.size()) {
      input_.clear();
      input_off_ = 0;
    }
    co_return n;
  }
  uint8_t header[kHeaderSize];
  if (auto st = co_await ReadFull(*next_, header); !st) co_return Fail(st.error());
  const auto h = DecodeHeader(header);
  if (h.err) {
    // Only the first header can get here with client set, since a valid one resets it. A later bad
    // header is reported as a plain header error.
    if (state_.client) {
      state_.client->SpendTicket(state_.united_key);
      state_.client.reset();
      co_return Fail(ErrNewHandshakeNeeded());
    }
    co_return Fail(h.err);
  }
  state_.client.reset();
  raw_input_.resize(h.length);
  if (auto st = co_await ReadFull(*next_, raw_input_); !st) co_return Fail(st.error());
  const bool was_max = state_.peer_aead->CounterIsMax();
  std::vector<uint8_t> context;
  // The next key is derived from the record as it was sealed, and Open may decrypt raw_input_ in
  // place, so the bytes are saved first.
  if (was_max) {
    context.assign(header, header + kHeaderSize);
    context.insert(context.end(), raw_input_.begin(), raw_input_.end());
  }
  // At least 1, because DecodeHeader rejects lengths below 17. A read into a non-empty buffer
  // therefore does not return 0 for a record.
  const size_t plain = h.length - kTagSize;
  const bool direct = b.size() >= plain;
  auto o = state_.peer_aead->Open(direct ? b.data() : raw_input_.data(), nullptr, raw_input_,
                                  std::span<const uint8_t>(header, kHeaderSize));
  if (was_max) {
    auto a = AEAD::New(context, state_.united_key, state_.use_aes);
    if (!a) co_return Fail(a.error());
    state_.peer_aead = std::move(*a);
  }
  if (!o) co_return Fail(o.error());
  if (direct) co_return plain;
  std::memcpy(b.data(), raw_input_.data(), b.size());
  // A 100-byte record read into 10 bytes returns 10 and leaves 90 here. Nothing is overwritten,
  // because a new record is read only once input_ is empty.
  input_.assign(raw_input_.begin() + static_cast<std::ptrdiff_t>(b.size()),
                raw_input_.begin() + static_cast<std::ptrdiff_t>(plain));
  input_off_ = 0;
  co_return b.size();
}

}  // namespace orvane::transport::vless::encryption
