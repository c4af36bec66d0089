// What a TLS listener holding ECH keys reads from anyone before it picks its server: the records
// of the client's first flight, joined up to the whole ClientHello, and that hello's extensions.
// None may crash, overrun or loop; a hello found is a ClientHello message of the length its header
// names, and more bytes after the input never change the verdict on what the input already held.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "component/tls/client/server_tls.h"

namespace tc = orvane::component::tls::client;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const tc::HelloPeek peek = tc::PeekClientHello(in);
  std::vector<uint8_t> longer(in.begin(), in.end());
  longer.insert(longer.end(), {0x17, 0x03, 0x03, 0x00, 0x01, 0x00});
  const tc::HelloPeek again = tc::PeekClientHello(longer);
  switch (peek.kind) {
    case tc::HelloPeek::kHello: {
      Check(peek.message.size() >= 4 && peek.message[0] == 1);
      const size_t len = size_t{peek.message[1]} << 16 | size_t{peek.message[2]} << 8 | peek.message[3];
      Check(peek.message.size() == 4 + len);
      Check(again.kind == tc::HelloPeek::kHello && again.message == peek.message);
      (void)tc::HelloOffersECH(peek.message);
      break;
    }
    case tc::HelloPeek::kNotHello:
      Check(peek.message.empty() && again.kind == tc::HelloPeek::kNotHello);
      break;
    case tc::HelloPeek::kNeedMore:
      Check(peek.message.empty());
      // Every shorter flight needed more too.
      Check(tc::PeekClientHello(in.first(size / 2)).kind == tc::HelloPeek::kNeedMore);
      break;
  }
  return 0;
}
