// The real TLS site the camouflage tests put behind our listeners (nginx with the test leaf),
// and the upload server whose answer is the SHA-256 of what it got.
#pragma once

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/e2e/peers.h"

namespace velora::e2e {

// Answers a POST with the SHA-256 of its body in hex; GET serves files like http.server.
inline constexpr const char* kUploadServer = R"PY(
import hashlib, http.server, sys, os
os.chdir(sys.argv[2])
class H(http.server.SimpleHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers.get('Content-Length', '0'))
        h = hashlib.sha256()
        while n > 0:
            b = self.rfile.read(min(n, 65536))
            if not b: break
            h.update(b); n -= len(b)
        out = h.hexdigest().encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)PY";

// The payloads of a transfer test and the web server behind the proxy: a page of about down
// bytes served as web/page.txt, an upload of about up bytes in home/up.bin (none for 0), and
// kUploadServer serving web on web_port.
struct TransferWeb {
  std::string body, up;
  int web_port = 0;
  Child http;
};

inline TransferWeb StartTransferWeb(const TempDir& web, const TempDir& home, size_t down,
                                    size_t up) {
  TransferWeb t;
  while (t.body.size() < down) t.body += "row " + std::to_string(t.body.size()) + " of the page\n";
  WriteFile(web / "page.txt", t.body);
  if (up > 0) {
    while (t.up.size() < up) t.up += "up " + std::to_string(t.up.size() * 7) + "\n";
    WriteFile(home / "up.bin", t.up);
  }
  t.http = StartPeer(
      [&](int p) { return Child({"python3", "-c", kUploadServer, std::to_string(p), web.path.string()}); },
      &t.web_port);
  return t;
}

// home/up.bin posted through an HTTP proxy port to the upload server of xfer: its answer (the
// digest of what arrived), the bytes curl sent and the seconds it took, and curl's whole output.
struct TimedUpload {
  std::string digest, out;
  double sent = 0, took = 0;
};
inline TimedUpload UploadThroughProxy(int proxy_port, const TransferWeb& xfer, const TempDir& home) {
  TimedUpload u;
  // No "Expect: 100-continue": the upload server never answers it, and curl would wait a second.
  u.out = ShellOutput("curl -s -m 120 -H 'Expect:' -x http://127.0.0.1:" + std::to_string(proxy_port) +
                      " http://127.0.0.1:" + std::to_string(xfer.web_port) + "/up --data-binary @" +
                      (home / "up.bin") + " -w '\\n%{size_upload} %{time_total}'");
  std::istringstream in(u.out);
  in >> u.digest >> u.sent >> u.took;
  return u;
}

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::string Sha256Hex(const std::string& s) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

// nginx serving dir/www over TLS (protocols as nginx names them; HTTP/2 too when http2) with
// the test leaf (localhost), logging requests with their User-Agent to dir/access.log; extra:
// more directives of the server block (ciphers, curves).
inline Child StartTlsNginx(const TempDir& d, int* port,
                           const std::string& protocols = "TLSv1.2 TLSv1.3", bool http2 = false,
                           const std::string& extra = "") {
  return StartPeer(
      [&](int p) {
        std::ofstream(d / "nginx.conf")
            << "daemon off; master_process off; worker_processes 1; pid " << (d / "nginx.pid") << ";\n"
            << "error_log " << (d / "nginx.err") << ";\n"
            << "events { worker_connections 64; }\n"
            << "http {\n log_format ua '$request \"$http_user_agent\"';\n access_log " << (d / "access.log")
            << " ua;\n client_body_temp_path " << (d / "body") << ";\n"
            << " proxy_temp_path " << (d / "px") << "; fastcgi_temp_path " << (d / "fc") << ";\n"
            << " uwsgi_temp_path " << (d / "uw") << "; scgi_temp_path " << (d / "sc") << ";\n"
            << " server {\n  listen 127.0.0.1:" << p << (http2 ? " ssl http2;\n" : " ssl;\n")
            << "  ssl_certificate " << (d / "leaf.chain.pem") << ";\n"
            << "  ssl_certificate_key " << (d / "leaf.key") << ";\n"
            << "  ssl_protocols " << protocols << ";\n"
            << extra
            << "  root " << d.path.string() << "/www;\n }\n}\n";
        return Child({"nginx", "-c", d / "nginx.conf", "-p", d.path.string()}, d / "nginx.out");
      },
      port);
}

}  // namespace velora::e2e
