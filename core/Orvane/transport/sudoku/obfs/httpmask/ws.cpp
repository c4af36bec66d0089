#include "transport/sudoku/obfs/httpmask/ws.h"

#include <openssl/rand.h>

#include <cstring>

#include "common/runtime/runtime.h"

namespace orvane::transport::sudoku::httpmask {

size_t WSHeaderSize(uint8_t b0, uint8_t b1) {
  (void)b0;
  const uint8_t len = b1 & 0x7f;
  return 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((b1 & 0x80) ? 4 : 0);
}

Task<Status> WSStreamConn::Fill(std::vector<uint8_t>& into, size_t want) {
  while (into.size() < want) {
    uint8_t tmp[136];
    const size_t n = std::min(sizeof tmp, want - into.size());
    auto r = co_await next_->Read(std::span<uint8_t>(tmp, n));
    if (!r) co_return Fail(r.error());
    into.insert(into.end(), tmp, tmp + *r);
  }
  co_return Ok();
}

void WSStreamConn::Unmask(std::span<uint8_t> b) {
  if (!masked_) return;
  for (size_t i = 0; i < b.size(); ++i) b[i] ^= key_[(off_ + i) & 3];
}

Task<Result<size_t>> WSStreamConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t{0};
  for (;;) {
    if (peer_closed_) co_return Fail(net::ErrEOF());
    if (!in_frame_) {
      if (auto st = co_await Fill(head_, 2); !st) co_return Fail(st.error());
      const size_t size = WSHeaderSize(head_[0], head_[1]);
      if (auto st = co_await Fill(head_, size); !st) co_return Fail(st.error());
      opcode_ = head_[0] & 0x0f;
      masked_ = head_[1] & 0x80;
      uint64_t len = head_[1] & 0x7f;
      size_t at = 2;
      if (len == 126) {
        len = (uint64_t{head_[2]} << 8) | head_[3];
        at = 4;
      } else if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | head_[2 + i];
        at = 10;
        if (len >> 63) co_return Fail("websocket error: frame length out of range");
      }
      if (masked_) std::memcpy(key_.data(), head_.data() + at, 4);
      head_.clear();
      if ((opcode_ & 0x8) && len > 125) co_return Fail("websocket error: control frame too long");
      in_frame_ = true;
      remain_ = len;
      off_ = 0;
      ctl_.clear();
    }
    if (opcode_ & 0x8) {
      if (auto st = co_await Fill(ctl_, static_cast<size_t>(remain_)); !st) co_return Fail(st.error());
      Unmask(ctl_);
      in_frame_ = false;
      const std::vector<uint8_t> payload = std::move(ctl_);
      ctl_.clear();
      if (opcode_ == 0x9) {
        if (auto st = co_await WriteFrame(0xA, payload); !st) co_return Fail(st.error());
      } else if (opcode_ == 0x8) {
        peer_closed_ = true;
        const uint8_t normal[2] = {0x03, 0xe8};
        (void)co_await WriteFrame(0x8, normal);
        co_return Fail(net::ErrEOF());
      }
      continue;
    }
    if (remain_ == 0) {
      in_frame_ = false;
      continue;
    }
    const bool data = opcode_ == 0x1 || opcode_ == 0x2;
    uint8_t scratch[4096];
    std::span<uint8_t> into = data ? b : std::span<uint8_t>(scratch);
    auto r = co_await next_->Read(into.first(static_cast<size_t>(std::min<uint64_t>(into.size(), remain_))));
    if (!r) {
      if (Is(r.error(), net::ErrEOF())) co_return Fail("websocket error: unexpected EOF");
      co_return Fail(r.error());
    }
    Unmask(into.first(*r));
    off_ += *r;
    remain_ -= *r;
    if (remain_ == 0) in_frame_ = false;
    if (data && *r > 0) co_return *r;
  }
}

Task<Status> WSStreamConn::WriteFrame(uint8_t opcode, std::span<const uint8_t> payload) {
  std::vector<uint8_t> f;
  f.reserve(payload.size() + 14);
  f.push_back(static_cast<uint8_t>(0x80 | opcode));
  const uint8_t mask_bit = client_ ? 0x80 : 0;
  const uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<uint8_t>(mask_bit | n));
  } else if (n <= 0xffff) {
    f.push_back(mask_bit | 126);
    f.push_back(static_cast<uint8_t>(n >> 8));
    f.push_back(static_cast<uint8_t>(n));
  } else {
    f.push_back(mask_bit | 127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<uint8_t>(n >> (8 * i)));
  }
  std::array<uint8_t, 4> key{};
  if (client_) {
    if (RAND_bytes(key.data(), 4) != 1) co_return Fail("websocket: random mask failed");
    f.insert(f.end(), key.begin(), key.end());
  }
  const size_t at = f.size();
  f.insert(f.end(), payload.begin(), payload.end());
  if (client_) {
    for (size_t i = 0; i < payload.size(); ++i) f[at + i] ^= key[i & 3];
  }
  auto g = co_await write_mu_.Lock();
  if (!g) co_return Fail(g.error());
  auto w = co_await next_->Write(f);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

Task<Result<size_t>> WSStreamConn::Write(std::span<const uint8_t> b) {
  if (closed_) co_return Fail(net::ErrClosed());
  if (auto st = co_await WriteFrame(0x2, b); !st) co_return Fail(st.error());
  co_return b.size();
}

Status WSStreamConn::Close() {
  if (closed_) return next_->Close();
  closed_ = true;
  auto self = shared_from_this();
  runtime::Spawn(
      next_->GetExecutor(),
      [self]() -> Task<void> {
        (void)self->next_->SetWriteDeadline(self->clock_->Now() + std::chrono::seconds(5));
        const uint8_t normal[2] = {0x03, 0xe8};
        (void)co_await self->WriteFrame(0x8, normal);
        (void)self->next_->Close();
      },
      "sudoku-ws-close");
  return Ok();
}

}  // namespace orvane::transport::sudoku::httpmask
