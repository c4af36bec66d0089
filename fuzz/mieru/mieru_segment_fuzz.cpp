// The mieru segment reader decodes a peer's bytes: metadata fields, lengths, paddings and the
// proxy request inside an open-session segment. Raw bytes rarely pass the AEAD, so the input
// can also have its first 32 bytes sealed as metadata under the fuzz key, which sends the field
// checks and length arithmetic through the whole reader.
// Checks: no crash; a decoded segment never claims more bytes than it was given; a segment our
// own writer seals from the input comes back exactly.
//
// Input: a mode byte (bit 0: seal the metadata, bit 1: round trip), then the bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/mieru/mieru.h"

using namespace orvane::transport::mieru;

namespace {
const Key& FuzzKey() {
  static const Key k = DeriveKey(HashedPassword("fuzz", "fuzz"), 0);
  return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> in(data + 1, data + size);
  Nonce n{};
  auto c = *Cipher::New(FuzzKey(), n);
  if (mode & 2) {
    // Round trip: the bytes as the payload of a data or session segment.
    auto w = *Cipher::New(FuzzKey(), n);
    Metadata m;
    m.type = (mode & 4) ? kOpenSessionRequest : kDataServerToClient;
    m.session_id = 9;
    std::vector<uint8_t> wire;
    if (AppendSegment(w, m, in, wire, uint8_t(mode >> 3), uint8_t(mode))) {
      auto got = DecodeSegment(c, wire);
      if (!got || got->payload != in || got->consumed != wire.size()) abort();
    }
    return 0;
  }
  if ((mode & 1) && in.size() >= kMetadataSize) {
    auto seal = *Cipher::New(FuzzKey(), n);
    std::vector<uint8_t> head(in.begin(), in.begin() + kMetadataSize);
    head.resize(kSealedMetadataSize);
    if (!seal.Seal(head)) return 0;
    in.erase(in.begin(), in.begin() + kMetadataSize);
    in.insert(in.begin(), head.begin(), head.end());
  }
  std::span<const uint8_t> rest = in;
  while (!rest.empty()) {
    auto seg = DecodeSegment(c, rest);
    if (!seg) break;
    if (seg->consumed > rest.size() || seg->consumed < kSealedMetadataSize) abort();
    if (seg->meta.type == kOpenSessionRequest) (void)DecodeRequest(seg->payload);
    if (seg->meta.type == kOpenSessionResponse) (void)DecodeReply(seg->payload);
    rest = rest.subspan(seg->consumed);
  }
  if (in.size() >= kMetadataSize)
    (void)DecodeMetadata(std::span<const uint8_t, kMetadataSize>(in.data(), kMetadataSize));
  (void)DecodeRequest(in);
  (void)DecodeReply(in);
  return 0;
}
