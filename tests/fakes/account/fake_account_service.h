// A fake of the provider's account service over local HTTPS. It keeps a few accounts, sessions,
// orders and a support thread, answers the client's endpoints, records every request, and lets
// a test replace any route, hold its answer until released, or close the connection after
// reading a request without answering it.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <boost/json.hpp>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velora::fakes {

namespace json = boost::json;

// A certificate authority and a server certificate for 127.0.0.1, made with openssl in dir.
struct TestTls {
  QSslCertificate ca;
  QSslCertificate cert;
  QSslKey key;
  // Fails (std::runtime_error) when openssl is missing or refuses.
  static TestTls make(const QString& dir);
};

class FakeAccountService : public QObject {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    json::object object() const;
    std::string header(const std::string& lowerName) const;
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    bool hold = false;  // kept unanswered until release()
    bool drop = false;  // the connection is closed once the request was read, with no answer
  };
  using Handler = std::function<Reply(const Request&)>;

  struct Account {
    std::string password;
    std::string expiresAt = "2099-01-01T00:00:00Z";
    bool pending = false;
  };

  explicit FakeAccountService(const TestTls& tls);
  ~FakeAccountService() override;
  // Listens on 127.0.0.1 with a port the system picks.
  bool start();
  QString baseUrl() const;

  // Replaces the answer of one route (method and path below the base, without the query).
  void route(const std::string& method, const std::string& path, Handler handler);
  void clearRoute(const std::string& method, const std::string& path);
  static Reply jsonReply(int status, const json::value& body);

  // Answers every held request with its reply (or with the given one).
  void releaseHeld(std::optional<Reply> replacement = std::nullopt);
  size_t held() const { return held_.size(); }

  size_t count(const std::string& path) const;
  std::vector<Request> requests;

  std::map<std::string, Account> accounts;      // by user name
  std::map<std::string, std::string> sessions;  // token -> user name
  std::string profileText = "mixed-port: 7890\nproxies: []\n";
  std::set<std::string> paidOrders;
  std::vector<std::pair<std::string, std::string>> thread;  // sender, body
  std::map<std::string, std::string> supportTokens;         // token -> contact
  // The provider's announcement ({title, body, endsAt}), sent with every heartbeat and
  // registration answer while set.
  std::optional<json::value> announcement;
  int nextToken = 1;

 private:
  struct Connection {
    QPointer<QSslSocket> socket;
    QByteArray buffer;
  };
  void accept();
  void onData(QSslSocket* socket);
  Reply handle(const Request& r);
  Reply builtIn(const Request& r);
  static void write(QSslSocket* socket, const Reply& reply);

  QSslServer server_;
  std::map<QSslSocket*, QByteArray> buffers_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<std::pair<QPointer<QSslSocket>, Reply>> held_;
};

}  // namespace velora::fakes
