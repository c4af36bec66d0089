// The restls server: relays a client's TLS handshake to the real site (dialled through the
// caller's dial function), so that an observer, and any client without the password, sees only
// the site. A client whose hello proves the password gets the site's first protected record
// marked; when its first record after the handshake proves the password again (over its
// Finished record, which is held back from the site), the site is dropped and the connection
// goes on as restls records. Any other client stays relayed to the site until either ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "transport/restls/restls.h"

namespace orvane::transport::restls {

using DialFunc = std::function<Task<Result<net::ConnPtr>>(
    const context::Context& ctx, const std::string& network, const std::string& address)>;

struct ServerConfig {
  std::string dest;  // the real site, "host:port"
  Secret secret{};
  Script script;
  size_t min_record_len = 0;  // bodies after the script are padded to at least this
  uint64_t rate_limit = 0;    // bits per second each way of a relayed client; 0: none
  DialFunc dial;
  clock::ClockPtr clock;
  RandomFn random;  // script draws and padding; null: the system's generator
};
using ServerConfigPtr = std::shared_ptr<const ServerConfig>;

// Errors: "restls: dest is required", "restls: dial function is required",
// "restls: no clock given", and those of ParseScript.
Result<ServerConfigPtr> NewServerConfig(const std::string& dest, const std::string& password,
                                        const std::string& script, size_t min_record_len,
                                        uint64_t rate_limit, DialFunc dial, clock::ClockPtr clock);

// "restls: connection relayed to the real server": the client did not prove the password and
// talked to the site; the relay has ended.
const Error& ErrRelayed();

// The server side over conn: the restls stream of an authenticated client, or an error once a
// relay to the site has ended (ErrRelayed, or the dial's or the connection's error). The caller
// closes conn after an error.
Task<Result<net::ConnPtr>> Server(const context::Context& ctx, net::ConnPtr conn, const ServerConfig* cfg);

}  // namespace orvane::transport::restls
