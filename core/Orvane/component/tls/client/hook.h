// How TLS settings select a browser hello: a ClientHelloHook that carries a shape (and an optional
// edit of the prepared hello). The library's own client cannot send such a hello, so a dialer that
// finds this hook on its settings makes the engine's own client instead (ClientFor).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "component/ca/ca.h"
#include "component/tls/client/client.h"
#include "component/tls/client/fingerprint.h"

namespace orvane::component::tls::client {

class ShapeHook final : public ca::ClientHelloHook {
 public:
  ShapeHook(ShapePtr shape, std::function<Status(HandshakeState&)> edit = {},
            std::shared_ptr<SessionCache> sessions = nullptr)
      : shape_(std::move(shape)), edit_(std::move(edit)), sessions_(std::move(sessions)) {}
  // The library's client cannot send a shaped hello: refusing keeps it from sending its own.
  Status Apply(SSL*) override {
    return Fail(Error::New("tls: a browser-shaped hello needs the engine's own TLS client"));
  }
  const ShapePtr& shape() const { return shape_; }
  const std::function<Status(HandshakeState&)>& edit() const { return edit_; }
  const std::shared_ptr<SessionCache>& sessions() const { return sessions_; }

 private:
  ShapePtr shape_;
  std::function<Status(HandshakeState&)> edit_;
  std::shared_ptr<SessionCache> sessions_;
};

// The hook of a fingerprint word; null when the word selects no identity (the caller then uses
// the library's client).
std::shared_ptr<ShapeHook> HookForFingerprint(Fingerprints& table, const std::string& word);

// The engine's own client when cfg's hello hook is a ShapeHook; null otherwise.
std::shared_ptr<Conn> ClientFor(net::ConnPtr next, std::shared_ptr<const ca::ClientConfig> cfg);

}  // namespace orvane::component::tls::client
