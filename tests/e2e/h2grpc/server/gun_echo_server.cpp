// A bidi-streaming gRPC server for the gun interop tests: GunService/Tun echoes every message,
// DenyService/Tun answers the first message with PERMISSION_DENIED. Usage: gun_echo_server PORT
// (plaintext HTTP/2 on 127.0.0.1).
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <string>

#include "gun.grpc.pb.h"

namespace {

class Echo final : public GunService::Service {
  grpc::Status Tun(grpc::ServerContext*, grpc::ServerReaderWriter<Hunk, Hunk>* s) override {
    Hunk h;
    while (s->Read(&h)) {
      if (!s->Write(h)) break;
    }
    return grpc::Status::OK;
  }
};

class Deny final : public DenyService::Service {
  grpc::Status Tun(grpc::ServerContext*, grpc::ServerReaderWriter<Hunk, Hunk>* s) override {
    Hunk h;
    s->Read(&h);
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not for you");
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  Echo echo;
  Deny deny;
  grpc::ServerBuilder b;
  b.AddListeningPort(std::string("127.0.0.1:") + argv[1], grpc::InsecureServerCredentials());
  b.RegisterService(&echo);
  b.RegisterService(&deny);
  auto server = b.BuildAndStart();
  if (!server) return 1;
  server->Wait();
  return 0;
}
