// curl run by a test for an HTTP answer: its status and its body.
#pragma once

#include <boost/json.hpp>
#include <cstdlib>
#include <string>

#include "tests/e2e/peers.h"

namespace velora::e2e {

// The status curl reported (0 when no answer came) and the body.
struct CurlAnswer {
  int status = 0;
  std::string body;
  // The body as JSON; null when it is not JSON.
  boost::json::value Json() const {
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    return ec ? boost::json::value() : v;
  }
};

// Runs curl -s with a limit of max_seconds and the args (URL and options, shell-quoted).
inline CurlAnswer CurlWithStatus(const std::string& args, int max_seconds) {
  std::string out = ShellOutput("curl -s -m " + std::to_string(max_seconds) +
                                " -w '\\n%{http_code}' " + args);
  CurlAnswer a;
  size_t nl = out.rfind('\n');
  if (nl != std::string::npos) {
    a.status = std::atoi(out.c_str() + nl + 1);
    a.body = out.substr(0, nl);
  }
  return a;
}

}  // namespace velora::e2e
