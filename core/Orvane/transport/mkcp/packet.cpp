#include "transport/mkcp/packet.h"

#include <openssl/rand.h>

namespace orvane::transport::mkcp {

Result<SecurityPtr> SecurityOf(const Config& c) {
  if (c.Seed.empty()) return NewSimpleAuthenticator();
  return NewSeedCipher(c.Seed);
}

std::vector<uint8_t> PacketWriter::Build(const Segment& s) {
  auto seg = Serialize(s);
  size_t hs = header_->Size(), ns = security_->NonceSize();
  std::vector<uint8_t> out;
  out.reserve(hs + ns + seg.size() + security_->Overhead() + 3);
  out.resize(hs + ns);
  if (hs) header_->Serialize(std::span(out.data(), hs));
  if (ns) RAND_bytes(out.data() + hs, static_cast<int>(ns));
  std::vector<uint8_t> nonce(out.begin() + static_cast<ptrdiff_t>(hs), out.end());
  security_->Seal(out, nonce, seg);
  return out;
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
