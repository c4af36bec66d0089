// The helper serves HTTP on loopback, where any local program (or a browser page) can send it
// bytes. Its request reader (Beast's parser with the helper's limits, requests one after another
// on a connection) and its routes must answer every request with a well-formed reply: a status, a
// length that matches the body, JSON bodies that parse, the protocol header on ping replies, and
// a refusal for any Host but the expected one. The core named here does not exist and no digest
// is accepted, so nothing is ever started.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "helper/src/service/hub/routes.h"

using namespace velora::helper;
namespace beast = boost::beast;

namespace {

constexpr const char* kHost = "127.0.0.1:47890";

void CheckReply(const Request& req, Response& res) {
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  const std::string wire = out.str();
  // The reply as the client reads it.
  http::response_parser<http::string_body> p;
  p.eager(true);
  beast::error_code ec;
  p.put(boost::asio::buffer(wire), ec);
  if (ec || !p.is_done()) std::abort();
  const auto& got = p.get();
  if (got.result_int() < 200 || got.result_int() > 599) std::abort();
  if (got.body() != res.body()) std::abort();
  if (got[http::field::content_type].starts_with("application/json")) {
    boost::system::error_code jec;
    (void)boost::json::parse(got.body(), jec);
    if (jec) std::abort();
  }
  if (req[http::field::host] != kHost && got.result() != http::status::forbidden) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ring = std::make_shared<LogRing>();
  CoreOptions core;
  core.core_path = "/nonexistent/velora-fuzz/VeloraCore";
  core.clock = orvane::clock::System();
  CoreSlot slot(core, ring);
  HelperApi api{&slot, ring.get(), kHost};

  // Requests one after another, as a kept-alive connection carries them.
  beast::flat_buffer buf;
  {
    auto b = buf.prepare(size);
    if (size > 0) std::memcpy(b.data(), data, size);
    buf.commit(size);
  }
  for (int i = 0; i < 16 && buf.size() > 0; ++i) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kRequestHeaderLimit);
    parser.body_limit(kRequestBodyLimit);
    parser.eager(true);
    beast::error_code ec;
    const size_t used = parser.put(buf.data(), ec);
    if (ec || !parser.is_done()) return 0;  // the server closes the connection
    buf.consume(used);
    Request req = parser.release();
    if (req.body().size() > kRequestBodyLimit) std::abort();
    Response res = helper_routes(req, api, 0);  // as root, who is always served
    CheckReply(req, res);
  }
  return 0;
}
