// Opening hostile datagrams with each packet cipher: the checksum check must refuse what it
// should without reading past the datagram.
#include <cstdint>
#include <vector>

#include "transport/kcp/crypt.h"

using namespace orvane::transport::kcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> key(32, 7);
  static const BlockCryptPtr ciphers[] = {
      NewCrypt("none", {}),   NewCrypt("aes", key), NewCrypt("3des", std::span(key).first(24)),
      NewCrypt("salsa20", key), NewCrypt("xtea", std::span(key).first(16)),
      NewCrypt("xor", key)};
  if (size == 0) return 0;
  auto& c = ciphers[data[0] % std::size(ciphers)];
  std::vector<uint8_t> d(data + 1, data + size);
  (void)OpenPacket(*c, d);
  return 0;
}
