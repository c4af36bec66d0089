#include <algorithm>

#include "transport/sudoku/obfs/sudoku/conn.h"

namespace orvane::transport::sudoku::obfs {

namespace {
constexpr size_t kRawBufSize = RawBlock::kSize;
constexpr size_t kProtectedPrefix = 14;

std::vector<uint8_t> PoolWithoutMarker(const Table& t) {
  std::vector<uint8_t> pool;
  const uint8_t marker = t.layout().pad_marker;
  for (uint8_t b : t.padding_pool) {
    if (b != marker) pool.push_back(b);
  }
  if (pool.empty()) pool.push_back(marker);
  return pool;
}
}  // namespace

PackedEncoder::PackedEncoder(TablePtr table, SudokuRand rng, uint64_t threshold)
    : table_(std::move(table)),
      rng_(rng),
      threshold_(threshold),
      pad_marker_(table_->layout().pad_marker),
      pad_pool_(PoolWithoutMarker(*table_)) {}

void PackedEncoder::MaybePad(std::vector<uint8_t>& out) {
  if (threshold_ != 0 && rng_.Uint32() < threshold_) {
    out.push_back(pad_pool_[(pad_pool_.size() * uint64_t{rng_.Uint32()}) >> 32]);
  }
}

void PackedEncoder::Group(std::vector<uint8_t>& out, uint8_t g) {
  MaybePad(out);
  out.push_back(table_->layout().encode_group[g & 63]);
}

void PackedEncoder::Push(std::vector<uint8_t>& out, uint8_t b) {
  bit_buf_ = bit_buf_ << 8 | b;
  bit_count_ += 8;
  while (bit_count_ >= 6) {
    bit_count_ -= 6;
    const uint8_t g = static_cast<uint8_t>(bit_buf_ >> bit_count_);
    bit_buf_ &= (uint64_t{1} << bit_count_) - 1;
    Group(out, g);
  }
}

void PackedEncoder::EncodeWrite(std::vector<uint8_t>& out, std::span<const uint8_t> p) {
  out.clear();
  if (p.empty()) return;
  const size_t len = p.size();
  const size_t need = threshold_ != 0 ? len * 3 / 2 + 32 : (len + 2) / 3 * 4 + 32;
  if (out.capacity() < need) out.reserve(need);

  // Protected prefix: one or two forced padding bytes, then one after every one or two bytes.
  const size_t n = std::min(len, kProtectedPrefix);
  for (int count = 0;;) {
    const int want = rng_.Intn(2) + 1;
    if (count >= want) break;
    out.push_back(PaddingByte());
    ++count;
  }
  int gap = rng_.Intn(2) + 1;
  int k = 0;
  for (size_t i = 0; i < n; ++i) {
    Push(out, p[i]);
    if (++k == gap) {
      out.push_back(PaddingByte());
      gap = rng_.Intn(2) + 1;
      k = 0;
    }
  }
  size_t i = n;
  while (bit_count_ > 0 && i < len) Push(out, p[i++]);
  auto triple = [&](size_t at) {
    const uint8_t b0 = p[at], b1 = p[at + 1], b2 = p[at + 2];
    Group(out, b0 >> 2);
    Group(out, static_cast<uint8_t>(((b0 << 4) & 0x3F) | (b1 >> 4)));
    Group(out, static_cast<uint8_t>(((b1 << 2) & 0x3F) | (b2 >> 6)));
    Group(out, b2 & 0x3F);
  };
  while (len - i >= 12) {
    for (int t = 0; t < 4; ++t, i += 3) triple(i);
  }
  while (len - i >= 3) {
    triple(i);
    i += 3;
  }
  while (i < len) Push(out, p[i++]);
  if (bit_count_ > 0) {
    Group(out, static_cast<uint8_t>(bit_buf_ << (6 - bit_count_)));
    bit_buf_ = 0;
    bit_count_ = 0;
    out.push_back(pad_marker_);
  }
  MaybePad(out);
}

void PackedEncoder::EncodeFlush(std::vector<uint8_t>& out) {
  out.clear();
  if (bit_count_ >= 1) {
    out.push_back(table_->layout().encode_group[(bit_buf_ << (6 - bit_count_)) & 63]);
    bit_buf_ = 0;
    bit_count_ = 0;
    out.push_back(pad_marker_);
  }
  MaybePad(out);
}

PackedDecoder::PackedDecoder(TablePtr t) : table_(std::move(t)), pad_marker_(table_->layout().pad_marker) {}

Status PackedDecoder::Decode(std::span<const uint8_t> raw, std::span<uint8_t> p, size_t* i,
                             PendingBuffer& pending) {
  const ByteLayout& l = table_->layout();
  const size_t n = raw.size();
  size_t k = 0;
  while (k < n) {
    if (bit_count_ == 0 && *i + 3 <= p.size() && n - k >= 4 && l.hint_table[raw[k]] &&
        l.hint_table[raw[k + 1]] && l.hint_table[raw[k + 2]] && l.hint_table[raw[k + 3]]) {
      if (!l.group_valid[raw[k]] || !l.group_valid[raw[k + 1]] || !l.group_valid[raw[k + 2]] ||
          !l.group_valid[raw[k + 3]]) {
        return Fail(ErrMapMiss());
      }
      const uint8_t g0 = l.decode_group[raw[k]], g1 = l.decode_group[raw[k + 1]],
                    g2 = l.decode_group[raw[k + 2]], g3 = l.decode_group[raw[k + 3]];
      p[(*i)++] = static_cast<uint8_t>(g0 << 2 | g1 >> 4);
      p[(*i)++] = static_cast<uint8_t>(g1 << 4 | g2 >> 2);
      p[(*i)++] = static_cast<uint8_t>(g2 << 6 | g3);
      k += 4;
      continue;
    }
    const uint8_t b = raw[k++];
    if (l.hint_table[b]) {
      if (!l.group_valid[b]) return Fail(ErrMapMiss());
      bits_ = bits_ << 6 | l.decode_group[b];
      bit_count_ += 6;
      if (bit_count_ >= 8) {
        bit_count_ -= 8;
        AppendDecodedByte(p, i, pending, static_cast<uint8_t>(bits_ >> bit_count_));
        bits_ &= (uint64_t{1} << bit_count_) - 1;
      }
    } else if (b == pad_marker_) {
      bits_ = 0;
      bit_count_ = 0;
    }
  }
  return Ok();
}

PackedConn::PackedConn(ConnPtr inner, TablePtr table, int padding_min, int padding_max)
    : net::ForwardingConn(std::move(inner)),
      table_(table),
      decoder_(table),
      encoder_(table, NewSeededRand(), 0) {
  SudokuRand rng = NewSeededRand();
  const uint64_t threshold = PickPaddingThreshold(&rng, padding_min, padding_max);
  encoder_ = PackedEncoder(table, rng, threshold);
}

Task<Result<size_t>> PackedConn::Read(std::span<uint8_t> p) {
  if (p.empty()) co_return size_t{0};
  if (!next_ || !table_) co_return Fail(net::ErrClosedPipe());
  if (pending_.Available() > 0) co_return pending_.Take(p);
  size_t i = 0;
  while (i == 0) {
    size_t size = kRawBufSize;
    const size_t room = p.size() - i;
    if (size > 64 && (kRawBufSize - 64) / 2 >= room) size = room * 2 + 64;
    auto r = co_await next_->Read(raw_.First(size));
    const size_t n = r ? *r : 0;
    if (auto st = decoder_.Decode(std::span<const uint8_t>(raw_.First(n)), p, &i, pending_); !st) {
      co_return Fail(st.error());
    }
    if (!r) {
      if (Is(r.error(), net::ErrEOF())) decoder_.DropPartial();
      if (i > 0) co_return i;
      if (pending_.Available() > 0) co_return pending_.Take(p);
      co_return Fail(r.error());
    }
  }
  co_return i;
}

Task<void> PackedConn::WaitReadable() { return WaitDecodedOrBelow(pending_, raw_, next_); }

Task<Result<size_t>> PackedConn::Write(std::span<const uint8_t> p) {
  if (p.empty()) co_return size_t{0};
  if (!next_ || !table_) co_return Fail(net::ErrClosedPipe());
  auto g = co_await write_mu_.Lock();
  if (!g) co_return Fail(g.error());
  encoder_.EncodeWrite(write_buf_, p);
  auto r = co_await next_->Write(write_buf_);
  DropSmallWriteBuffer(write_buf_, p.size());
  if (!r) co_return Fail(r.error());
  co_return p.size();
}

Task<Status> PackedConn::Flush() {
  if (!next_ || !table_) co_return Fail(net::ErrClosedPipe());
  auto g = co_await write_mu_.Lock();
  if (!g) co_return Fail(g.error());
  encoder_.EncodeFlush(write_buf_);
  if (write_buf_.empty()) co_return Ok();
  auto r = co_await next_->Write(write_buf_);
  DropSmallWriteBuffer(write_buf_, 0);
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

}  // namespace orvane::transport::sudoku::obfs
