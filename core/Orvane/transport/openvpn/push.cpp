/*
 * Turns the zero-terminated text messages of the control channel into errors or into one
 * PushReply. TakePushReply walks a buffer, parses its AUTH_PENDING and PUSH_REPLY messages and
 * folds them together through MergePushReply until a part announces no more, while
 * ControlMessageError looks through such a buffer for messages that end the session. No parsing
 * state survives a call, so the caller keeps the unconsumed bytes.
 */
#include "transport/openvpn/push.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "common/base64/base64.h"
#include "common/strings/strings.h"

namespace orvane::transport::openvpn {

const Error& ErrAuthFailed() {
  static const Error e = Error::New("openvpn authentication failed");
  return e;
}
const Error& ErrServerTerminated() {
  static const Error e = Error::New("openvpn server terminated the control session");
  return e;
}

namespace {

// Splits on runs of whitespace and never yields an empty field: " a  b " gives "a" and "b", and
// blank input gives an empty vector.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::pair<int, bool> MaskSize(const netip::Addr& m) {
  auto b = m.As4();
  int ones = 0;
  bool zero = false, contiguous = true;
  for (auto byte : b) {
    // Bits are read from the most significant down, so a one found after any zero means the mask
    // has a hole.
    for (int i = 7; i >= 0; --i) {
      if (byte >> i & 1) {
        if (zero) contiguous = false;
        ++ones;
      } else {
        zero = true;
      }
    }
  }
  return {ones, contiguous};
}

// Searches the growing target for each value, so repeats within the source collapse too and
// first-seen order is kept.
template <class T>
void AppendUnique(std::vector<T>& to, const std::vector<T>& from) {
  for (const auto& v : from)
    if (std::find(to.begin(), to.end(), v) == to.end()) to.push_back(v);
}

}  // namespace

std::vector<std::string> SplitControlMessages(std::string_view b, std::string* tail) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] == 0) {
      out.emplace_back(b.substr(start, i - start));
      start = i + 1;
    }
  }
  // Bytes after the last zero are an unfinished message: "ab\0cd" returns "ab" and leaves "cd".
  // The tail is empty when the buffer ends in a zero.
  if (tail) *tail = std::string(b.substr(start));
  return out;
}

// The first pass covers the whole buffer, so an AUTH_FAILED wins even over a RESTART that precedes
// it. An unfinished last message is ignored.
Error ControlMessageError(std::string_view b) {
  auto msgs = SplitControlMessages(b, nullptr);
  for (const auto& m : msgs) {
    if (m.starts_with("AUTH_FAILED"))
      return Errorf("%w: %s", ErrAuthFailed(), std::string(strings::TrimSpace(m)));
  }
  for (const auto& m : msgs) {
    if (m.starts_with("RESTART") || m.starts_with("HALT") || m.starts_with("EXIT"))
      return Errorf("%w: %s", ErrServerTerminated(), std::string(strings::TrimSpace(m)));
    if (m.starts_with("PUSH_REPLY")) {
      // Parsed only for its error; the reply itself is dropped here and obtained through
      // TakePushReply.
      if (auto r = ParsePushReply(m); !r) return Errorf("invalid openvpn push reply: %w", r.error());
    }
  }
  return {};
}

