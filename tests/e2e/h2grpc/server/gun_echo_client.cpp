// A bidi-streaming gRPC client for the gun server interop tests. Usage:
//   gun_echo_client PORT SERVICE BYTES
// Calls SERVICE/Tun (GunService or DenyService of gun.proto) on 127.0.0.1:PORT (plaintext HTTP/2), writes BYTES bytes of a fixed pattern
// in messages of varying sizes while it reads the echo back, then ends its side. Prints
// "echoed N" when every byte came back in order, else "mismatch at N" or "short N"; then the
// call's final status as "status CODE". Exit 0 only for a full, exact echo.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "gun.grpc.pb.h"

namespace {

char At(size_t i) { return static_cast<char>((i * 131 + i / 977) & 0xff); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT SERVICE BYTES\n", argv[0]);
    return 2;
  }
  const std::string target = std::string("127.0.0.1:") + argv[1];
  const std::string service = argv[2];
  const size_t total = std::strtoull(argv[3], nullptr, 10);
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<Hunk, Hunk>> s;
  if (service == "GunService") {
    s = GunService::NewStub(channel)->Tun(&ctx);
  } else if (service == "DenyService") {
    s = DenyService::NewStub(channel)->Tun(&ctx);
  } else {
    std::fprintf(stderr, "unknown service %s\n", service.c_str());
    return 2;
  }
  std::thread writer([&] {
    size_t off = 0, step = 1;
    while (off < total) {
      size_t n = std::min(step, total - off);
      Hunk h;
      std::string* d = h.mutable_data();
      d->resize(n);
      for (size_t i = 0; i < n; ++i) (*d)[i] = At(off + i);
      if (!s->Write(h)) break;
      off += n;
      step = step * 7 % 65521 + 1;
    }
    s->WritesDone();
  });
  size_t got = 0;
  bool exact = true;
  Hunk h;
  while (got < total && s->Read(&h)) {
    const std::string& d = h.data();
    for (size_t i = 0; i < d.size() && exact; ++i) {
      if (got + i >= total || d[i] != At(got + i)) {
        std::printf("mismatch at %zu\n", got + i);
        exact = false;
      }
    }
    got += d.size();
    if (!exact) break;
  }
  if (exact && got == total) {
    std::printf("echoed %zu\n", got);
  } else if (exact) {
    std::printf("short %zu\n", got);
  }
  // The rest of the call (the server's end) is drained before the status is asked for.
  while (s->Read(&h)) {
  }
  writer.join();
  grpc::Status st = s->Finish();
  std::printf("status %d\n", static_cast<int>(st.error_code()));
  std::fflush(stdout);
  return exact && got == total ? 0 : 1;
}
