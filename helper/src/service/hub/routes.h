// The routes of the helper's HTTP API and their replies.
#pragma once

#include <boost/beast/http.hpp>

#include "helper/src/service/hub/log_ring.h"
#include "helper/src/service/hub/managed_core.h"

namespace velora::helper {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

inline constexpr std::string_view kProtocolHeader = "x-pondel-helper-protocol";
inline constexpr std::string_view kProtocolVersion = "6";
// The request reader's limits: a longer head or body ends the connection.
inline constexpr size_t kRequestHeaderLimit = 16 * 1024;
inline constexpr size_t kRequestBodyLimit = 64 * 1024;

// What the routes work on.
struct HelperApi {
  CoreSlot* slot = nullptr;
  LogRing* ring = nullptr;
  // The only Host header value accepted, "127.0.0.1:<port>".
  std::string expected_host;
};

Response write_error_reply(http::status status, std::string_view code, std::string_view message,
                           std::optional<int32_t> os_error = std::nullopt);
Response write_start_reply(std::string_view session_id, uint32_t pid);
Response write_stop_reply(http::status status, std::string_view session_id, bool stopped,
                          std::optional<std::string_view> reason = std::nullopt);
Response ping_reply(http::status status, std::string body);
void add_protocol_header(Response& res);

// Serves one request of the user `caller`; the work of ping, start and stop runs here, on the
// calling thread (the blocking pool). Never throws.
Response helper_routes(const Request& req, HelperApi& api, uint32_t caller);

// The reply to a connection of a user the helper does not serve.
Response foreign_caller_reply();

}  // namespace velora::helper
