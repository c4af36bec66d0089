#include "listener/inbound/server_options.h"

#include "log/log.h"

namespace orvane::listener::inbound {

Result<std::shared_ptr<ServerInbound>> ServerInbound::New(BaseOption& base,
                                                          constant::InboundConfigPtr config,
                                                          std::string title, Open open,
                                                          std::string role) {
  auto parsed = Parse(base);
  if (!parsed) return Fail(parsed.error());
  std::shared_ptr<ServerInbound> l(
      new ServerInbound(&base, std::move(config), parsed->first, std::move(parsed->second)));
  l->title_ = std::move(title);
  l->role_ = std::move(role);
  l->open_ = std::move(open);
  return l;
}

Status ServerInbound::Listen(constant::TunnelPtr tunnel) {
  if (refused_) return Fail(refused_);
  if (auto st = CheckAttached(); !st) return st;
  const auto lc = Options().ListenConfig(env_.settings, env_.clock);
  auto l = open_(env_, lc, tunnel, Options().Additions());
  if (!l) return Fail(l.error());
  l_ = *l;
  log::Infoln(title_ + "[%s] " + role_ + " listening at: %s", Name(), Address());
  return Ok();
}

std::string ServerInbound::Address() const {
  if (!l_) return {};
  std::vector<std::string> parts;
  for (const auto& a : l_->AddrList()) parts.push_back(a ? a->String() : std::string());
  return JoinComma(parts);
}

Status ServerInbound::Close() {
  if (!l_) return Ok();
  auto l = std::exchange(l_, nullptr);
  return l->Close();
}

std::string ServerOptionText(const BaseOption& base, const std::string& server) {
  jsonw::Writer w;
  w.BeginObject();
  base.WriteJSON(w);
  w.Key("Server").Raw(server);
  w.EndObject();
  return w.Take();
}

}  // namespace orvane::listener::inbound
