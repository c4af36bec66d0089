// A SOCKS5 UDP round trip through a mixed port, run as a small python3 client: for the proxies'
// end-to-end tests, which check that datagrams of several sizes come back whole.
#pragma once

#include <string>

#include "tests/e2e/peers.h"

namespace velora::e2e {

// A UDP echo on 127.0.0.1 and a SOCKS5 UDP client through the mixed port that sends payloads of
// the given sizes and prints "ok <size>" for every one that came back unchanged.
inline constexpr const char* kSocksUdpEchoScript = R"PY(
import os, socket, struct, sys, threading
mixed, sizes = int(sys.argv[1]), [int(x) for x in sys.argv[2].split(',')]
echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); echo.bind(('127.0.0.1', 0))
def serve():
    while True:
        d, a = echo.recvfrom(65535); echo.sendto(d, a)
threading.Thread(target=serve, daemon=True).start()
t = socket.create_connection(('127.0.0.1', mixed)); t.sendall(b'\x05\x01\x00'); t.recv(2)
t.sendall(b'\x05\x03\x00\x01' + bytes(4) + bytes(2)); r = t.recv(10)
relay = (socket.inet_ntoa(r[4:8]), struct.unpack('>H', r[8:10])[0])
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(1.0)
port = echo.getsockname()[1]
head = b'\x00\x00\x00\x01' + socket.inet_aton('127.0.0.1') + struct.pack('>H', port)
for n in sizes:
    p = os.urandom(n)
    for _ in range(8):
        u.sendto(head + p, relay)
        try:
            d, _ = u.recvfrom(65535)
        except socket.timeout:
            continue
        if d[10:] == p:
            print('ok', n); break
sys.stdout.flush()
)PY";

// Runs the script against the mixed port with the sizes ("64,1100,..."); its output, one
// "ok <size>" line per size that came back unchanged.
inline std::string SocksUdpEchoSizes(int mixed, const std::string& sizes) {
  return ShellOutput("python3 -c \"$(cat <<'EOF'\n" + std::string(kSocksUdpEchoScript) +
                     "EOF\n)\" " + std::to_string(mixed) + " " + sizes);
}

}  // namespace velora::e2e
