// HTTP/3 (RFC 9114) over a quic::Connection, both roles: the control streams with SETTINGS and
// GOAWAY, QPACK with its encoder and decoder streams, request streams carrying HEADERS and DATA,
// HTTP datagrams bound to request streams (RFC 9297) and extended CONNECT (RFC 9220).
//
// Everything of one connection runs on the QUIC connection's executor. Server push is not
// offered (no MAX_PUSH_ID is sent, so a push stream from a server is a protocol error).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/async/async.h"
#include "common/net/event.h"
#include "transport/http3/frame.h"
#include "transport/http3/qpack/qpack.h"
#include "transport/quic/api/quic.h"

namespace orvane::transport::http3 {

using qpack::Field;
using qpack::Fields;

struct Options {
  // What this side's QPACK decoder allows the peer's encoder.
  uint64_t qpack_max_table_capacity = 4096;
  uint64_t qpack_blocked_streams = 16;
  // The dynamic table this side's encoder uses at most (the peer's setting may lower it).
  uint64_t qpack_encoder_capacity = 4096;
  uint64_t max_field_section_size = 64 * 1024;
  // SETTINGS_H3_DATAGRAM (and the QUIC connection must carry datagrams).
  bool datagrams = false;
  // SETTINGS_ENABLE_CONNECT_PROTOCOL (a server's offer of extended CONNECT).
  bool enable_connect_protocol = false;
  // Server: whether SETTINGS offer it (off: served all the same, as by servers that never
  // announce it and whose clients do not wait for the offer).
  bool announce_connect_protocol = true;
  // Client: extended CONNECT only to a server that offered it (off: sent to any server).
  bool require_connect_protocol = true;
  // Further SETTINGS this side sends as they are (identifiers of the above are not repeated).
  std::map<uint64_t, uint64_t> extra_settings;
};

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

// The request (or pseudo-header) part of a message.
struct Request {
  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;
  std::string protocol;  // extended CONNECT's :protocol
  Fields headers;        // the regular fields
};
struct Response {
  int status = 0;
  Fields headers;
};

// The fields of a request or response, pseudo-headers first.
Fields RequestFields(const Request& r);
Fields ResponseFields(const Response& r);
// Checks a received header section (RFC 9114 section 4.3) and splits it.
Result<Request> ParseRequest(const Fields& f);
Result<Response> ParseResponse(const Fields& f);

// One request stream. As a net::Conn it reads and writes the message body (DATA frames); on an
// extended CONNECT stream that is the tunnel. Close ends the body (FIN) and stops reading.
class RequestStream final : public net::Conn, public std::enable_shared_from_this<RequestStream> {
 public:
  RequestStream(std::shared_ptr<Connection> conn, quic::StreamPtr stream);
  ~RequestStream() override;

  quic::StreamId ID() const { return stream_->ID(); }
  const quic::StreamPtr& QuicStream() const { return stream_; }

  // A HEADERS frame (the message head, or trailers after the body); fin ends the stream after it.
  Task<Status> WriteHeaders(const Fields& fields, bool fin = false);
  // The next header section: the head first (a client skips interim 1xx responses unless
  // keep_interim), then trailers once the body has ended. ErrEOF when the stream ended.
  Task<Result<Fields>> ReadHeaders(bool keep_interim = false);
  // Trailers that ended the body, once Read has reached the end.
  const std::optional<Fields>& Trailers() const { return trailers_; }

  // Capsules (RFC 9297) in the body.
  Task<Status> WriteCapsule(uint64_t type, std::span<const uint8_t> value);
  // The next capsule; ErrEOF at the end of the body.
  Task<Result<CapsuleParser::Capsule>> ReadCapsule();

  // HTTP datagrams of this stream (quarter stream ID prefix).
  Status SendDatagram(std::span<const uint8_t> payload);
  // The longest payload SendDatagram takes now (0: no datagrams on this connection).
  size_t MaxDatagramPayload() const;
  Task<Result<Bytes>> ReceiveDatagram();

  Task<Status> CloseWrite();
  // Abandons the exchange in both directions with code.
  void Cancel(uint64_t code);

