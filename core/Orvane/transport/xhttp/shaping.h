// What XHTTP requests and responses look like apart from the proxied bytes: the header set of
// every client request, the random padding every request and response carries (and the server
// checks), where the session identifier and the packet sequence number travel, where a packet
// upload carries its payload, and the cross-origin headers of the server's answers.
#pragma once

#include <string>
#include <utility>

#include "transport/xhttp/config.h"
#include "transport/xhttp/message.h"

namespace orvane::transport::xhttp {

struct XPaddingPlacement {
  std::string Placement;  // "header", "queryInHeader", "query", "cookie"
  std::string Key;
  std::string Header;
  std::string RawURL;
};

struct XPaddingConfig {
  int64_t Length = 0;
  XPaddingPlacement Placement;
  std::string Method;  // "repeat-x", "tokenish"; empty: "repeat-x"
};

// Bytes the text takes after HPACK Huffman coding.
size_t HuffmanSize(std::string_view s);

std::string GeneratePadding(std::string_view method, int64_t length);
std::string GenerateTokenishPaddingBase62(int64_t target);
// Fails (nothing) when n < 1, the alphabet is empty or the random source fails.
std::optional<std::string> randStringFromCharset(int64_t n, std::string_view alphabet);

void ApplyXPaddingToHeader(Header& h, const XPaddingConfig& c);
void ApplyXPaddingToRequest(Request& r, const XPaddingConfig& c);
void ApplyPaddingToQuery(URL& u, const std::string& key, const std::string& value);
// Response padding: headers to set and cookies to add ("name=value; Path=/").
void ApplyXPaddingToResponse(Header& response, const XPaddingConfig& c);

std::string ExtractXPaddingFromRequest(const Config& cfg, const Request& r, bool obfs);
bool IsPaddingValid(const Config& cfg, std::string_view padding, int64_t min, int64_t max,
                    std::string_view method);

// The client's padding configuration for a request whose URL is url.
XPaddingConfig ClientPaddingConfig(const Config& cfg, int64_t length, const std::string& url);
XPaddingConfig ServerPaddingConfig(const Config& cfg, int64_t length);

Header GetRequestHeader(const Config& cfg);
Result<Header> GetRequestHeaderWithPayload(const Config& cfg, std::string_view payload,
                                           const Range& chunk);
Result<std::vector<std::pair<std::string, std::string>>> GetRequestCookiesWithPayload(
    const Config& cfg, std::string_view payload, const Range& chunk);

void ApplyMetaToRequest(const Config& cfg, Request& r, const std::string& session,
                        const std::string& seq);
std::pair<std::string, std::string> ExtractMetaFromRequest(const Config& cfg, const Request& r,
                                                           const std::string& prefix);

Status FillStreamRequest(const Config& cfg, Request& r, const std::string& session);
Status FillPacketRequest(const Config& cfg, Request& r, const std::string& session,
                         const std::string& seq, std::string payload);

// The cross-origin headers of an answer. request_host is the Host the request named: an Origin is
// reflected together with Access-Control-Allow-Credentials only when it names that host.
void WriteResponseHeader(const Config& cfg, Header& response, std::string_view method,
                         const Header& request, std::string_view request_host);

// Whether two host texts name the same host (letter case and ports ignored).
bool equalHost(std::string_view a, std::string_view b);

}  // namespace orvane::transport::xhttp
