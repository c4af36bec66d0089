// The TLSMirror server reads the client's records (and the destination's) before anything checks
// them: the first-record capture, the hello parsing, the record reader, trial decryption and the
// fallback to a blind relay. The input is split into what the client sends and what the
// destination answers; the server runs on both until they end.
// One side hangs up after sending (the pipes have no half-close), the other reads to the end.
// Checks: the server gives up once a side has ended (no hang, no crash), and the reading side
// receives no more bytes than the other side sent (a server without hidden writes only relays).
//
// Input: a split byte (client bytes = its value scaled to the rest; bit 2 of it: the client
// hangs up, else the destination), then the bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "fuzz/fuzz_io.h"
#include "transport/tlsmirror/tlsmirror.h"

using namespace orvane;
using net::Task;
namespace tlm = transport::tlsmirror;

namespace {

// Writes the side's bytes; the side that hangs up then closes, the other reads to the end.
Task<void> Feed(net::ConnPtr c, std::vector<uint8_t> bytes, bool hang_up, size_t* received) {
  if (!bytes.empty()) (void)co_await c->Write(bytes);
  if (hang_up) {
    (void)c->Close();
    co_return;
  }
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    *received += *n;
  }
  (void)c->Close();
}

int Run(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t rest = size - 1;
  const size_t split = rest * data[0] / 255;
  std::vector<uint8_t> from_client(data + 1, data + 1 + split);
  std::vector<uint8_t> from_dest(data + 1 + split, data + size);
  fuzzing::FuzzIo io;
  auto ex = io.get_executor();
  auto clock = std::make_shared<clock::ManualClock>();
  auto [client_far, accepted] = net::Pipe(ex, clock, 1 << 17);
  auto [dest, dest_far] = net::Pipe(ex, clock, 1 << 17);
  size_t at_client = 0, at_dest = 0;
  bool ended = false;
  const bool client_hangs_up = data[0] & 4;
  runtime::Spawn(ex, Feed(client_far, from_client, client_hangs_up, &at_client), "client");
  runtime::Spawn(ex, Feed(dest_far, from_dest, !client_hangs_up, &at_dest), "dest");
  tlm::Config cfg;
  cfg.primary_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  cfg.explicit_nonce_cipher_suites = {0xC02F};
  cfg.transport_layer_padding = data[0] & 1;
  cfg.sequence_watermarking_enabled = data[0] & 2;
  runtime::Spawn(ex, [](net::ConnPtr a, net::ConnPtr d, tlm::Config cfg, bool* ended) -> Task<void> {
    auto r = co_await tlm::ServeConnReady(context::Background(), a, d, cfg);
    if (r) (void)(*r)->Close();
    *ended = true;
  }(accepted, dest, cfg, &ended), "server");
  io.run();
  if (!ended) {
    std::fprintf(stderr, "the server did not end with its input\n");
    std::abort();
  }
  if (at_dest > from_client.size() || at_client > from_dest.size()) {
    std::fprintf(stderr, "the mirror sent more than it was given\n");
    std::abort();
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
