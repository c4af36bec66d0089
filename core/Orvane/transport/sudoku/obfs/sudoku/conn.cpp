#include "transport/sudoku/obfs/sudoku/conn.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace orvane::transport::sudoku::obfs {

namespace {

constexpr size_t kRawBufSize = RawBlock::kSize;

// The 24 orders of (0, 1, 2, 3) in lexicographic order.
constexpr std::array<std::array<uint8_t, 4>, 24> kPerms = [] {
  std::array<std::array<uint8_t, 4>, 24> r{};
  std::array<uint8_t, 4> p{0, 1, 2, 3};
  for (auto& e : r) {
    e = p;
    // next permutation
    int i = 2;
    while (i >= 0 && p[i] >= p[i + 1]) --i;
    if (i < 0) break;
    int j = 3;
    while (p[j] <= p[i]) --j;
    std::swap(p[i], p[j]);
    for (int a = i + 1, b = 3; a < b; ++a, --b) std::swap(p[a], p[b]);
  }
  return r;
}();

}  // namespace

const Error& ErrMapMiss() {
  static const Error e = Error::New("INVALID_SUDOKU_MAP_MISS");
  return e;
}

size_t PendingBuffer::Take(std::span<uint8_t> p) {
  const size_t n = std::min(p.size(), Available());
  std::memcpy(p.data(), data_.data() + off_, n);
  off_ += n;
  if (off_ == data_.size()) Reset();
  return n;
}

void EncodeSudokuPayloadNoPadding(std::vector<uint8_t>& buf, const Table& t, SudokuRand& rng,
                                  std::span<const uint8_t> in) {
  buf.resize(4 * in.size());
  uint8_t* out = buf.data();
  for (uint8_t b : in) {
    const auto& groups = t.encode_table[b];
    const auto& g = groups[static_cast<size_t>(rng.Intn(static_cast<int>(groups.size())))];
    const auto& order = kPerms[static_cast<size_t>(rng.Intn(24))];
    for (int j = 0; j < 4; ++j) *out++ = g[order[j]];
  }
}

void EncodeSudokuPayload(std::vector<uint8_t>& buf, const Table& t, SudokuRand& rng,
                         uint64_t threshold, std::span<const uint8_t> in) {
  buf.clear();
  if (in.empty()) return;
  if (threshold == 0) return EncodeSudokuPayloadNoPadding(buf, t, rng, in);
  // At most 9 bytes per input byte and one more at the end.
  buf.resize(9 * in.size() + 1);
  uint8_t* out = buf.data();
  const auto& pool = t.padding_pool;
  const int pool_len = static_cast<int>(pool.size());
  const bool always = threshold >= (uint64_t{1} << 32);
  auto pad = [&] {
    if (always || rng.Uint32() < threshold) *out++ = pool[static_cast<size_t>(rng.Intn(pool_len))];
  };
  for (uint8_t b : in) {
    pad();
    const auto& groups = t.encode_table[b];
    const auto& g = groups[static_cast<size_t>(rng.Intn(static_cast<int>(groups.size())))];
    const auto& order = kPerms[static_cast<size_t>(rng.Intn(24))];
    for (int j = 0; j < 4; ++j) {
      pad();
      *out++ = g[order[j]];
    }
  }
  pad();
  buf.resize(static_cast<size_t>(out - buf.data()));
}

Status SudokuDecoder::Decode(std::span<const uint8_t> raw, std::span<uint8_t> p, size_t* i,
                             PendingBuffer& pending) {
  const ByteLayout& l = table_->layout();
  const auto& dm = table_->flat_decode;
  const size_t n = raw.size();
  size_t k = 0;
  while (k < n) {
    if (hint_count_ == 0 && *i < p.size() && n - k >= 4 && l.hint_table[raw[k]] &&
        l.hint_table[raw[k + 1]] && l.hint_table[raw[k + 2]] && l.hint_table[raw[k + 3]]) {
      const int v = dm.Find(GroupKey(raw[k], raw[k + 1], raw[k + 2], raw[k + 3]));
      if (v < 0) return Fail(ErrMapMiss());
      p[(*i)++] = static_cast<uint8_t>(v);
      k += 4;
      continue;
    }
    const uint8_t b = raw[k++];
    if (!l.hint_table[b]) continue;
    hint_buf_[hint_count_++] = b;
    if (hint_count_ == 4) {
      hint_count_ = 0;  // a miss drops the partial group too
      const int v = dm.Find(GroupKey(hint_buf_[0], hint_buf_[1], hint_buf_[2], hint_buf_[3]));
      if (v < 0) return Fail(ErrMapMiss());
      AppendDecodedByte(p, i, pending, static_cast<uint8_t>(v));
    }
  }
  return Ok();
}

Conn::Conn(ConnPtr inner, TablePtr table, int padding_min, int padding_max, bool record)
    : net::ForwardingConn(std::move(inner)),
      table_(table),
      decoder_(table),
      rng_(NewSeededRand()),
      threshold_(PickPaddingThreshold(&rng_, padding_min, padding_max)) {
  if (record) recording_.store(true);
}