// Reads comma-separated options. Unknown options and those with too few fields are mostly ignored,
// and unusable routes and DNS addresses are dropped, but a malformed tunnel address, peer id,
// token user or continuation fails the whole reply.
Result<PushReply> ParsePushReply(std::string_view msg) {
  while (!msg.empty() && msg.back() == 0) msg.remove_suffix(1);
  if (!msg.starts_with("PUSH_REPLY"))
    return Fail(Errorf("unexpected openvpn push message %q", std::string(msg)));
  PushReply r;
  r.raw = std::string(msg);
  r.has_push_reply = true;
  size_t pos = 0;
  bool first = true;
  // The bound includes msg.size() so that an empty last piece ends the loop normally; after the
  // final piece pos is size + 1.
  while (pos <= msg.size()) {
    size_t c = msg.find(',', pos);
    if (c == std::string_view::npos) c = msg.size();
    std::string_view piece = msg.substr(pos, c - pos);
    pos = c + 1;
    if (first && piece == "PUSH_REPLY") {
      first = false;
      continue;
    }
    first = false;
    auto f = Fields(std::string(strings::TrimSpace(piece)));
    if (f.empty()) continue;
    const std::string& k = f[0];
    if (k == "ifconfig" && f.size() >= 3) {
      auto a = netip::ParseAddr(f[1]);
      if (!a) return Fail(Errorf("parse pushed ipv4 address %q: %w", f[1], a.error()));
      auto m = netip::ParseAddr(f[2]);
      if (!m) return Fail(Errorf("parse pushed ipv4 mask %q: %w", f[2], m.error()));
      if (!a->Is4() || !m->Is4()) return Fail("openvpn ifconfig requires ipv4 address and mask");
      auto [bits, ok] = MaskSize(*m);
      r.prefixes.push_back(netip::PrefixFrom(*a, ok ? bits : 32));
    } else if (k == "ifconfig-ipv6" && f.size() >= 2) {
      auto p = netip::ParsePrefix(f[1]);
      if (!p) return Fail(Errorf("parse pushed ipv6 address %q: %w", f[1], p.error()));
      r.prefixes.push_back(*p);
    } else if (k == "route" && f.size() >= 3) {
      auto a = netip::ParseAddr(f[1]);
      auto m = netip::ParseAddr(f[2]);
      if (a && m && a->Is4() && m->Is4()) {
        auto [bits, ok] = MaskSize(*m);
        // Unlike ifconfig, a route whose mask has a hole is left out, not narrowed to a single
        // host.
        if (ok) r.routes.push_back(netip::PrefixFrom(*a, bits));
      }
    } else if (k == "route-ipv6" && f.size() >= 2) {
      if (auto p = netip::ParsePrefix(f[1])) r.routes.push_back(*p);
    } else if (k == "dhcp-option" && f.size() >= 3) {
      if (f[1] == "DNS") {
        if (auto a = netip::ParseAddr(f[2])) r.dns.push_back(*a);
      }
    } else if ((k == "data-ciphers" || k == "ncp-ciphers") && f.size() >= 2) {
      std::string_view list = f[1];
      size_t p = 0;
      while (p <= list.size()) {
        size_t q = list.find(':', p);
        if (q == std::string_view::npos) q = list.size();
        std::string n = std::string(strings::TrimSpace(list.substr(p, q - p)));
        if (!n.empty()) r.data_ciphers.push_back(n);
        p = q + 1;
      }
    } else if (k == "cipher" && f.size() >= 2) {
      r.cipher = std::string(strings::TrimSpace(f[1]));
    } else if (k == "peer-id" && f.size() >= 2) {
      char* endp = nullptr;
      // strtoul sets errno on overflow but does not clear it on success, so an old value would
      // look like a failure.
      errno = 0;
      unsigned long v = std::strtoul(f[1].c_str(), &endp, 10);
      // The leading-digit test rejects signs, which strtoul would accept: "-1" fails here. The
      // largest accepted id, 0xFFFFFF, equals the field's default, so MergePushReply treats it as
      // not set.
      if (f[1].empty() || *endp != 0 || errno != 0 || v > 0xFFFFFF || !std::isdigit(static_cast<unsigned char>(f[1][0])))
        return Fail(Errorf("parse pushed peer-id %q: %w", f[1], Error::New("invalid syntax")));
      r.peer_id = static_cast<uint32_t>(v);
    } else if (k == "auth-token" && f.size() >= 2) {
      r.auth_token_pass = std::string(strings::TrimSpace(f[1]));
    } else if (k == "auth-token-user" && f.size() >= 2) {
      auto d = base64::Decode(base64::kStdEncoding, std::string(strings::TrimSpace(f[1])));
      // Second try for a value sent without "=" padding; if this fails too, its error is the one
      // reported.
      if (!d) d = base64::Decode(base64::kRawStdEncoding, std::string(strings::TrimSpace(f[1])));
      if (!d) return Fail(Errorf("decode auth-token-user: %w", d.error()));
      r.auth_token_user = *d;
    } else if (k == "redirect-gateway") {
      r.redirect = true;
    } else if (k == "block-ipv6") {
      r.block_ipv6 = true;
    } else if (k == "push-continuation") {
      if (f.size() != 2) return Fail("invalid push-continuation");
      if (f[1] != "0" && f[1] != "1" && f[1] != "2")
        return Fail(Errorf("invalid push-continuation %q", f[1]));
      r.push_continuation = f[1][0] - '0';
    }
  }
  return r;
}

