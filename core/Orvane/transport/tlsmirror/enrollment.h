// Connection enrolment: the client makes sure that the TLSMirror server it dialled really mirrors
// the TLS session it has just set up. While mirroring, the server registers every session under a
// key derived from the primary key and the session's hello randoms. After the carrier handshake the
// client opens a second connection (the control connection, through the same outbound) to a pseudo
// host that only the server recognises, and asks over cleartext HTTP/2 whether a session with these
// randoms is registered. Only a server that saw this very ClientHello and ServerHello and knows the
// key answers yes; otherwise the dial fails.
//
// The registrations of all servers of the process meet in one processor per primary key, so the
// control connection may reach any inbound of the process that holds the key.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/context/context.h"
#include "common/net/conn.h"
#include "transport/tlsmirror/internal.h"

namespace orvane::transport::tlsmirror {

// ---- what the inbounds and outbounds use ----

// The pseudo host of the control connection for this key: the server identifier in lower-case
// base32 of the extended-hex alphabet without padding, then kEnrollmentHostSuffix.
// "tlsmirror: invalid primary key size" for a key that is not 32 bytes.
Result<std::string> ServerIdentifierHost(std::span<const uint8_t> primary_key);

// Answers the control connection conn (HTTP/2 with prior knowledge, one connection) until it ends,
// or until ctx ends. conn is closed on return. A key that does not decode closes conn and is
// returned; the connection's own end is no error.
net::Task<Status> ServeEnrollmentControlConnection(const context::Context& ctx, net::ConnPtr conn,
                                                   const std::string& primary_key);

// The loopback protection for a server identifier: a dial whose context carries it set refuses to
// enrol against that server ("tlsmirror: loopback protection refused dialing to self").
context::Context WithLoopbackProtection(const context::Context& ctx, std::string_view server_id);
// The same value set to false.
context::Context WithSecondaryLoopbackProtection(const context::Context& ctx,
                                                 std::string_view server_id);
bool IsLoopbackProtectionEnabled(const context::Context& ctx, std::string_view server_id);
// A dial under this context skips its own enrolment check (the control connection's nested dial).
context::Context WithConnectionEnrollmentBypass(const context::Context& ctx);
bool IsConnectionEnrollmentBypassed(const context::Context& ctx);

// The checks of Dial: the loopback check before anything is sent, the enrolment check after the
// carrier handshake.
Status CheckEnrollmentLoopback(const context::Context& ctx, const PrimaryKey& key);
net::Task<Status> VerifyConnectionEnrollment(const HiddenConnPtr& hidden,
                                             const context::Context& ctx, const ClientConfig& cfg);

// The server's handshake hook: registers the session once both randoms are known (a failed
// registration is tried again at the next handshake record from the destination).
Mirror::Hook EnrollmentRegistrationHook(std::weak_ptr<HiddenConn> hidden, const PrimaryKey& key);

// ---- the pieces, exposed for the tests and the fuzz target ----

using SecondaryKey = std::array<uint8_t, 16>;

// The host suffix: a pseudo name under the reserved .arpa that resolves nowhere.
inline constexpr std::string_view kEnrollmentHostSuffix = ".enrolment-check.velora-tls-mirror.arpa";

// HKDF-Expand (SHA-256) of the primary key with the secondary-key label and purpose as info.
Result<SecondaryKey> DeriveSecondaryKey(std::span<const uint8_t> primary_key, std::string_view purpose);
Result<SecondaryKey> DeriveEnrollmentServerIdentifier(std::span<const uint8_t> primary_key);
// The key of the session's registration (the record key of the session's randoms under the
// enrolment-request suffix).
Result<SecondaryKey> DeriveEnrollmentRequestKey(std::span<const uint8_t> primary_key,
                                                const Random& client_random,
                                                const Random& server_random);
// Base32 with the extended-hex alphabet in lower case, no padding.
std::string Base32HexLower(std::span<const uint8_t> b);

// The request body: fields 1, 2 and 3, each length-delimited.
struct EnrollmentConfirmationReq {
  Bytes server_identifier;
  Bytes client_random;
  Bytes server_random;
};
Bytes MarshalEnrollmentConfirmationReq(const EnrollmentConfirmationReq& r);
Result<EnrollmentConfirmationReq> UnmarshalEnrollmentConfirmationReq(std::span<const uint8_t> b);
// The response body: 08 01 when confirmed, else empty.
Bytes MarshalEnrollmentConfirmationResp(bool confirmed);
Result<bool> UnmarshalEnrollmentConfirmationResp(std::span<const uint8_t> b);

// A varint of at most 10 bytes at the start of b: its value and length.
struct ProtoVarint {
  uint64_t value = 0;
  size_t len = 0;
};
Result<ProtoVarint> ConsumeProtoVarint(std::span<const uint8_t> b);
// The length of the value of the given wire type at the start of b (groups up to their end tag).
Result<size_t> SkipProtoValue(std::span<const uint8_t> b, uint64_t field, uint64_t wire_type);

// Groups nest at most this deep in a body we skip, and a request body is read up to this size:
// a hostile body cannot exhaust the stack or the memory.
inline constexpr int kMaxProtoGroupDepth = 64;
inline constexpr size_t kMaxEnrollmentRequestBody = 64 * 1024;

const Error& ErrUnexpectedEOF();  // "unexpected EOF"
const Error& ErrEnrollmentFailed();  // "tlsmirror: connection enrollment failed"
const Error& ErrLoopbackRefused();  // "tlsmirror: loopback protection refused dialing to self"

// The registrations of one primary key.
class EnrollmentProcessor {
 public:
  explicit EnrollmentProcessor(const PrimaryKey& key) : key_(key) {}
  // Registers hidden under the request key of the randoms; the remover deletes that entry.
  // "tlsmirror: enrollment connection already exists" when the key is taken.
  Result<std::function<void()>> Add(const HiddenConnPtr& hidden, const Random& client_random,
                                    const Random& server_random);
  // Whether the request's randoms name a registered session.
  // "tlsmirror: enrollment request is missing handshake random" unless both have 32 bytes.
  Result<bool> Verify(const EnrollmentConfirmationReq& req);
  size_t Active() const;

