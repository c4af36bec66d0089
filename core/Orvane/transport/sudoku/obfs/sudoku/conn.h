// The Sudoku obfuscation streams over a table (table.h).
//
// Conn writes every byte as one of its hint groups, the four bytes in a random order, with random
// padding bytes around them, and reads such a stream back whatever the cut points of its reads.
// It can record the raw bytes it receives, so that a server whose handshake fails can replay the
// peer's bytes to a fallback. PackedConn is the bandwidth-saving downlink: data cut into 6-bit
// groups, one layout byte each, with forced padding at the start of every write and a pad marker
// closing a write that ends inside a group. DownlinkWriter serialises a server's downlink through
// either encoder.
//
// Writes are serialised by the writer's own lock; one task reads at a time. Closing a wrapper
// closes the connection it wraps; half-closes are found below it through Upstream(). A reader
// holds its raw block only during a read and no decoded bytes while none are pending: a relay
// waits for its bytes without a buffer (ReadWaiter, through the lower connection's wait), and a
// write buffer is kept only by a stream that writes in bulk.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/async/async.h"
#include "common/bufpool/bufpool.h"
#include "common/net/conn.h"
#include "transport/sudoku/obfs/sudoku/table.h"

namespace orvane::transport::sudoku::obfs {

using net::ConnPtr;
using net::Task;

// "INVALID_SUDOKU_MAP_MISS": four hint bytes that form no group of the table.
const Error& ErrMapMiss();

// Decoded bytes that did not fit into the caller's buffer.
class PendingBuffer {
 public:
  void AppendByte(uint8_t b) {
    if (data_.capacity() == 0) data_.reserve(4096);
    if (data_.size() == data_.capacity() && off_ > 0) {
      data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(off_));
      off_ = 0;
    }
    data_.push_back(b);
  }
  size_t Available() const { return data_.size() - off_; }
  // Copies what fits into p; empties the buffer once all is taken.
  size_t Take(std::span<uint8_t> p);
  void Reset() {
    data_.clear();
    off_ = 0;
  }
  // Gives the storage back (only while nothing is pending).
  void Release() {
    std::vector<uint8_t>().swap(data_);
    off_ = 0;
  }

 private:
  std::vector<uint8_t> data_;
  size_t off_ = 0;
};

// The raw bytes of one read (kSize), a block from the pool taken by the read that needs it.
class RawBlock {
 public:
  static constexpr size_t kSize = 32768;
  std::span<uint8_t> First(size_t n) {
    if (b_.empty()) b_ = bufpool::Get(kSize);
    return {b_.data(), n};
  }
  void Release() { b_.Release(); }

 private:
  bufpool::Block b_;
};

// A write of at least this much (a bulk transfer) keeps its encoding buffer for the next one; a
// smaller one leaves none behind on a connection that then goes quiet.
inline constexpr size_t kKeptWriteFrom = 16384;
inline void DropSmallWriteBuffer(std::vector<uint8_t>& buf, size_t written) {
  if (written < kKeptWriteFrom) std::vector<uint8_t>().swap(buf);
}

// The lower connection's wait for readability: the next layer's, or that of what it lets a reader
// read in its place; null when none can wait without a buffer.
net::ReadWaiter* LowerWaiter(const ConnPtr& next);

// A decoding reader's wait: at once while decoded bytes wait (or nothing is below), else its
// blocks are given back and the connection below that can wait is waited on.
Task<void> WaitDecodedOrBelow(PendingBuffer& pending, RawBlock& raw, const ConnPtr& next);

// Stores b at p[*i] while there is room, else keeps it pending.
inline void AppendDecodedByte(std::span<uint8_t> p, size_t* i, PendingBuffer& pending, uint8_t b) {
  if (*i < p.size()) {
    p[(*i)++] = b;
  } else {
    pending.AppendByte(b);
  }
}

// Encodes in as hint groups into buf (its content replaced): five padding opportunities per byte
// plus one at the end; a threshold of 0 gives no padding, one of 2^32 or more pads every time.
void EncodeSudokuPayload(std::vector<uint8_t>& buf, const Table& t, SudokuRand& rng,
                         uint64_t threshold, std::span<const uint8_t> in);
void EncodeSudokuPayloadNoPadding(std::vector<uint8_t>& buf, const Table& t, SudokuRand& rng,
                                  std::span<const uint8_t> in);

// The reading half of Conn: hint bytes collected into groups across calls. After a map miss the
// partial group is dropped, so a later call never sees a fifth collected byte.
class SudokuDecoder {
 public:
  explicit SudokuDecoder(TablePtr t) : table_(std::move(t)) {}
  // Decodes raw into p from *i on (overflow into pending); ErrMapMiss on a group not in the table.
  Status Decode(std::span<const uint8_t> raw, std::span<uint8_t> p, size_t* i,
                PendingBuffer& pending);
  int hint_count() const { return hint_count_; }

 private:
  TablePtr table_;
  uint8_t hint_buf_[4] = {};
  int hint_count_ = 0;
};

// A byte sink of the downlink writer.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Task<Result<size_t>> Write(std::span<const uint8_t> b) = 0;
};

