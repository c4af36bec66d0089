// The client of the provider's account service: JSON over HTTPS below "/client/", under the
// application's proxy policy. The service's certificate is always verified, whatever the user's
// certificate setting says: a session token must never reach an unverified peer.
#pragma once

#include <QList>
#include <QNetworkAccessManager>
#include <QSslCertificate>
#include <QString>
#include <boost/json.hpp>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/config/http_policy.h"
#include "app/corelink/desktop/async.h"

namespace velora::authorized {

namespace json = boost::json;
using app::Clock;
using app::Duration;

// No usable answer: no connection, a time-out, a TLS failure, or a status of 500 or more (then
// with the reply's JSON object when it had one). answerLost: a request that changes something
// reached the service, but the connection ended before its answer came, so it may have been
// carried out.
class AuthHttpError : public std::runtime_error {
 public:
  AuthHttpError(const std::string& what, std::optional<int> status = std::nullopt,
                std::optional<json::object> body = std::nullopt, bool answerLost = false)
      : std::runtime_error(what), status_(status), body_(std::move(body)),
        answerLost_(answerLost) {}
  const std::optional<int>& status() const { return status_; }
  const std::optional<json::object>& body() const { return body_; }
  bool answerLost() const { return answerLost_; }

 private:
  std::optional<int> status_;
  std::optional<json::object> body_;
  bool answerLost_ = false;
};

// A reply that is not a JSON object: "Invalid server response".
class AuthFormatError : public std::runtime_error {
 public:
  AuthFormatError() : std::runtime_error("Invalid server response") {}
};

class AuthorizedClient {
 public:
  static constexpr Duration kConnectLimit = std::chrono::seconds(12);
  static constexpr Duration kReceiveLimit = std::chrono::seconds(20);

  struct Options {
    QString baseUrl;  // the build's AUTH_API_BASE_URL; anything but https:// is refused
    std::function<manager::HttpPolicyState()> policy;  // none: direct
    // Certificates trusted for this client beside the system's (tests trust their own CA).
    QList<QSslCertificate> extraCaCertificates;
    Clock* clock = nullptr;
  };
  explicit AuthorizedClient(Options options);
  ~AuthorizedClient();

  struct Call {
    std::string path;
    std::string method = "GET";
    std::optional<json::object> body;
    std::optional<std::string> sessionToken;
    std::optional<std::string> deviceId;
    std::optional<std::string> supportToken;
  };
  // The reply's JSON object for any status below 500. Fails with StateError (not configured),
  // AuthHttpError or AuthFormatError. A request other than GET is sent at most once: when its
  // connection ends before the answer, it is not sent again but fails as a lost answer.
  QCoro::Task<json::object> requestJson(Call call);
  // requestJson's reading of a reply's status and body, with the call's path for the message.
  // Exposed for the fuzz target.
  static json::object replyObject(int status, std::string_view body, const std::string& path);
  // The account's profile text; StateError "PROFILE_UNAVAILABLE" unless status 200 with a body.
  QCoro::Task<std::string> profile(std::string deviceId, std::string sessionToken);

  // The base address configured into the build.
  static QString buildBaseUrl();

 private:
  struct Raw {
    int status = 0;
    QByteArray body;
  };
  // One request on its way: its reply, its limit and the completion its sender waits on.
  struct Pending;
  void ensureConfigured() const;
  QCoro::Task<Raw> send(Call call);

  Options options_;
  Clock& clock_;
  std::unique_ptr<QNetworkAccessManager> nam_;
  // Requests may outlive the client (the program's end, a sign-out with one in flight): false
  // once it is gone, so a late reply never reaches this object or its clock.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::list<std::shared_ptr<Pending>> pending_;
};

}  // namespace velora::authorized
