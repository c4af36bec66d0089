// Sudoku as a data path: our sudoku outbound to our sudoku server over loopback TCP, 8 MiB per
// iteration uploaded on one stream (per-connection handshake, legacy HTTP header, pure downlink,
// chacha20-poly1305 records), and the same inside the HTTP tunnel in the stream, poll, auto and
// ws modes and through the shared tunnel client, against plain TCP over the same loopback path in the same run. The
// server side runs on a worker thread and consumes the bytes; CPU is the whole process's (both
// ends). The stream tunnel also runs over TLS that nginx (Debian's, a process of its own) ends in
// front of our server, once with HTTP/2 offered and once HTTP/1.1 only, against plain TLS to the
// sink; nginx's CPU is not counted.
#include <stdlib.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/sudoku/sudoku.h"
#include "bench/common/loopback_relay.h"
#include "bench/common/upload_bench.h"
#include "listener/sudoku/server.h"
#include "log/log.h"

namespace {

using namespace velora::bench::upload;

// The self-signed certificate for "localhost" (made once with openssl) that every nginx front of
// the run serves; the process takes it as its only root, since the roots are read once.
const std::filesystem::path& BenchCertDir() {
  static const std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/sudoku-bench-cert-XXXXXX";
    if (!mkdtemp(tmpl)) return std::filesystem::path();
    const std::string d = tmpl;
    const std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                            " -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " + d +
                            "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1";
    if (std::system(gen.c_str()) != 0) return std::filesystem::path();
    setenv("SSL_CERT_FILE", (d + "/cert.pem").c_str(), 1);
    return std::filesystem::path(d);
  }();
  return dir;
}

