// The VMess request header (auth id, sealed length and instruction, or the MD5 auth and the
// AES-CFB instruction) and the body behind it are read from clients nobody knows yet. Mode byte:
// 0 the input is the raw stream; 1 the input is an instruction sealed in a valid AEAD header of a
// known user, 2 the same in a valid legacy header; in both, the bytes after the first 64 follow
// as body. Checks: the header read and the body reads end (no hang, no crash), and nothing is
// accepted from raw bytes (no valid auth id can be guessed).
#include <cstdint>
#include <vector>

#include "common/net/pipe.h"
#include "fuzz/servers/fuzz_server.h"
#include "common/utils/uuid.h"
#include "transport/vmess/server.h"
#include "transport/vmess/vmess_internal.h"

using namespace orvane;
using net::Task;
namespace vm = transport::vmess;

namespace {

constexpr const char* kUser = "0e4d3c2b-1a09-4f87-a6b5-c4d3e2f1a0b9";
constexpr int64_t kNow = 1'700'000'000;

int Run(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int mode = data[0] % 3;
  std::vector<uint8_t> in(data + 1, data + size);
  std::vector<uint8_t> wire;
  const vm::Id id = utils::UUIDMap(kUser).bytes;
  const vm::Id cmd_key = vm::CmdKey(id);
  const size_t split = std::min<size_t>(in.size(), 64);
  std::span<const uint8_t> ins(in.data(), split);
  if (mode == 1) {
    const uint8_t r4[4] = {1, 2, 3, 4};
    const uint8_t nonce[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    wire = vm::SealAeadHeader(cmd_key, vm::AuthId(cmd_key, kNow, r4), nonce, ins);
  } else if (mode == 2) {
    wire = vm::SealLegacyHeader(cmd_key, vm::AlterIds(id, 1)[0], kNow, ins);
  }
  if (mode == 0) {
    wire = in;
  } else {
    wire.insert(wire.end(), in.begin() + long(split), in.end());
  }
  auto server = *vm::Server::New({{"fuzz", kUser, 1}},
                                 [] { return clock::WallTime(std::chrono::seconds(kNow)); });
  fuzzing::FuzzIo io;
  auto [a, b] = net::Pipe(io.get_executor(), orvane::clock::System(), wire.size() + 4096);
  bool ended = false, accepted = false;
  runtime::Spawn(io.get_executor(), [&, a = a]() -> Task<void> {
    if (!wire.empty()) (void)co_await a->Write(wire);
    (void)a->Close();
  });
  runtime::Spawn(io.get_executor(), [&, b = b]() -> Task<void> {
    auto r = co_await server->Accept(b);
    if (r) {
      accepted = true;
      std::vector<uint8_t> buf(4096);
      for (int i = 0; i < 10000; ++i) {
        if (!co_await r->conn->Read(buf)) break;
      }
    }
    (void)b->Close();
    ended = true;
  });
  io.run();
  if (!ended || (mode == 0 && accepted)) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return Run(data, size); }