 private:
  PrimaryKey key_;
  mutable std::mutex mu_;
  // The registered sessions by request key; an entry lives until its remover runs.
  std::unordered_map<std::string, std::weak_ptr<HiddenConn>> active_;
};
using EnrollmentProcessorPtr = std::shared_ptr<EnrollmentProcessor>;

// The processor of these key bytes, made on first use; every caller gets the same one.
EnrollmentProcessorPtr EnrollmentProcessorFor(const PrimaryKey& key);

// The HTTP handler of the control connection: the status and body it answers a request body with
// (bodies of error answers are the standard error text followed by a line break).
struct EnrollmentAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
};
EnrollmentAnswer AnswerEnrollmentRequest(EnrollmentProcessor& p, const Result<Bytes>& body);

// A listener that yields one given connection once; a later Accept waits until the listener is
// closed, which closing the accepted connection does.
class SingleConnListener final : public net::Listener,
                                 public std::enable_shared_from_this<SingleConnListener> {
 public:
  static std::shared_ptr<SingleConnListener> New(net::ConnPtr conn);
  net::Task<Result<net::ConnPtr>> Accept(const net::Executor& target) override;
  net::NetAddrPtr Addr() const override;
  Status Close() override;

 private:
  SingleConnListener() = default;
  std::mutex mu_;
  net::ConnPtr conn_;
  net::NetAddrPtr local_;
  net::deadline::SignalPtr done_ = std::make_shared<net::deadline::Signal>();
};

// The HTTP/2 exchange of the check: a POST with body to http://authority/ over conn (prior
// knowledge), under ctx; the status and the whole response body.
struct EnrollmentReply {
  int status = 0;
  Bytes body;
};
net::Task<Result<EnrollmentReply>> PostEnrollmentRequest(const context::Context& ctx,
                                                         net::ConnPtr conn,
                                                         const std::string& authority, Bytes body);

}  // namespace orvane::transport::tlsmirror
