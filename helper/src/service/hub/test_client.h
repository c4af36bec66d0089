// A tiny blocking HTTP client and core-script fixtures for the helper's tests and benchmarks.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace velora::helper::helper_test {

namespace beast = boost::beast;
namespace http = beast::http;

struct Reply {
  int status = 0;
  std::string body;
  http::fields headers;
  std::string Header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
};

struct Call {
  http::verb verb = http::verb::get;
  std::string target;
  std::string body;
  std::string content_type = "application/json";
  std::string host;  // empty: 127.0.0.1:<port>
};

inline Reply Send(uint16_t port, const Call& call) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  http::request<http::string_body> req{call.verb, call.target, 11};
  req.set(http::field::host, call.host.empty() ? "127.0.0.1:" + std::to_string(port) : call.host);
  if (!call.content_type.empty() && call.verb == http::verb::post) {
    req.set(http::field::content_type, call.content_type);
  }
  req.body() = call.body;
  req.prepare_payload();
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  Reply r;
  r.status = static_cast<int>(res.result_int());
  r.body = res.body();
  r.headers = res.base();
  return r;
}

inline std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  char* made = ::mkdtemp(tmpl.data());
  return made ? std::filesystem::path(made) : std::filesystem::path();
}

inline void write_executable(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), 0755);
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace velora::helper::helper_test
