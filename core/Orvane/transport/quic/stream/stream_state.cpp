#include "transport/quic/stream/stream_state.h"

#include <algorithm>

namespace orvane::transport::quic::stream {

const Error& ErrFlowControl() {
  static const Error e = Error::New("quic: flow control error");
  return e;
}
const Error& ErrFinalSize() {
  static const Error e = Error::New("quic: final size error");
  return e;
}

namespace {

constexpr uint64_t kMaxOffset = (uint64_t{1} << 62) - 1;

using RangeSet = std::map<uint64_t, uint64_t>;  // start -> end, disjoint, not touching

void AddRange(RangeSet& set, uint64_t s, uint64_t e) {
  if (s >= e) return;
  auto it = set.upper_bound(s);
  if (it != set.begin() && std::prev(it)->second >= s) {
    --it;
    s = it->first;
    e = std::max(e, it->second);
    it = set.erase(it);
  }
  while (it != set.end() && it->first <= e) {
    e = std::max(e, it->second);
    it = set.erase(it);
  }
  set.emplace(s, e);
}

void SubtractRange(RangeSet& set, uint64_t s, uint64_t e) {
  if (s >= e) return;
  auto it = set.upper_bound(s);
  if (it != set.begin()) --it;
  while (it != set.end() && it->first < e) {
    uint64_t rs = it->first, re = it->second;
    if (re <= s) {
      ++it;
      continue;
    }
    it = set.erase(it);
    if (rs < s) set.emplace(rs, s);
    if (re > e) it = set.emplace(e, re).first;
  }
}

}  // namespace

Status ReceiveCredit::OnReceived(uint64_t n) {
  if (n > limit_ - std::min(limit_, received_)) return Fail(ErrFlowControl());
  received_ += n;
  return Ok();
}

std::optional<uint64_t> ReceiveCredit::Update(Duration now, Duration rtt) {
  if (!epoch_started_) StartEpoch(now);
  if (limit_ - consumed_ > window_ / 2) return std::nullopt;
  // Half a window or more consumed: if that took less than two round trips per half window, the
  // window (not the path) held the peer back, so it doubles.
  const uint64_t in_epoch = consumed_ - epoch_offset_;
  if (window_ < max_window_ && rtt > Duration::zero() && in_epoch > 0) {
    const double fraction = static_cast<double>(in_epoch) / static_cast<double>(window_);
    const auto budget = std::chrono::duration<double, std::nano>(4 * fraction * rtt.count());
    if (now - epoch_start_ < budget) {
      window_ = max_window_ / 2 < window_ ? max_window_ : 2 * window_;
    }
  }
  StartEpoch(now);
  limit_ = consumed_ + window_;
  return limit_;
}

void ReceiveCredit::EnsureWindow(uint64_t window, Duration now) {
  if (window <= window_) return;
  window_ = std::min(window, max_window_);
  StartEpoch(now);
}

Result<uint64_t> ReceiveState::Grow(uint64_t end) {
  if (end <= highest_) return uint64_t{0};
  uint64_t n = end - highest_;
  if (auto s = credit_.OnReceived(n); !s) return Fail(s.error());
  highest_ = end;
  return n;
}

Result<uint64_t> ReceiveState::OnFrame(uint64_t offset, std::span<const uint8_t> data, bool fin) {
  if (offset > kMaxOffset || data.size() > kMaxOffset - offset) return Fail(ErrFlowControl());
  const uint64_t end = offset + data.size();
  if (final_size_ && (end > *final_size_ || (fin && end != *final_size_))) return Fail(ErrFinalSize());
  if (fin && end < highest_) return Fail(ErrFinalSize());
  auto grown = Grow(end);
  if (!grown) return grown;
  if (fin) final_size_ = end;
  if (reset_) return grown;

  uint64_t contiguous = read_offset_ + ReadySize();
  if (offset <= contiguous) {
    // In order (the usual case): the new bytes join the ready ones, and so do pieces that
    // arrived early and now follow without a gap.
    if (end > contiguous) {
      Append(data.subspan(static_cast<size_t>(contiguous - offset)));
      contiguous = end;
      while (!pending_.empty() && pending_.begin()->first <= contiguous) {
        auto it = pending_.begin();
        const uint64_t piece_end = it->first + it->second.size();
        if (piece_end > contiguous) {
          Append(std::span<const uint8_t>(it->second).subspan(
              static_cast<size_t>(contiguous - it->first)));
          contiguous = piece_end;
        }
        pending_.erase(it);
      }
    }
    return grown;
  }
  // Beyond a gap: keep only the bytes not already held.
  uint64_t cur = offset;
  while (cur < end) {
    auto it = pending_.upper_bound(cur);
    if (it != pending_.begin()) {
      auto prev = std::prev(it);
      uint64_t prev_end = prev->first + prev->second.size();
      if (prev_end > cur) {
        cur = prev_end;
        continue;
      }
    }
    uint64_t piece_end = it == pending_.end() ? end : std::min(end, it->first);
    const uint8_t* src = data.data() + (cur - offset);
    pending_.emplace(cur, std::vector<uint8_t>(src, src + (piece_end - cur)));
    cur = piece_end;
  }
  return grown;
}

Result<uint64_t> ReceiveState::OnReset(uint64_t final_size) {
  if (final_size > kMaxOffset) return Fail(ErrFlowControl());
  if ((final_size_ && *final_size_ != final_size) || final_size < highest_) {
    return Fail(ErrFinalSize());
  }
  auto grown = Grow(final_size);
  if (!grown) return grown;
  final_size_ = final_size;
  reset_ = true;
  pending_.clear();
  ready_.clear();
  ready_head_ = 0;
  return grown;
}

size_t ReceiveState::Read(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), ReadySize());
  std::copy_n(ready_.begin() + static_cast<std::ptrdiff_t>(ready_head_), n, out.begin());
  ready_head_ += n;
  read_offset_ += n;
  // What was read goes once it outweighs what is kept (each byte moves about once).
  if (ready_head_ == ready_.size()) {
    ready_.clear();
    ready_head_ = 0;
  } else if (ready_head_ > 4096 && ready_head_ >= ready_.size() - ready_head_) {
    ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(ready_head_));
    ready_head_ = 0;
  }
  credit_.OnConsumed(n);
  return n;
}

