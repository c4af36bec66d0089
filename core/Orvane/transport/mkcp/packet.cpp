#include "transport/mkcp/packet.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace orvane::transport::mkcp {

Result<SecurityPtr> SecurityOf(const Config& c) {
  if (c.Seed.empty()) return NewSimpleAuthenticator();
  return NewSeedCipher(c.Seed);
}

std::vector<uint8_t> PacketWriter::Seal(size_t plain_size,
                                        const std::function<void(std::span<uint8_t>)>& fill) {
  plain_.resize(plain_size);
  fill(plain_);
  size_t hs = header_->Size(), ns = security_->NonceSize();
  std::vector<uint8_t> out;
  out.reserve(hs + ns + plain_size + security_->Overhead() + 3);
  out.resize(hs + ns);
  if (hs) header_->Serialize(std::span(out.data(), hs));
  std::array<uint8_t, 32> nonce{};
  if (ns) {
    RAND_bytes(out.data() + hs, static_cast<int>(ns));
    std::copy_n(out.begin() + static_cast<ptrdiff_t>(hs), ns, nonce.begin());
  }
  security_->Seal(out, std::span<const uint8_t>(nonce.data(), ns), plain_);
  return out;
}

std::vector<uint8_t> PacketWriter::Build(const Segment& s) {
  return Seal(ByteSize(s), [&s](std::span<uint8_t> b) { Serialize(s, b); });
}

Status PacketWriter::WriteData(const DataSegment& d) {
  return writer_(Seal(18 + d.payload.size(), [&d](std::span<uint8_t> b) { SerializeData(d, b); }));
}

std::vector<Segment> PacketReader::Read(std::span<uint8_t> d) const {
  if (header_size_ >= d.size()) return {};
  d = d.subspan(header_size_);
  size_t ns = security_->NonceSize();
  if (ns + security_->Overhead() >= d.size()) return {};
  auto plain = security_->Open(d.first(ns), d.subspan(ns));
  if (!plain) return {};
  return ReadSegments(*plain);
}

}  // namespace orvane::transport::mkcp