// nginx ending TLS with the bench certificate on a port of its own and passing the requests to
// our server as HTTP/1.1, with or without HTTP/2 offered.
class NginxFront {
 public:
  NginxFront(uint16_t upstream, bool h2) {
    char tmpl[] = "/tmp/sudoku-bench-XXXXXX";
    if (BenchCertDir().empty() || !mkdtemp(tmpl)) return;
    dir_ = tmpl;
    const std::string d = dir_.string();
    const std::string c = BenchCertDir().string();
    port_ = benchrelay::FreePort();
    std::ofstream(dir_ / "nginx.conf")
        << "daemon off; master_process off; worker_processes 1; pid " << d << "/nginx.pid;\n"
        << "error_log " << d << "/error.log;\nevents { worker_connections 256; }\n"
        << "http {\n  access_log off;\n  client_body_temp_path " << d << "/body; proxy_temp_path " << d
        << "/proxy;\n  fastcgi_temp_path " << d << "/fcgi; uwsgi_temp_path " << d << "/uwsgi; scgi_temp_path " << d
        << "/scgi;\n  server { listen 127.0.0.1:" << port_ << " ssl" << (h2 ? " http2" : "") << ";\n"
        << "    ssl_certificate " << c << "/cert.pem; ssl_certificate_key " << c << "/key.pem;\n"
        << "    location / { proxy_pass http://127.0.0.1:" << upstream
        << "; proxy_http_version 1.1; proxy_buffering off; proxy_request_buffering off;"
           " proxy_set_header Host $host; proxy_read_timeout 60s; client_max_body_size 0; }\n  }\n}\n";
    nginx_.emplace(std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"});
    if (!nginx_->ok() || !benchrelay::WaitTcp(port_)) port_ = 0;
  }
  ~NginxFront() {
    nginx_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // 0 when nginx did not start.
  uint16_t port() const { return port_; }

 private:
  std::filesystem::path dir_;
  std::optional<benchrelay::Child> nginx_;
  uint16_t port_ = 0;
};

enum class Front { kNone, kTLS, kTLSH2 };

// mode: the HTTP mask mode of both ends ("" for the legacy header); multiplex: the outbound's
// setting ("" for the default); front: nginx ending TLS between the two.
void RunSudoku(benchmark::State& state, const std::string& mode, const std::string& multiplex = "",
               Front front = Front::kNone) {
  if (getenv("SUDOKU_BENCH_LOG")) log::SetLevel(log::LogLevel::kDebug);
  runtime::WorkerPool workers{1};
  auto tunnel = std::make_shared<SinkTunnel>();
  auto settings = std::make_shared<adapter::inbound::Settings>();
  settings->SetLanAllowedIPs({netip::MustParsePrefix("0.0.0.0/0")});
  listener::Env env{.workers = &workers, .settings = settings, .clock = clock::System()};
  adapter::inbound::ListenConfig lc(env.settings, clock::System());
  listener::sudoku::SudokuServer cfg;
  cfg.listen = "127.0.0.1:0";
  cfg.key = "bench-key";
  cfg.http_mask_mode = mode;
  auto srv = listener::sudoku::Listener::New(env, lc, cfg, tunnel, {});
  if (!srv) return state.SkipWithError(srv.error().Text().c_str());
  auto port = (*srv)->AddrList()[0]->GetAddrPort()->port();
  std::optional<NginxFront> nginx;
  std::string tls;
  if (front != Front::kNone) {
    if (!std::filesystem::exists("/usr/sbin/nginx")) return state.SkipWithError("nginx is not installed");
    nginx.emplace(port, front == Front::kTLSH2);
    if (!nginx->port()) return state.SkipWithError("nginx did not start");
    port = nginx->port();
    tls = R"(,"http-mask-tls":true,"http-mask-host":"localhost")";
  }
  auto o = adapter::outbound::DecodeOption<adapter::outbound::SudokuOption>(
      boost::json::parse(R"({"name":"b","server":"127.0.0.1","key":"bench-key","port":)" +
                         std::to_string(port) + tls +
                         (mode.empty() ? std::string() : R"(,"http-mask-mode":")" + mode + "\"") +
                         (multiplex.empty() ? std::string() : R"(,"multiplex":")" + multiplex + "\"") + "}")
          .as_object(),
      {});
  auto out = adapter::outbound::NewSudoku(std::move(*o), adapter::outbound::testing::TestEnvironment());
  if (!out) return state.SkipWithError(out.error().Text().c_str());
  OutboundUploads(state, *out);
  (void)(*srv)->Close();
}
void BM_Sudoku(benchmark::State& state) { RunSudoku(state, ""); }
BENCHMARK(BM_Sudoku)->UseRealTime()->Unit(benchmark::kMillisecond);
// The same stream inside the HTTP tunnel, with the early handshake in the authorize exchange.
void BM_SudokuTunnelStream(benchmark::State& state) { RunSudoku(state, "stream"); }
BENCHMARK(BM_SudokuTunnelStream)->UseRealTime()->Unit(benchmark::kMillisecond);
// The stream tunnel through the outbound's shared tunnel client (multiplex "auto"): the full
// handshake after the tunnel opens.
void BM_SudokuTunnelStreamShared(benchmark::State& state) { RunSudoku(state, "stream", "auto"); }
BENCHMARK(BM_SudokuTunnelStreamShared)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_SudokuTunnelPoll(benchmark::State& state) { RunSudoku(state, "poll"); }
BENCHMARK(BM_SudokuTunnelPoll)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_SudokuTunnelAuto(benchmark::State& state) { RunSudoku(state, "auto"); }
BENCHMARK(BM_SudokuTunnelAuto)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_SudokuTunnelWS(benchmark::State& state) { RunSudoku(state, "ws"); }
BENCHMARK(BM_SudokuTunnelWS)->UseRealTime()->Unit(benchmark::kMillisecond);

// The stream tunnel over TLS that nginx ends: HTTP/2 (every request a stream of one connection)
// against HTTP/1.1 (nginx offers nothing else), both through the shared tunnel client.
void BM_SudokuTunnelStreamTLSH2(benchmark::State& state) { RunSudoku(state, "stream", "auto", Front::kTLSH2); }
BENCHMARK(BM_SudokuTunnelStreamTLSH2)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_SudokuTunnelStreamTLSH1(benchmark::State& state) { RunSudoku(state, "stream", "auto", Front::kTLS); }
BENCHMARK(BM_SudokuTunnelStreamTLSH1)->UseRealTime()->Unit(benchmark::kMillisecond);
// The same with a tunnel of its own per dial (multiplex "off").
void BM_SudokuTunnelStreamOwnTLSH2(benchmark::State& state) { RunSudoku(state, "stream", "", Front::kTLSH2); }
BENCHMARK(BM_SudokuTunnelStreamOwnTLSH2)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_SudokuTunnelStreamOwnTLSH1(benchmark::State& state) { RunSudoku(state, "stream", "", Front::kTLS); }
BENCHMARK(BM_SudokuTunnelStreamOwnTLSH1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainTCP(benchmark::State& state) { PlainUploads(state, false); }
BENCHMARK(BM_PlainTCP)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_PlainTLS(benchmark::State& state) { PlainUploads(state, true); }
BENCHMARK(BM_PlainTLS)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