size_t ReceiveState::Readable() const { return ReadySize(); }

void SendState::Write(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }

std::optional<Chunk> SendState::Next(size_t max_len, uint64_t conn_credit, uint64_t* new_bytes) {
  auto v = NextView(max_len, conn_credit, new_bytes);
  if (!v) return std::nullopt;
  return Chunk{v->offset, std::vector<uint8_t>(v->data.begin(), v->data.end()), v->fin};
}

std::optional<ChunkView> SendState::NextView(size_t max_len, uint64_t conn_credit,
                                             uint64_t* new_bytes) {
  *new_bytes = 0;
  if (!lost_.empty()) {
    auto it = lost_.begin();
    const uint64_t s = it->first;
    const uint64_t len = std::min<uint64_t>(it->second - s, max_len);
    if (len > 0) {
      SubtractRange(lost_, s, s + len);
      ChunkView c{s, BytesAt(s, len), false};
      if (fin_lost_ && s + len == buffered_end()) {
        c.fin = true;
        fin_lost_ = false;
      }
      return c;
    }
  }
  if (fin_lost_ && lost_.empty()) {
    fin_lost_ = false;
    return ChunkView{sent_end_, {}, true};
  }
  const uint64_t stream_room = peer_limit_ > sent_end_ ? peer_limit_ - sent_end_ : 0;
  const uint64_t len = std::min({buffered_end() - sent_end_, stream_room, conn_credit,
                                 static_cast<uint64_t>(max_len)});
  const bool fin_now = fin_ && !fin_sent_ && sent_end_ + len == buffered_end();
  if (len == 0 && !fin_now) return std::nullopt;
  ChunkView c{sent_end_, BytesAt(sent_end_, len), fin_now};
  if (fin_now) fin_sent_ = true;
  sent_end_ += len;
  *new_bytes = len;
  return c;
}

void SendState::OnAcked(uint64_t offset, size_t len, bool fin) {
  if (fin) fin_acked_ = true;
  if (fin_acked_) fin_lost_ = false;
  const uint64_t s = std::max(offset, base_), e = offset + len;
  if (s >= e) return;
  if (!lost_.empty()) SubtractRange(lost_, s, e);
  if (s == base_) {
    // In order (the usual case): the front moves on without a range on record.
    head_ += static_cast<size_t>(e - base_);
    base_ = e;
  } else {
    AddRange(acked_, s, e);
  }
  DropAckedPrefix();
}

void SendState::OnLost(uint64_t offset, size_t len, bool fin) {
  if (fin && !fin_acked_) fin_lost_ = true;
  uint64_t s = std::max(offset, base_);
  const uint64_t e = offset + len;
  if (s >= e) return;
  // Only the parts not acknowledged meanwhile go again.
  RangeSet again;
  AddRange(again, s, e);
  for (const auto& [as, ae] : acked_) SubtractRange(again, as, ae);
  for (const auto& [ls, le] : again) AddRange(lost_, ls, le);
}

void SendState::DropAckedPrefix() {
  while (!acked_.empty() && acked_.begin()->first <= base_) {
    const uint64_t end = acked_.begin()->second;
    acked_.erase(acked_.begin());
    if (end > base_) {
      head_ += static_cast<size_t>(end - base_);
      base_ = end;
    }
  }
  // The acknowledged front goes once it outweighs what is kept (each byte moves about once).
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  } else if (head_ > 4096 && head_ >= buf_.size() - head_) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

bool SendState::AllAcked() const { return fin_ && fin_acked_ && Buffered() == 0; }

}  // namespace orvane::transport::quic::stream
