// What a QPACK peer sends: encoder-stream instructions (split at any point) and field sections
// must neither crash, overrun nor loop the decoder; decoder-stream instructions must not break
// the encoder. Whatever decodes must come back unchanged through our own encoder and decoder.
//
// The first byte splits the rest: bytes before the split are the encoder stream, the rest one
// field section (also fed to an encoder as its decoder stream).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/http3/qpack/qpack.h"

using namespace orvane::transport::http3::qpack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  const size_t split = std::min<size_t>(in.size(), data[0] * 2);
  auto enc_stream = in.first(split);
  auto section = in.subspan(split);

  Decoder dec(4096, 8);
  const size_t half = enc_stream.size() / 2;
  if (dec.OnEncoderStream(enc_stream.first(half)) && dec.OnEncoderStream(enc_stream.subspan(half))) {
    (void)dec.TakeDecoderStream();
  }
  auto ric = dec.RequiredInsertCount(section);
  if (ric && !dec.Blocked(*ric)) {
    auto fields = dec.Decode(0, section);
    if (fields) {
      Encoder e(1024);
      Decoder d(1024, 4);
      e.SetPeerSettings(1024, 4);
      for (int round = 0; round < 2; ++round) {
        Bytes sec = e.EncodeSection(static_cast<uint64_t>(round) * 4, *fields);
        if (!d.OnEncoderStream(e.TakeEncoderStream())) std::abort();
        auto back = d.Decode(static_cast<uint64_t>(round) * 4, sec);
        if (!back || *back != *fields) std::abort();
        if (!e.OnDecoderStream(d.TakeDecoderStream())) std::abort();
      }
    }
  }
  Encoder e(4096);
  e.SetPeerSettings(4096, 8);
  (void)e.EncodeSection(0, {{":path", "/fuzz"}, {"x-fuzz", "value"}});
  (void)e.OnDecoderStream(section);
  (void)HuffmanDecode(section);
  return 0;
}
