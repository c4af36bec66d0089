// The server side of the VMess wire: a user table, the request header of both forms (the AEAD
// header found by its auth id, and the older MD5 form keyed by a time-based HMAC of one of the
// user's ids), and the server's stream, whose first write carries the response header.
//
// Accepted: a header whose auth id decrypts under a user's key with a good checksum, a time
// within 120 seconds of the server's clock and an id not seen in the last 120 seconds; or an MD5
// auth of a user's id (or alter id) for a time within 120 seconds. The instruction's checksum
// must hold. Every other header fails with "vmess: invalid request" and nothing is sent back.
// Commands: TCP, UDP (one datagram per chunk) and the multiplexer (its session is the stream,
// muxcool.h serves it); the AES-CFB security and the authenticated-length option are refused
// ("vmess: ... not supported").
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/netip/socks_addr.h"
#include "transport/vmess/vmess.h"

namespace orvane::transport::vmess {

struct ServerUser {
  std::string name;
  std::string uuid;  // a UUID text, or any text (its name-based UUID)
  size_t alter_id = 0;
};

struct ServerRequest {
  uint8_t command = 0;
  netip::SocksAddr destination;
  std::string user;
  // The stream after the header: reads the request body, writes the response.
  net::ConnPtr conn;
};

// "vmess: invalid request".
const Error& ErrInvalidRequest();

class Server {
 public:
  // now: the wall clock the auth times are checked against.
  static Result<std::shared_ptr<Server>> New(const std::vector<ServerUser>& users,
                                             std::function<clock::WallTime()> now = {});
  // Reads and checks the request header from c.
  net::Task<Result<ServerRequest>> Accept(net::ConnPtr c);

 private:
  struct User {
    std::string name;
    Id id{};
    Id cmd_key{};
    std::array<uint8_t, 16> auth_key{};  // the key of the auth id's block cipher
    std::vector<Id> ids;                  // the primary id and its alter ids
  };
  Server() = default;
  uint64_t Now() const;
  // The user whose key opens auth (its time checked, never seen before), or null.
  const User* MatchAead(const Id& auth);
  // The user and time of an MD5 auth, or null.
  const User* MatchLegacy(const Id& auth, uint64_t* t);

  std::vector<User> users_;
  std::function<clock::WallTime()> now_;
  std::mutex mu_;
  std::map<Id, uint64_t> seen_;  // auth ids of the last 120 seconds, with their time
  uint64_t legacy_built_ = 0;
  std::map<Id, std::pair<size_t, uint64_t>> legacy_;  // auth -> user index, time
};
using ServerPtr = std::shared_ptr<Server>;

}  // namespace orvane::transport::vmess
