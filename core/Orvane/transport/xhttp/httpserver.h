// A small HTTP server for the XHTTP handler: HTTP/1.1 (Beast's parser, chunked streaming answers)
// and HTTP/2 (nghttp2 server sessions, chosen by ALPN "h2" or by the client's preface) over any
// engine connection, and HTTP/3 over a server http3::Connection. Handlers stream full duplex:
// they read the request body while the answer is being written, and every Flush pushes what was
// written to the peer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/httputils/httputils.h"
#include "common/net/conn.h"
#include "transport/http3/conn.h"
#include "transport/xhttp/message.h"

namespace orvane::transport::xhttp {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  // Sends the head (once; later calls do nothing).
  virtual Task<Status> WriteHeader(int status) = 0;
  // Writes body bytes (the head goes first, 200 when none was written).
  virtual Task<Result<size_t>> Write(std::span<const uint8_t> b) = 0;
  virtual Task<Status> Flush() = 0;
  // Ends the answer now (the head goes first, 200 when none was written), after what was
  // written: the client sees its end while the handler may still read the request body. Later
  // writes fail; the handler's return adds nothing to the answer.
  virtual Task<Status> CloseWrite() = 0;
};
using ResponseWriterPtr = std::shared_ptr<ResponseWriter>;

// A request as the server sees it: method, url (path and query as received), host, header, the
// body (never null; closing it wakes a read waiting on it, which fails), and a context that ends
// when the client goes away or the server stops.
struct ServerRequest : Request {
  std::string remote_addr;  // "ip:port"
  std::string proto;        // "HTTP/1.1", "HTTP/2.0"
};
using ServerRequestPtr = std::shared_ptr<ServerRequest>;

using Handler = std::function<Task<void>(ResponseWriterPtr, ServerRequestPtr)>;

// Answers with status and text as a plain-text body (the standard error reply).
Task<void> HTTPError(ResponseWriter& w, std::string_view text, int status);

struct ServeOptions {
  // The base of every request's context.
  context::Context ctx;
  // Largest request head.
  size_t max_header_bytes = 64 * 1024;
  // Whether HTTP/1.1 is served; without it a connection that does not start with the HTTP/2
  // preface is closed.
  bool http1 = true;
};

// A request head for which `wants` holds (that protocol's upgrade) ends HTTP serving there:
// `serve` gets the connection with that head and everything after it still unread, and owns it
// from then on.
struct TakeOver {
  std::function<bool(const ServerRequest&)> wants;
  std::function<Task<void>(net::ConnPtr)> serve;
};

// Serves HTTP on conn until it closes: HTTP/2 when the client starts with the HTTP/2 preface,
// else HTTP/1.1 (with keep-alive; unless opt.http1 is off). Returns when the connection is done.
Task<void> ServeConn(net::ConnPtr conn, Handler handler, ServeOptions opt);
// The same, with another protocol sharing the port over HTTP/1.1.
Task<void> ServeConn(net::ConnPtr conn, Handler handler, ServeOptions opt,
                     std::shared_ptr<const TakeOver> take_over);

// Serves the requests of an HTTP/3 server connection until it ends (each request stream is one
// exchange, the handler streaming both ways). A request's context ends when the client stops
// reading its answer or the connection ends. Closes the connection when done.
Task<void> ServeHTTP3(http3::ConnectionPtr conn, Handler handler, ServeOptions opt);

}  // namespace orvane::transport::xhttp
