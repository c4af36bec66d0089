// Statistics methods: traffic, connections and memory.
#include "core/host/host.h"

namespace velora::core {

void RegisterStatsMethods(HostState& st, MethodTable& t) {
  auto traffic = [&st](bool total) {
    return [&st, total](const MethodCall& c, const Response& r) -> Task<void> {
      auto proxied = DecodeArguments<bool>(c, r, DecodeBool);
      if (!proxied) co_return;
      AnswerValue(r, co_await st.engine.Traffic(*proxied, total));
    };
  };
  t["getTraffic"] = {traffic(false)};
  t["getTotalTraffic"] = {traffic(true)};
  t["resetTraffic"] = {[&st](const MethodCall&, const Response& r) -> Task<void> {
    AnswerDone(r, co_await st.engine.ResetTraffic());
  }};
  t["getConnections"] = {[&st](const MethodCall&, const Response& r) -> Task<void> {
    AnswerValue(r, co_await st.engine.Connections());
  }};
  t["closeConnections"] = {[&st](const MethodCall&, const Response& r) -> Task<void> {
    AnswerDone(r, co_await st.engine.CloseConnections());
  }};
  t["resetConnections"] = {[&st](const MethodCall&, const Response& r) -> Task<void> {
    AnswerDone(r, co_await st.engine.ResetConnections());
  }};
  t["closeConnection"] = {[&st](const MethodCall& c, const Response& r) -> Task<void> {
    auto id = DecodeArguments<std::string>(c, r, DecodeString);
    if (!id) co_return;
    auto closed = co_await st.engine.CloseConnection(*id);
    AnswerValue(r, closed ? Result<json::value>(json::value(*closed))
                          : Result<json::value>(orvane::Fail(closed.error())));
  }};
  t["getMemory"] = {[&st](const MethodCall&, const Response& r) -> Task<void> {
                      auto bytes = co_await st.engine.Memory();
                      AnswerValue(r, bytes ? Result<json::value>(json::value(*bytes))
                                           : Result<json::value>(orvane::Fail(bytes.error())));
                    },
                    true};
}

}  // namespace velora::core
