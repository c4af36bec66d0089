#include "component/tls/client/hook.h"

namespace orvane::component::tls::client {

std::shared_ptr<ShapeHook> HookForFingerprint(Fingerprints& table, const std::string& word) {
  auto id = table.GetFingerprint(word);
  if (!id) return nullptr;
  auto shape = ShapeOf(*id);
  if (!shape) return nullptr;
  return std::make_shared<ShapeHook>(std::move(shape));
}

std::shared_ptr<Conn> ClientFor(net::ConnPtr next, std::shared_ptr<const ca::ClientConfig> cfg) {
  auto* hook = dynamic_cast<ShapeHook*>(cfg->hello.get());
  if (!hook) return nullptr;
  auto c = std::make_shared<Config>();
  c->shape = hook->shape();
  c->edit_hello = hook->edit();
  c->sessions = hook->sessions();
  c->tls = std::move(cfg);
  return Conn::New(std::move(next), std::move(c));
}

}  // namespace orvane::component::tls::client