  // net::Conn
  net::Executor GetExecutor() const override { return stream_->GetExecutor(); }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Status Close() override;
  net::NetAddrPtr LocalAddr() const override { return stream_->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override { return stream_->RemoteAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return stream_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return stream_->SetWriteDeadline(t); }

 private:
  friend class Connection;
  Task<Result<Fields>> DecodeSection(const Bytes& section);
  void OnDatagram(Bytes payload);
  // Makes the stream reachable by its datagrams (once it is held by a shared_ptr).
  void Register();

  std::shared_ptr<Connection> conn_;
  quic::StreamPtr stream_;
  FrameReader reader_;
  bool head_read_ = false;
  bool body_ended_ = false;
  std::optional<Fields> trailers_;
  CapsuleParser capsules_;
  Bytes write_buf_;
  std::shared_ptr<async::Channel<Bytes>> datagrams_;
};
using RequestStreamPtr = std::shared_ptr<RequestStream>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Starts HTTP/3 on conn (whose handshake chose "h3"): opens this side's control and QPACK
  // streams and serves the peer's. The caller closes it (Close) when done.
  static ConnectionPtr Client(quic::ConnectionPtr conn, Options options = {});
  static ConnectionPtr Server(quic::ConnectionPtr conn, Options options = {});
  ~Connection();

  bool IsClient() const { return client_; }
  const quic::ConnectionPtr& Quic() const { return quic_; }
  const qpack::Encoder& QpackEncoder() const { return encoder_; }
  const qpack::Decoder& QpackDecoder() const { return decoder_; }

  // The peer's SETTINGS once they came (fails when the connection ended first).
  Task<Result<Settings>> PeerSettings();
  // Whether both sides agreed to HTTP datagrams (valid once PeerSettings completed).
  bool DatagramsEnabled() const;

  // Client: opens a request stream and sends the request head (fin: no body follows).
  // Extended CONNECT waits for the server's SETTINGS and fails unless it enabled the protocol.
  Task<Result<RequestStreamPtr>> OpenRequest(const Request& req, bool fin = false);
  // Client: only opens the request stream (extended CONNECT checks as above); the caller sends
  // the head with WriteHeaders(RequestFields(req)).
  Task<Result<RequestStreamPtr>> OpenRequestStream(const Request& req);
  // Client: a whole exchange with a small body; reads the response head.
  struct Exchange {
    RequestStreamPtr stream;
    Response response;
  };
  Task<Result<Exchange>> RoundTrip(const Request& req, std::span<const uint8_t> body = {});

  // Server: the next request stream with its head read.
  struct Incoming {
    RequestStreamPtr stream;
    Request request;
  };
  Task<Result<Incoming>> AcceptRequest();

  // Closes the connection with code (H3_NO_ERROR by default). May be called from any thread.
  Status Close(uint64_t code = kNoError, std::string_view reason = "");

 private:
  friend class RequestStream;
  Connection(quic::ConnectionPtr conn, bool client, Options options);
  void Start();
  Task<void> OpenLocalStreams();
  Task<void> AcceptUniStreams();
  Task<void> ServeUniStream(quic::ReceiveStreamPtr s);
  Task<void> ServeControl(FrameReader& r);
  Task<void> ReadDatagrams();
  Task<Status> FlushEncoder();
  Task<Status> FlushDecoder();
  Task<void> AcceptRequests();
  // Closes the connection with an HTTP/3 error (a protocol fault of the peer or ours).
  void Abort(uint64_t code, std::string_view reason);
  void MarkClosed();
  Error ClosedError() const;

  quic::ConnectionPtr quic_;
  bool client_;
  Options opts_;
  net::Event settings_event_;
  net::Event inserts_event_;  // the decoder's table grew (blocked sections look again)
  std::optional<Settings> peer_settings_;
  std::optional<uint64_t> peer_goaway_;
  std::atomic<bool> closed_{false};
  bool peer_control_ = false, peer_encoder_ = false, peer_decoder_ = false;
  qpack::Encoder encoder_;
  qpack::Decoder decoder_;
  quic::SendStreamPtr control_, enc_stream_, dec_stream_;
  async::Mutex enc_mu_, dec_mu_;
  net::Event local_streams_event_;
  bool local_streams_ = false;
  std::map<uint64_t, std::weak_ptr<RequestStream>> datagram_streams_;  // by quarter stream ID
  std::shared_ptr<async::Channel<Incoming>> incoming_;  // requests whose head was read
};

}  // namespace orvane::transport::http3
