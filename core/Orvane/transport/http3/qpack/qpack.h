// QPACK (RFC 9204): field compression for HTTP/3 with the static table, a dynamic table the
// encoder fills over its encoder stream, and the decoder's acknowledgements over the decoder
// stream. Both halves are state machines without I/O: bytes of the peer's stream go in, bytes for
// this side's stream come out, and the HTTP/3 connection carries them.
//
// The encoder references dynamic entries the decoder has acknowledged freely; entries it is not
// yet known to have are referenced only while fewer streams than the peer allows could block on
// them. It inserts a field when the entry fits into the table after evicting entries no
// outstanding section still needs; it never Huffman-codes (literals stay valid and byte-exact).
// The decoder takes Huffman and plain literals, blocks a section whose required insert count it has
// not reached yet (up to its limit of blocked streams) and acknowledges sections and inserts.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace orvane::transport::http3::qpack {

using Bytes = std::vector<uint8_t>;

struct Field {
  std::string name;
  std::string value;
  bool operator==(const Field&) const = default;
};
using Fields = std::vector<Field>;

// The QPACK error codes of RFC 9204 section 6.
inline constexpr uint64_t kDecompressionFailed = 0x200;
inline constexpr uint64_t kEncoderStreamError = 0x201;
inline constexpr uint64_t kDecoderStreamError = 0x202;

// The entry size rule: name and value lengths plus 32.
inline constexpr uint64_t EntrySize(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 32;
}

// The static index of an exact match, or else of the first entry with that name (*exact false);
// nullopt when neither exists.
std::optional<uint64_t> FindStatic(std::string_view name, std::string_view value, bool* exact);

// Prefix integers (RFC 7541 section 5.1): `first` holds the bits above the prefix.
void AppendInt(Bytes& out, uint8_t first, int prefix_bits, uint64_t v);
// Reads one at in[*pos]; nullopt when the bytes end first (*pos unchanged); *overflow on a value
// over 2^62.
std::optional<uint64_t> ReadInt(std::span<const uint8_t> in, size_t* pos, int prefix_bits,
                                bool* overflow);
// A string literal whose length prefix has prefix_bits bits, the Huffman flag just above them.
void AppendString(Bytes& out, uint8_t first, int prefix_bits, std::string_view s);

// The HPACK Huffman code (RFC 7541 Appendix B).
Bytes HuffmanEncode(std::string_view s);
// Fails on EOS inside the string, padding longer than 7 bits or padding that is not all ones.
Result<std::string> HuffmanDecode(std::span<const uint8_t> in);

// The instructions of the encoder and decoder streams and the field line representations, as
// the RFC lays them out (the encoder and decoder below use them; tests compare their bytes).
namespace wire {
void SetCapacity(Bytes& out, uint64_t capacity);
void InsertWithNameRef(Bytes& out, bool is_static, uint64_t index, std::string_view value);
void InsertWithLiteralName(Bytes& out, std::string_view name, std::string_view value);
void Duplicate(Bytes& out, uint64_t relative_index);
void SectionAck(Bytes& out, uint64_t stream_id);
void StreamCancellation(Bytes& out, uint64_t stream_id);
void InsertCountIncrement(Bytes& out, uint64_t increment);
// The field section prefix for required_insert_count and base, with max_entries
// (capacity / 32) of the decoder's maximum table capacity.
void SectionPrefix(Bytes& out, uint64_t required_insert_count, uint64_t base,
                   uint64_t max_entries);
void Indexed(Bytes& out, bool is_static, uint64_t index);
void IndexedPostBase(Bytes& out, uint64_t index);
void LiteralWithNameRef(Bytes& out, bool is_static, uint64_t index, std::string_view value,
                        bool never_index = false);
void LiteralWithPostBaseNameRef(Bytes& out, uint64_t index, std::string_view value);
void LiteralWithLiteralName(Bytes& out, std::string_view name, std::string_view value,
                            bool never_index = false);
}  // namespace wire

// The dynamic table: entries by absolute index (0 for the first ever inserted).
class DynamicTable {
 public:
  uint64_t Capacity() const { return capacity_; }
  uint64_t Size() const { return size_; }
  // How many entries were ever inserted (the next absolute index).
  uint64_t InsertCount() const { return dropped_ + entries_.size(); }
  // The absolute index of the oldest entry still held.
  uint64_t Dropped() const { return dropped_; }
  const Field* Get(uint64_t absolute) const;
  // Fails when the entry cannot fit or the table would have to drop entries below `keep_from`.
  bool Insert(Field f, uint64_t keep_from);
  // Whether an entry of this size fits after dropping only entries below keep_from.
  bool CanInsert(uint64_t size, uint64_t keep_from) const;
  bool SetCapacity(uint64_t capacity, uint64_t keep_from);

