// The mKCP datagram reader on hostile input: header skip, checksum authenticator or seed cipher,
// then the segment parser. First byte picks the protection and header length.
#include <cstdint>
#include <vector>

#include "transport/mkcp/packet.h"

using namespace orvane::transport::mkcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const SecurityPtr simple = NewSimpleAuthenticator();
  static const SecurityPtr seeded = *NewSeedCipher("fuzz");
  static const size_t headers[] = {0, 4, 13};
  const SecurityPtr& sec = (data[0] & 1) ? seeded : simple;
  PacketReader r(sec, headers[(data[0] >> 1) % 3]);
  std::vector<uint8_t> d(data + 1, data + size);
  (void)r.Read(d);
  // The segment parser alone, on the raw bytes.
  (void)ReadSegments(std::span(data + 1, size - 1));
  return 0;
}