// Lists become unions, text settings change only when the newer part has a value, and the flags
// can turn on but not off.
void MergePushReply(PushReply& older, const PushReply& newer) {
  AppendUnique(older.prefixes, newer.prefixes);
  AppendUnique(older.routes, newer.routes);
  AppendUnique(older.dns, newer.dns);
  AppendUnique(older.data_ciphers, newer.data_ciphers);
  if (newer.peer_id != 0xFFFFFF) older.peer_id = newer.peer_id;
  if (!newer.cipher.empty()) older.cipher = newer.cipher;
  if (!newer.auth_token_pass.empty()) older.auth_token_pass = newer.auth_token_pass;
  if (!newer.auth_token_user.empty()) older.auth_token_user = newer.auth_token_user;
  older.redirect |= newer.redirect;
  older.block_ipv6 |= newer.block_ipv6;
  // An AUTH_PENDING part carries the default 0 here. Copying it over a pending 2 would make
  // TakePushReply take an unfinished reply as complete.
  if (newer.has_push_reply) older.push_continuation = newer.push_continuation;
  older.has_push_reply |= newer.has_push_reply;
  if (PushHasAuthPending(newer)) {
    older.auth_pending_timeout = newer.auth_pending_timeout;
    // The deadline travels with its timeout. A freshly parsed wait has a zero deadline, which
    // clears the old one and lets AnchorAuthPendingDeadline set it again.
    older.auth_pending_until = newer.auth_pending_until;
    older.has_auth_pending = newer.has_auth_pending;
  }
  older.raw = newer.raw;
}

Result<PushReply> ParseAuthPendingTimeout(std::string_view msg) {
  if (!msg.starts_with("AUTH_PENDING")) return Fail("not an auth pending message");
  PushReply r;
  r.auth_pending_timeout = kAuthPendingDefault;
  r.has_auth_pending = true;
  msg.remove_prefix(std::string_view("AUTH_PENDING").size());
  if (msg.starts_with(',')) msg.remove_prefix(1);
  for (;;) {
    const size_t comma = msg.find(',');
    auto f = Fields(msg.substr(0, comma));
    if (f.size() == 2 && f[0] == "timeout") {
      const std::string& n = f[1];
      const bool digits =
          !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
      // A value with any non-digit is skipped, leaving the default or an earlier piece's timeout
      // in force.
      if (digits) {
        errno = 0;
        const unsigned long long v = std::strtoull(n.c_str(), nullptr, 10);
        const auto longest = static_cast<unsigned long long>(kAuthPendingLongest.count());
        // Values too big for the type and values above the limit both end at the limit: "timeout
        // 5000" gives 1800 seconds, "timeout 90" gives 90.
        r.auth_pending_timeout = std::chrono::seconds(errno == ERANGE || v > longest ? longest : v);
      }
    }
    if (comma == std::string_view::npos) break;
    msg.remove_prefix(comma + 1);
  }
  return r;
}

bool PushHasAuthPending(const PushReply& r) {
  // The flag keeps an explicit "timeout 0" counted as pending although its duration is zero.
  return r.has_auth_pending || r.auth_pending_timeout != clock::Duration{};
}

void AnchorAuthPendingDeadline(PushReply& r, clock::TimePoint anchor) {
  // A zero time point means not anchored yet, so repeated calls keep the first deadline.
  if (!PushHasAuthPending(r) || r.auth_pending_until != clock::TimePoint{}) return;
  r.auth_pending_until = anchor + r.auth_pending_timeout;
}

TakenPush TakePushReply(std::string_view b) {
  TakenPush t;
  size_t start = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (b[i] != 0) continue;
    std::string_view m = b.substr(start, i - start);
    start = i + 1;
    // Advances past every finished message, including ignored ones, but never into an unfinished
    // tail, which the caller must present again with more bytes.
    t.consumed = start;
    // Starts as a failure so that any other kind of message falls through to the skip below. A
    // push reply that does not parse is skipped the same way; ControlMessageError is what reports
    // it.
    Result<PushReply> r = Fail("skipped");
    if (m.starts_with("AUTH_PENDING")) {
      r = ParseAuthPendingTimeout(m);
    } else if (m.starts_with("PUSH_REPLY")) {
      r = ParsePushReply(m);
    }
    if (!r) continue;
    if (!t.any) {
      t.reply = std::move(*r);
    } else {
      MergePushReply(t.reply, *r);
    }
    t.any = true;
    // Continuation 2 means more parts follow: parts marked 2, 2, 1 complete at the third.
    // AUTH_PENDING alone never completes a reply. Returning at once leaves later messages
    // unconsumed.
    if (t.reply.has_push_reply && t.reply.push_continuation != 2) {
      t.complete = true;
      return t;
    }
  }
  return t;
}

}  // namespace orvane::transport::openvpn
