// The server side of SOCKS4 and its 4a extension (the client names a host instead of an IP
// address). Only connect is served; the user id is checked as a user name with an empty password.
#pragma once

#include <string>

#include "common/errors/error.h"
#include "common/net/conn.h"
#include "component/auth/auth.h"

namespace orvane::transport::socks4 {

struct ServerRequest {
  std::string target;  // "host:port"
  uint8_t command = 0;
  std::string user;
};

// "readUntilNull: data too long": a NUL-terminated field of more than 256 bytes.
const Error& ErrDataTooLong();

// On failure, out (when given) holds the command and the user id read so far.
net::Task<Result<ServerRequest>> ServerHandshake(net::Conn& c,
                                                 component::auth::AuthenticatorPtr auth,
                                                 ServerRequest* out = nullptr);

}  // namespace orvane::transport::socks4
