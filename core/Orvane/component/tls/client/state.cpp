#include "component/tls/client/state.h"

#include "component/tls/client/client.h"
#include "component/tls/client/server_conn.h"

namespace orvane::component::tls {

ConnectionState GetTLSConnectionState(const net::ConnPtr& c) {
  if (auto* own = dynamic_cast<const Conn*>(c.get())) return own->State();
  if (auto* shaped = dynamic_cast<const client::Conn*>(c.get())) {
    const client::State& s = shaped->ConnectionState();
    ConnectionState out;
    out.version = s.version;
    out.handshake_complete = s.handshake_complete;
    out.did_resume = s.resumed;
    out.cipher_suite = s.cipher_suite;
    out.negotiated_protocol = s.negotiated_protocol;
    out.server_name = s.server_name;
    out.peer_certificates = s.peer_certificates;
    out.ech_accepted = s.ech_accepted;
    return out;
  }
  if (auto* server = dynamic_cast<const client::ServerConn*>(c.get())) {
    const auto& hs = server->Handshaker();
    ConnectionState out;
    out.version = server->HandshakeComplete() ? 0x0304 : 0;
    out.handshake_complete = server->HandshakeComplete();
    out.did_resume = hs.Resumed();
    out.cipher_suite = server->CipherSuite();
    out.negotiated_protocol = hs.NegotiatedProtocol();
    out.server_name = hs.ServerName();
    out.peer_certificates = hs.PeerCertificates();
    out.ech_accepted = hs.ECHAccepted();
    return out;
  }
  return {};
}

}  // namespace orvane::component::tls
