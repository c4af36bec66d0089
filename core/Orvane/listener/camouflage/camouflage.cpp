#include "listener/camouflage/camouflage.h"

#include "common/runtime/runtime.h"
#include "log/log.h"

namespace orvane::listener::camouflage {

namespace inbound = adapter::inbound;

void Registry::Register(std::string word, Builder b) { builders_[std::move(word)] = std::move(b); }

const Builder* Registry::Find(std::string_view word) const {
  auto it = builders_.find(word);
  return it == builders_.end() ? nullptr : &it->second;
}

Result<Layer> Build(std::string_view word, const Records& records,
                    const constant::TunnelPtr& tunnel, clock::ClockPtr clock) {
  if (word.empty() || word == "certificate") return Layer{};
  const Registry layers = BuiltLayers();
  const Builder* b = layers.Find(word);
  if (!b) return Fail(std::string(word) + " is not supported by this build");
  return (*b)(records, tunnel, std::move(clock));
}

net::Task<net::ConnPtr> Reported(std::string_view format, net::ConnPtr conn,
                                 net::Task<net::ConnPtr> handshake) {
  std::exception_ptr fault;
  net::ConnPtr out;
  try {
    out = co_await std::move(handshake);
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) {
    log::Errorln(format, runtime::DescribeFault(fault), runtime::StackText());
    (void)conn->Close();
    co_return nullptr;
  }
  co_return out;
}

net::Task<net::ConnPtr> Handshake(net::ConnPtr conn, const Layer& layer,
                                  inbound::Additions& additions,
                                  std::chrono::milliseconds timeout) {
  if (layer.Empty()) co_return conn;
  co_return co_await layer.handshake(std::move(conn), additions, timeout);
}

stream::Handler Wrap(stream::Handler next, Layer layer, std::chrono::milliseconds timeout) {
  if (layer.Empty()) return next;
  return [next = std::move(next), layer = std::move(layer), timeout](
             net::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
             const inbound::Additions& additions) -> net::Task<void> {
    inbound::Additions adds = additions;
    auto c = co_await Handshake(std::move(conn), layer, adds, timeout);
    if (!c) co_return;
    co_await next(std::move(c), std::move(tunnel), std::move(store), adds);
  };
}

}  // namespace orvane::listener::camouflage
