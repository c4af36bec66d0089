// What a Hysteria 2 server shows to every HTTP/3 request that is not a valid authentication: the
// files of one directory, or a reverse proxy to a web site.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "common/net/conn.h"
#include "transport/hysteria2/server.h"

namespace orvane::listener::hysteria2 {

// A static file server rooted at root. Paths are resolved inside root only: ".." segments and
// links that lead out of it get 404.
transport::hysteria2::MasqueradeHandler FileMasquerade(std::filesystem::path root);

// Opens a stream to "host:port" (the engine's tunnel, so that the rules decide the route); for an
// https site the stream it gives is the TLS session, its certificate already checked.
using UpstreamDialer =
    std::function<net::Task<Result<net::ConnPtr>>(const net::Executor&, const std::string&)>;

// A reverse proxy to base ("http[s]://host[:port][/path][?query]"): the request path is joined
// behind the base path and the queries combined; the Host header is the request's own; no
// forwarding headers go up. An unreachable or broken upstream gives 502 with an empty body.
transport::hysteria2::MasqueradeHandler ProxyMasquerade(std::string scheme, std::string host_port,
                                                        std::string path, std::string query,
                                                        UpstreamDialer dial);

// Resolves a request path inside root; nothing when it leaves root (for tests).
std::optional<std::filesystem::path> ResolveInside(const std::filesystem::path& root,
                                                   std::string_view request_path);

}  // namespace orvane::listener::hysteria2
