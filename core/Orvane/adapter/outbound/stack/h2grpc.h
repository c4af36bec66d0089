// The HTTP network layers of the stack: "h2" (the stream as one HTTP/2 PUT exchange), "http" (the
// stream's start dressed as an HTTP/1.1 exchange) and "grpc" (the stream as one gRPC call on a
// pooled HTTP/2 connection).
#pragma once

#include "adapter/outbound/stack/stack.h"

namespace orvane::adapter::outbound::stack {

// The authority of "h2" requests when h2-opts names no host.
inline constexpr std::string_view kH2PlaceholderHost = "www.example.com";

Task<Result<net::ConnPtr>> H2Layer(const context::Context& ctx, net::ConnPtr conn, const Stack& s);
Task<Result<net::ConnPtr>> HTTPLayer(const context::Context& ctx, net::ConnPtr conn,
                                     const Stack& s);

// A "grpc" layer with a pool of its own: each stack that holds it keeps one gRPC client (the
// HTTP/2 connections of its outbound), which ends with the stack, and close closes the client's
// connections (the outbound's Close). The connection a call is given becomes the pool's next
// HTTP/2 connection when the pool needs one, and is closed otherwise.
struct PooledLayer {
  Layer layer;
  std::function<void()> close;
};
PooledLayer GrpcLayer();

}  // namespace orvane::adapter::outbound::stack
