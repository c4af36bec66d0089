#include "app/authorized/secure_storage.h"

#include <qt6keychain/keychain.h>

#include <stdexcept>

namespace velora::authorized {

namespace {
// Runs a keychain job to its end on the event loop.
QCoro::Task<QKeychain::Error> runJob(QKeychain::Job* job, QString* errorText) {
  // The job deletes itself after finishing, so its outcome is taken inside the signal.
  struct Outcome {
    QKeychain::Error error = QKeychain::OtherError;
    QString text;
  };
  app::Completer<Outcome> done;
  QObject::connect(job, &QKeychain::Job::finished, job, [done](QKeychain::Job* j) mutable {
    done.complete(Outcome{j->error(), j->errorString()});
  });
  job->setAutoDelete(true);
  job->start();
  auto outcome = co_await done.future();
  if (errorText) *errorText = outcome.text;
  co_return outcome.error;
}

std::runtime_error storageError(const char* what, const std::string& key, const QString& text) {
  return std::runtime_error(std::string("secure storage ") + what + " of " + key +
                            " failed: " + text.toStdString());
}
}  // namespace

QCoro::Task<std::optional<std::string>> KeychainStorage::read(std::string key) {
  auto* job = new QKeychain::ReadPasswordJob(service_);
  job->setInsecureFallback(false);
  job->setKey(QString::fromStdString(key));
  QString text;
  QString value;
  QObject::connect(job, &QKeychain::Job::finished, job,
                   [&value, job](QKeychain::Job*) { value = job->textData(); });
  auto err = co_await runJob(job, &text);
  if (err == QKeychain::EntryNotFound) co_return std::nullopt;
  if (err != QKeychain::NoError) throw storageError("read", key, text);
  co_return value.toStdString();
}

QCoro::Task<void> KeychainStorage::write(std::string key, std::string value) {
  auto* job = new QKeychain::WritePasswordJob(service_);
  job->setInsecureFallback(false);
  job->setKey(QString::fromStdString(key));
  job->setTextData(QString::fromStdString(value));
  QString text;
  auto err = co_await runJob(job, &text);
  if (err != QKeychain::NoError) throw storageError("write", key, text);
}

QCoro::Task<void> KeychainStorage::remove(std::string key) {
  auto* job = new QKeychain::DeletePasswordJob(service_);
  job->setInsecureFallback(false);
  job->setKey(QString::fromStdString(key));
  QString text;
  auto err = co_await runJob(job, &text);
  if (err != QKeychain::NoError && err != QKeychain::EntryNotFound) {
    throw storageError("delete", key, text);
  }
}

QCoro::Task<std::optional<std::string>> MemorySecureStorage::read(std::string key) {
  if (failReads) throw std::runtime_error("secure storage unavailable");
  auto it = values.find(key);
  if (it == values.end()) co_return std::nullopt;
  co_return it->second;
}

QCoro::Task<void> MemorySecureStorage::write(std::string key, std::string value) {
  writes.push_back(key);
  values[key] = std::move(value);
  co_return;
}

QCoro::Task<void> MemorySecureStorage::remove(std::string key) {
  writes.push_back("-" + key);
  values.erase(key);
  co_return;
}

}  // namespace velora::authorized