Task<Result<size_t>> Conn::Read(std::span<uint8_t> p) {
  if (p.empty()) co_return size_t{0};
  if (!next_ || !table_) co_return Fail(net::ErrClosedPipe());
  if (pending_.Available() > 0) co_return pending_.Take(p);
  size_t i = 0;
  Error read_err;
  for (;;) {
    size_t size = kRawBufSize;
    const size_t room = p.size() - i;
    if (size > 64 && (kRawBufSize - 64) / 9 >= room) size = room * 9 + 64;
    auto r = co_await next_->Read(raw_.First(size));
    const size_t n = r ? *r : 0;
    if (n > 0 && recording_.load()) {
      std::lock_guard lk(record_mu_);
      if (recording_.load()) {
        auto got = raw_.First(n);
        recorder_.insert(recorder_.end(), got.begin(), got.end());
      }
    }
    if (auto st = decoder_.Decode(std::span<const uint8_t>(raw_.First(n)), p, &i, pending_); !st) {
      co_return Fail(st.error());
    }
    if (!r) {
      read_err = r.error();
      break;
    }
    if (i > 0) co_return i;
  }
  if (i > 0) co_return i;
  if (pending_.Available() > 0) co_return pending_.Take(p);
  co_return Fail(read_err);
}

net::ReadWaiter* LowerWaiter(const ConnPtr& next) {
  net::ReadWaiter* lower = nullptr;
  for (auto c = next; c && !lower; c = c->ReaderReplaceable() ? c->Upstream() : nullptr) {
    lower = dynamic_cast<net::ReadWaiter*>(c.get());
  }
  return lower;
}

Task<void> WaitDecodedOrBelow(PendingBuffer& pending, RawBlock& raw, const ConnPtr& next) {
  if (pending.Available() > 0 || !next) co_return;
  auto* lower = LowerWaiter(next);
  if (!lower) co_return;
  raw.Release();
  pending.Release();
  co_await lower->WaitReadable();
}

Task<void> Conn::WaitReadable() { return WaitDecodedOrBelow(pending_, raw_, next_); }

Task<Result<size_t>> Conn::Write(std::span<const uint8_t> p) {
  if (p.empty()) co_return size_t{0};
  if (!next_ || !table_) co_return Fail(net::ErrClosedPipe());
  auto g = co_await write_mu_.Lock();
  if (!g) co_return Fail(g.error());
  EncodeSudokuPayload(write_buf_, *table_, rng_, threshold_, p);
  auto r = co_await next_->Write(write_buf_);
  DropSmallWriteBuffer(write_buf_, p.size());
  if (!r) co_return Fail(r.error());
  co_return p.size();
}

void Conn::StopRecording() {
  std::lock_guard lk(record_mu_);
  recording_.store(false);
  recorder_.clear();
  recorder_.shrink_to_fit();
}

std::vector<uint8_t> Conn::GetBufferedAndRecorded() {
  std::lock_guard lk(record_mu_);
  // Raw reads go straight to the inner connection, so no bytes wait in a read buffer here.
  return recorder_;
}

SudokuDataWriter::SudokuDataWriter(ConnPtr sink, TablePtr table, int padding_min, int padding_max)
    : sink_(std::move(sink)),
      table_(std::move(table)),
      rng_(NewSeededRand()),
      threshold_(PickPaddingThreshold(&rng_, padding_min, padding_max)) {
}

Task<Result<size_t>> SudokuDataWriter::Write(std::span<const uint8_t> p) {
  if (p.empty()) co_return size_t{0};
  if (!sink_ || !table_) co_return Fail(net::ErrClosedPipe());
  EncodeSudokuPayload(write_buf_, *table_, rng_, threshold_, p);
  auto r = co_await sink_->Write(write_buf_);
  DropSmallWriteBuffer(write_buf_, p.size());
  if (!r) co_return Fail(r.error());
  co_return p.size();
}

Task<Result<size_t>> DownlinkWriter::Write(std::span<const uint8_t> p) {
  if (p.empty()) co_return size_t{0};
  if (!data_writer_) co_return Fail(net::ErrClosedPipe());
  auto g = co_await write_mu_.Lock();
  if (!g) co_return Fail(g.error());
  co_return co_await data_writer_->Write(p);
}

std::shared_ptr<DownlinkWriter> NewDownlinkWriter(ConnPtr sink, TablePtr table, int padding_min,
                                                  int padding_max) {
  return std::make_shared<DownlinkWriter>(
      std::make_shared<SudokuDataWriter>(std::move(sink), std::move(table), padding_min, padding_max));
}

ServerDownlink NewServerDownlinkWriter(ConnPtr inner, TablePtr table, int padding_min,
                                       int padding_max, bool pure) {
  if (pure) return {NewDownlinkWriter(std::move(inner), std::move(table), padding_min, padding_max), {}};
  auto packed = std::make_shared<PackedConn>(std::move(inner), std::move(table), padding_min, padding_max);
  ServerDownlink d;
  d.writer = std::make_shared<DownlinkWriter>(packed);
  d.close_actions.push_back([packed]() { return packed->Flush(); });
  return d;
}

}  // namespace orvane::transport::sudoku::obfs
