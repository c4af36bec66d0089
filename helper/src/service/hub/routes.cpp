#include "helper/src/service/hub/routes.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/url/parse.hpp>

#include "common/jsonw/jsonw.h"
#include "helper/src/service/hub/validate.h"

namespace velora::helper {

namespace {

Response Make(http::status status, std::string content_type, std::string body) {
  Response res{status, 11};
  res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Replaces what is not UTF-8 with U+FFFD.
std::string ToUtf8Lossy(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    if (i + len <= s.size() && IsValidUtf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool IsJsonContentType(std::string_view v) {
  auto semi = v.find(';');
  std::string_view essence = v.substr(0, semi);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) {
    essence.remove_suffix(1);
  }
  return boost::beast::iequals(essence, "application/json");
}

Response Ping(const Request& req, HelperApi& api, const std::string& digest, uint32_t caller) {
  try {
    const auto& expected = api.slot->options().expected_sha256;
    if (digest.size() != 64 || digest != expected) {
      api.ring->push_log_line("Helper ping rejected a Core SHA256 mismatch", caller);
      auto res =
          write_error_reply(http::status::conflict, "coreSha256Mismatch", "Core SHA256 mismatch");
      add_protocol_header(res);
      return res;
    }
    auto path = api.slot->resolve_core_path();
    Result<std::filesystem::path> exe =
        path ? current_executable() : Result<std::filesystem::path>();
    if (path) {
      int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        exe = orvane::Fail(make_os_error(errno));
      } else {
        ::close(fd);
        exe = current_executable();
      }
    } else {
      exe = orvane::Fail(path.error());
    }
    if (!exe) {
      api.ring->push_log_line("Helper ping failed: " + exe.error().Text(), caller);
      return ping_reply(http::status::conflict, exe.error().Text());
    }
    return ping_reply(http::status::ok, ToUtf8Lossy(exe->string()));
  } catch (const std::exception& e) {
    return ping_reply(http::status::conflict, std::string("Helper ping task failed: ") + e.what());
  }
}

Response start(HelperApi& api, const std::string& address, const std::string& session_id,
               uint32_t caller) {
  if (!is_core_address(address)) {
    return write_error_reply(http::status::bad_request, "invalidRequest", "invalid Core address");
  }
  if (!is_session_id(session_id)) {
    return write_error_reply(http::status::bad_request, "invalidRequest",
                             "invalid Core session ID");
  }
  try {
    auto r = api.slot->handle_start(address, session_id, caller);
    if (r) return write_start_reply(r->session_id, r->pid);
    const auto& e = r.error().error;
    switch (r.error().kind) {
      case StartFailure::kCoreStopFailed:
        return write_error_reply(http::status::internal_server_error, "coreStopFailed", e.Text());
      case StartFailure::kVerificationFailed:
        return write_error_reply(http::status::conflict, "coreVerificationFailed", e.Text());
      case StartFailure::kLaunchFailed:
        return write_error_reply(http::status::internal_server_error, "processLaunchFailed",
                                 e.Text(), os_error_number(e));
      case StartFailure::kConfinementFailed:
        return write_error_reply(http::status::internal_server_error, "internalError",
                                 "Core confinement failed: " + e.Text());
      case StartFailure::kForeignCore:
      case StartFailure::kForeignPipe:
        return write_error_reply(http::status::forbidden, "forbidden", e.Text());
      case StartFailure::kPipeNotServed:
        return write_error_reply(http::status::bad_request, "invalidRequest", e.Text());
      case StartFailure::kPipeCheckFailed:
        return write_error_reply(http::status::internal_server_error, "internalError",
                                 "Core pipe check failed: " + e.Text());
    }
    return write_error_reply(http::status::internal_server_error, "internalError",
                             "Core start task failed: unknown outcome");
  } catch (const std::exception& e) {
    return write_error_reply(http::status::internal_server_error, "internalError",
                             std::string("Core start task failed: ") + e.what());
  }
}

Response Stop(HelperApi& api, const std::string& session_id, uint32_t caller) {
  if (!is_session_id(session_id)) {
    return write_error_reply(http::status::bad_request, "invalidRequest",
                             "invalid Core session ID");
  }
  try {
    auto r = api.slot->handle_stop(session_id, caller);
    if (!r) {
      return write_error_reply(http::status::internal_server_error, "coreStopFailed",
                               r.error().Text());
    }
    switch (*r) {
      case StopOutcome::kNotRunning:
        return write_stop_reply(http::status::ok, session_id, false, "notRunning");
      case StopOutcome::kSessionMismatch:
        return write_stop_reply(http::status::conflict, session_id, false, "sessionMismatch");
      case StopOutcome::kStopped:
        return write_stop_reply(http::status::ok, session_id, true);
      case StopOutcome::kForeignCore:
        return write_error_reply(http::status::forbidden, "forbidden",
                                 "Helper Core belongs to another user");
    }
    return write_stop_reply(http::status::ok, session_id, true);
  } catch (const std::exception& e) {
    return write_error_reply(http::status::internal_server_error, "internalError",
                             std::string("Core stop task failed: ") + e.what());
  }
}

Response MethodNotAllowed() {
  return write_error_reply(http::status::method_not_allowed, "invalidRequest",
                           "Helper endpoint does not accept this method");
}

Response InvalidBody() {
  return write_error_reply(http::status::bad_request, "invalidRequest",
                           "invalid JSON request body");
}

Response Unhandled() {
  return write_error_reply(http::status::internal_server_error, "internalError",
                           "unhandled Helper request rejection");
}

}  // namespace

Response write_error_reply(http::status status, std::string_view code, std::string_view message,
                           std::optional<int32_t> os_error) {
  orvane::jsonw::Writer w;
  w.BeginObject().Key("code").String(code).Key("message").String(message);
  if (os_error) w.Key("details").BeginObject().Key("osError").Int(*os_error).EndObject();
  w.EndObject();
  return Make(status, "application/json", w.Take());
}

Response write_start_reply(std::string_view session_id, uint32_t pid) {
  orvane::jsonw::Writer w;
  w.BeginObject().Key("sessionId").String(session_id).Key("pid").Uint(pid).EndObject();
  return Make(http::status::ok, "application/json", w.Take());
}

Response write_stop_reply(http::status status, std::string_view session_id, bool stopped,
                          std::optional<std::string_view> reason) {
  orvane::jsonw::Writer w;
  w.BeginObject().Key("sessionId").String(session_id).Key("stopped").Bool(stopped);
  if (reason) w.Key("reason").String(*reason);
  w.EndObject();
  return Make(status, "application/json", w.Take());
}

Response ping_reply(http::status status, std::string body) {
  auto res = Make(status, "text/plain; charset=utf-8", std::move(body));
  add_protocol_header(res);
  return res;
}

void add_protocol_header(Response& res) { res.set(kProtocolHeader, kProtocolVersion); }

Response foreign_caller_reply() {
  return write_error_reply(http::status::forbidden, "forbidden", "Helper caller not allowed");
}

Response helper_routes(const Request& req, HelperApi& api, uint32_t caller) {
  try {
    // A browser page can reach loopback too; a foreign Host header marks such a request.
    if (req[http::field::host] != api.expected_host) {
      return write_error_reply(http::status::forbidden, "forbidden",
                               "Helper request host not allowed");
    }
    auto target = boost::urls::parse_origin_form(req.target());
    if (!target) {
      return write_error_reply(http::status::not_found, "notFound", "Helper endpoint not found");
    }
    std::string_view path = target->encoded_path();
    const auto method = req.method();

    if (path == "/ping") {
      if (method != http::verb::get) return MethodNotAllowed();
      std::optional<std::string_view> query;
      if (target->has_query()) query = std::string_view(target->encoded_query());
      auto digest = parse_ping_query(query);
      if (!digest) {
        auto res =
            write_error_reply(http::status::bad_request, "invalidRequest", "invalid ping query");
        add_protocol_header(res);
        return res;
      }
      return Ping(req, api, *digest, caller);
    }
    if (path == "/start" || path == "/stop") {
      if (method != http::verb::post) return MethodNotAllowed();
      if (!IsJsonContentType(req[http::field::content_type])) return Unhandled();
      if (path == "/start") {
        auto body = parse_strict_object(req.body(), {"address", "sessionId"});
        if (!body) return InvalidBody();
        return start(api, (*body)["address"], (*body)["sessionId"], caller);
      }
      auto body = parse_strict_object(req.body(), {"sessionId"});
      if (!body) return InvalidBody();
      return Stop(api, (*body)["sessionId"], caller);
    }
    if (path == "/logs") {
      if (method != http::verb::get) return MethodNotAllowed();
      auto res = Make(http::status::ok, "text/plain; charset=utf-8", api.ring->joined(caller));
      res.set(http::field::cache_control, "no-store");
      return res;
    }
    return write_error_reply(http::status::not_found, "notFound", "Helper endpoint not found");
  } catch (const std::exception&) {
    return Unhandled();
  }
}

}  // namespace velora::helper