class Conn final : public net::ForwardingConn, public net::ReadWaiter {
 public:
  Conn(ConnPtr inner, TablePtr table, int padding_min, int padding_max, bool record);

  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // ReadWaiter: at once while decoded bytes are pending (or the lower connection cannot wait
  // without a buffer); else the blocks go back and the lower connection is waited for.
  Task<void> WaitReadable() override;

  // Ends recording for good and drops what was recorded.
  void StopRecording();
  // The raw bytes received while recording, in order (padding included).
  std::vector<uint8_t> GetBufferedAndRecorded();

  uint64_t padding_threshold() const { return threshold_; }
  const SudokuDecoder& decoder() const { return decoder_; }

 private:
  TablePtr table_;
  RawBlock raw_;
  PendingBuffer pending_;
  SudokuDecoder decoder_;
  std::atomic<bool> recording_{false};
  std::mutex record_mu_;
  std::vector<uint8_t> recorder_;
  async::Mutex write_mu_;
  std::vector<uint8_t> write_buf_;
  SudokuRand rng_;
  uint64_t threshold_;
};

// The server's plain downlink encoder over a sink (no lock of its own).
class SudokuDataWriter final : public ByteSink {
 public:
  SudokuDataWriter(ConnPtr sink, TablePtr table, int padding_min, int padding_max);
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;

 private:
  ConnPtr sink_;
  TablePtr table_;
  SudokuRand rng_;
  uint64_t threshold_;
  std::vector<uint8_t> write_buf_;
};

// The writing half of PackedConn: the 6-bit group stream with its forced and random padding.
class PackedEncoder {
 public:
  PackedEncoder(TablePtr table, SudokuRand rng, uint64_t threshold);
  // Encodes one write into out (content replaced); every write ends on a group boundary.
  void EncodeWrite(std::vector<uint8_t>& out, std::span<const uint8_t> p);
  // The output of Flush: the last partial group with its marker, then a padding opportunity.
  void EncodeFlush(std::vector<uint8_t>& out);
  uint8_t pad_marker() const { return pad_marker_; }
  const std::vector<uint8_t>& pad_pool() const { return pad_pool_; }
  uint64_t threshold() const { return threshold_; }

 private:
  void Push(std::vector<uint8_t>& out, uint8_t b);
  void Group(std::vector<uint8_t>& out, uint8_t g);
  void MaybePad(std::vector<uint8_t>& out);
  uint8_t PaddingByte() { return pad_pool_[static_cast<size_t>(rng_.Intn(static_cast<int>(pad_pool_.size())))]; }

  TablePtr table_;
  SudokuRand rng_;
  uint64_t threshold_;
  uint8_t pad_marker_;
  std::vector<uint8_t> pad_pool_;
  uint64_t bit_buf_ = 0;
  int bit_count_ = 0;
};

// The reading half of PackedConn.
class PackedDecoder {
 public:
  explicit PackedDecoder(TablePtr t);
  Status Decode(std::span<const uint8_t> raw, std::span<uint8_t> p, size_t* i,
                PendingBuffer& pending);
  // End of stream: the partial group's bits are dropped.
  void DropPartial() {
    bits_ = 0;
    bit_count_ = 0;
  }

 private:
  TablePtr table_;
  uint8_t pad_marker_;
  uint64_t bits_ = 0;
  int bit_count_ = 0;
};

class PackedConn final : public net::ForwardingConn, public ByteSink, public net::ReadWaiter {
 public:
  PackedConn(ConnPtr inner, TablePtr table, int padding_min, int padding_max);

  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // ReadWaiter: as Conn's.
  Task<void> WaitReadable() override;
  // Sends the last partial group, if any, and a padding opportunity.
  Task<Status> Flush();

  const PackedEncoder& encoder() const { return encoder_; }

 private:
  TablePtr table_;
  RawBlock raw_;
  PendingBuffer pending_;
  PackedDecoder decoder_;
  async::Mutex write_mu_;
  std::vector<uint8_t> write_buf_;
  PackedEncoder encoder_;
};

// Serialises the writes of a downlink data writer.
class DownlinkWriter final : public ByteSink {
 public:
  explicit DownlinkWriter(std::shared_ptr<ByteSink> data_writer) : data_writer_(std::move(data_writer)) {}
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;

 private:
  std::shared_ptr<ByteSink> data_writer_;
  async::Mutex write_mu_;
};

std::shared_ptr<DownlinkWriter> NewDownlinkWriter(ConnPtr sink, TablePtr table, int padding_min,
                                                  int padding_max);

// Run before the raw connection is closed or half-closed.
using CloseAction = std::function<Task<Status>()>;

struct ServerDownlink {
  std::shared_ptr<DownlinkWriter> writer;
  std::vector<CloseAction> close_actions;
};

// The server's downlink: the plain encoder with pure set (no closing action), else a packed
// connection whose Flush is the one closing action.
ServerDownlink NewServerDownlinkWriter(ConnPtr inner, TablePtr table, int padding_min,
                                       int padding_max, bool pure);

}  // namespace orvane::transport::sudoku::obfs