 private:
  void Evict(uint64_t to_size);
  uint64_t capacity_ = 0;
  uint64_t size_ = 0;
  uint64_t dropped_ = 0;
  std::deque<Field> entries_;
};

class Decoder {
 public:
  // What this side announces: SETTINGS_QPACK_MAX_TABLE_CAPACITY and _BLOCKED_STREAMS.
  Decoder(uint64_t max_table_capacity, uint64_t max_blocked_streams)
      : max_capacity_(max_table_capacity), max_blocked_(max_blocked_streams) {}

  // Bytes of the peer's encoder stream; a partial instruction waits for the rest. Errors are
  // QPACK_ENCODER_STREAM_ERROR.
  Status OnEncoderStream(std::span<const uint8_t> in);
  // The required insert count of a section (fails on a malformed prefix).
  Result<uint64_t> RequiredInsertCount(std::span<const uint8_t> section) const;
  // Whether a section with this required insert count must wait for more inserts.
  bool Blocked(uint64_t required_insert_count) const {
    return required_insert_count > table_.InsertCount();
  }
  // Decodes a whole field section of stream `stream_id` that is not blocked. Errors are
  // QPACK_DECOMPRESSION_FAILED. A section that referenced the dynamic table is acknowledged.
  Result<Fields> Decode(uint64_t stream_id, std::span<const uint8_t> section);
  // The stream was reset or abandoned before its section was decoded.
  void CancelStream(uint64_t stream_id);
  // Blocked-stream accounting for the caller: a stream begins and ends waiting.
  bool StartBlocking() {
    if (blocked_ >= max_blocked_) return false;
    ++blocked_;
    return true;
  }
  void StopBlocking() {
    if (blocked_ > 0) --blocked_;
  }
  // Bytes for this side's decoder stream (acks, cancellations, and an Insert Count Increment
  // for inserts no acknowledgement covered yet); empties the queue.
  Bytes TakeDecoderStream();
  const DynamicTable& Table() const { return table_; }
  uint64_t MaxEntries() const { return max_capacity_ / 32; }
  // Limits what a decoded section may hold (name and value bytes plus 32 per field).
  void SetMaxFieldSectionSize(uint64_t n) { max_section_size_ = n; }

 private:
  Status Apply(const std::vector<uint8_t>& buf, size_t* pos, bool* incomplete);
  uint64_t max_capacity_;
  uint64_t max_blocked_;
  uint64_t blocked_ = 0;
  uint64_t max_section_size_ = 1 << 20;
  DynamicTable table_;
  Bytes pending_;       // unparsed encoder stream bytes
  Bytes out_;           // decoder stream bytes to send
  uint64_t acked_ = 0;  // inserts the encoder knows we have
};

class Encoder {
 public:
  // `capacity` is what this side would use at most; the peer's settings may lower it.
  explicit Encoder(uint64_t capacity = 4096) : want_capacity_(capacity) {}

  // The peer's SETTINGS_QPACK_MAX_TABLE_CAPACITY and _BLOCKED_STREAMS (once, from its SETTINGS):
  // sets the table capacity (the instruction goes out on the encoder stream).
  void SetPeerSettings(uint64_t max_table_capacity, uint64_t blocked_streams);
  // Encodes a field section for stream_id; inserts go to the encoder stream.
  Bytes EncodeSection(uint64_t stream_id, const Fields& fields);
  // Bytes for this side's encoder stream; empties the queue.
  Bytes TakeEncoderStream();
  // Bytes of the peer's decoder stream. Errors are QPACK_DECODER_STREAM_ERROR.
  Status OnDecoderStream(std::span<const uint8_t> in);
  uint64_t KnownReceivedCount() const { return known_received_; }
  const DynamicTable& Table() const { return table_; }

 private:
  struct Section {
    uint64_t required = 0;  // required insert count
    uint64_t min_ref = 0;   // smallest absolute index referenced (valid when required > 0)
  };
  // The smallest absolute index still referenced by an unacknowledged section or not yet
  // acknowledged to be received (entries below it may be evicted).
  uint64_t KeepFrom() const;
  bool StreamBlocking(uint64_t stream_id) const;
  size_t BlockingStreams() const;
  std::optional<uint64_t> FindDynamic(std::string_view name, std::string_view value,
                                      bool* exact) const;

  uint64_t want_capacity_;
  uint64_t peer_max_capacity_ = 0;
  uint64_t peer_blocked_ = 0;
  uint64_t known_received_ = 0;
  DynamicTable table_;
  Bytes out_;
  Bytes pending_;  // unparsed decoder stream bytes
  std::map<uint64_t, std::deque<Section>> outstanding_;  // by stream, oldest first
};

}  // namespace orvane::transport::http3::qpack
