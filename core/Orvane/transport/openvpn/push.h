// The server's text control messages inside TLS: the push reply (addresses, routes, DNS servers,
// peer id, data ciphers, auth token, push continuation), AUTH_FAILED, AUTH_PENDING, and the
// session-ending RESTART, HALT and EXIT.
#pragma once

#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/netip/netip.h"
#include "transport/openvpn/codec.h"

namespace orvane::transport::openvpn {

struct PushReply {
  std::string raw;
  std::vector<netip::Prefix> prefixes;
  std::vector<netip::Prefix> routes;
  std::vector<netip::Addr> dns;
  uint32_t peer_id = 0xFFFFFF;
  bool redirect = false;
  bool block_ipv6 = false;
  std::vector<std::string> data_ciphers;
  std::string cipher;
  std::string auth_token_user, auth_token_pass;
  int push_continuation = 0;
  bool has_push_reply = false;
  // AUTH_PENDING: how long the server asks the client to wait for out-of-band authentication,
  // and that wait's end once anchored (zero until then).
  clock::Duration auth_pending_timeout{};
  clock::TimePoint auth_pending_until{};
  bool has_auth_pending = false;
};

inline constexpr auto kAuthPendingDefault = std::chrono::seconds(60);
inline constexpr auto kAuthPendingLongest = std::chrono::seconds(1800);

// "openvpn authentication failed" and "openvpn server terminated the control session".
const Error& ErrAuthFailed();
const Error& ErrServerTerminated();

// The complete messages (without their zero bytes) and the incomplete tail.
std::vector<std::string> SplitControlMessages(std::string_view b, std::string* tail);
// The error a message of the buffer ends the session with, or nil.
Error ControlMessageError(std::string_view b);
Result<PushReply> ParsePushReply(std::string_view msg);
// An AUTH_PENDING message: a reply holding only its wait (60 s unless a "timeout N" piece gives
// N seconds, at most 1800). "not an auth pending message" for any other text.
Result<PushReply> ParseAuthPendingTimeout(std::string_view msg);
bool PushHasAuthPending(const PushReply& r);
// Sets the end of the reply's auth-pending wait once, counted from anchor.
void AnchorAuthPendingDeadline(PushReply& r, clock::TimePoint anchor);
// Adds the newer part's lists and settings to the older reply.
void MergePushReply(PushReply& older, const PushReply& newer);
// A push reply from the complete messages of b (merging continuation parts and AUTH_PENDING
// messages); complete when a push reply was seen and its last part does not announce more.
// Returns the bytes consumed.
struct TakenPush {
  PushReply reply;
  bool any = false;
  bool complete = false;
  size_t consumed = 0;
};
TakenPush TakePushReply(std::string_view b);

}  // namespace orvane::transport::openvpn
