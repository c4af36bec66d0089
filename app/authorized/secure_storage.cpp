/*
 * Stores text values in the system keychain, in a map in memory, or in both with a one-way switch
 * to memory, and obtains the key that seals the WebDAV password. Each keychain call builds a
 * qtkeychain job, runs it through runJob and turns the error code into a result or an exception.
 * FallbackSecureStorage relies on those exceptions: the first one from its primary store sets
 * memoryOnly_, which nothing here clears again. installDavPasswordKey builds on the same interface
 * and reports a timeout or a failed key task as false, with a log line.
 */
#include "app/authorized/secure_storage.h"

#include <openssl/rand.h>
#include <qt6keychain/keychain.h>

#include <array>
#include <cstring>

#include <stdexcept>

#include "app/common/common.h"
#include "app/models/config.h"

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
  // Connected before start(), so even a job that finishes at once completes the future. Error and
  // text are read while the job still exists; after the co_await below the job must not be
  // touched.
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
  // With no plain-text fallback a missing keychain makes the job fail, and that failure is what
  // moves FallbackSecureStorage to memory.
  job->setInsecureFallback(false);
  job->setKey(QString::fromStdString(key));
  QString text;
  QString value;
  // Qt calls handlers in the order they were connected, so value is filled before runJob's own
  // handler completes the future. Connecting this after runJob would be too late.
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
  // Removing a key that holds nothing counts as done, so callers need not check for it first.
  if (err != QKeychain::NoError && err != QKeychain::EntryNotFound) {
    throw storageError("delete", key, text);
  }
}

QCoro::Task<std::optional<std::string>> MemorySecureStorage::read(std::string key) {
  if (failReads) throw std::runtime_error("secure storage unavailable");
  auto it = values.find(key);
  if (it == values.end()) co_return std::nullopt;
  std::string value = it->second;  // a copy: co_return of the stored one would move it away
  co_return value;
}

QCoro::Task<void> MemorySecureStorage::write(std::string key, std::string value) {
  // Checked before anything changes, so a failing write leaves both the values and the list of
  // writes as they were.
  if (failWrites) throw std::runtime_error("secure storage unavailable");
  writes.push_back(key);
  values[key] = std::move(value);
  co_return;
}

QCoro::Task<void> MemorySecureStorage::remove(std::string key) {
  if (failWrites) throw std::runtime_error("secure storage unavailable");
  writes.push_back("-" + key);
  values.erase(key);
  co_return;
}

// The flag is set before the log line and the callback, so a second operation that was already
// waiting on the keychain and fails later returns at once and reports nothing. Rethrowing is how
// the text is got out of the exception_ptr; a failure that is no std::exception stays "unknown
// failure".
void FallbackSecureStorage::fallBack(const std::exception_ptr& failure) {
  if (memoryOnly_) return;
  memoryOnly_ = true;
  std::string cause = "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    cause = e.what();
  } catch (...) {
  }
  common::log("system keychain unavailable, the session is kept in memory for this run: " + cause,
              common::LogLevel::warning);
  if (onUnavailable_) onUnavailable_(cause);
}

QCoro::Task<std::optional<std::string>> FallbackSecureStorage::read(std::string key) {
  if (!memoryOnly_) {
    // A handler may not contain co_await, so the failure is carried out of the try block and the
    // read from memory happens after it.
    std::exception_ptr failure;
    try {
      auto value = co_await primary_.read(key);
      if (value) {
        memory_.values[key] = *value;
      } else {
        // None from the keychain also clears the copy, so a later switch to memory cannot bring
        // back a value the keychain no longer held.
        memory_.values.erase(key);
      }
      co_return value;
    } catch (...) {
      failure = std::current_exception();
    }
    fallBack(failure);
  }
  auto value = co_await memory_.read(key);
  co_return value;
}

QCoro::Task<void> FallbackSecureStorage::write(std::string key, std::string value) {
  // Memory goes first: when the keychain then fails, the value is already where later reads look,
  // and the caller sees a completed write instead of an exception.
  co_await memory_.write(key, value);
  if (memoryOnly_) co_return;
  std::exception_ptr failure;
  try {
    co_await primary_.write(key, value);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) fallBack(failure);
}

QCoro::Task<void> FallbackSecureStorage::remove(std::string key) {
  co_await memory_.remove(key);
  if (memoryOnly_) co_return;
  std::exception_ptr failure;
  try {
    co_await primary_.remove(key);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) fallBack(failure);
}

namespace {
// Answers the stored key, or makes, stores and answers a new one. A read that throws leaves before
// anything is written, so only a missing or damaged entry is ever replaced.
QCoro::Task<std::array<uint8_t, 32>> readOrMakeDavKey(SecureStorage& keychain) {
  std::array<uint8_t, 32> key{};
  std::optional<std::string> stored = co_await keychain.read(kDavPasswordKeyName);
  if (stored) {
    auto bytes = common::base64Decode(*stored, true);
    // Text that decodes to any length other than 32 bytes is treated as damaged, which also keeps
    // the memcpy within both buffers.
    if (bytes && bytes->size() == key.size()) {
      std::memcpy(key.data(), bytes->data(), key.size());
      co_return key;
    }
    // A damaged key seals nothing it could open again: a new one replaces it.
    common::log("WebDAV password key in the keychain is damaged; a new one is made",
                common::LogLevel::warning);
  }
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("no secure random source");
  }
  // Stored before it is answered: if the write throws, the key never reaches the settings.
  co_await keychain.write(
      kDavPasswordKeyName,
      common::base64Encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                           true));
  co_return key;
}
}  // namespace

QCoro::Task<bool> installDavPasswordKey(SecureStorage& keychain, app::Clock& clock,
                                        app::Duration limit) {
  // The task holds the keychain by reference, so the store must live as long as the task runs.
  auto got = app::spawn(readOrMakeDavKey(keychain));
  std::string failure;
  try {
    const bool inTime = co_await app::waitFor(got, clock, limit);
    if (inTime) {
      models::setDavPasswordKey(got.get());
      co_return true;
    }
    failure = "the keychain did not answer";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  common::log("WebDAV password key unavailable: " + failure, common::LogLevel::warning);
  co_return false;
}

}  // namespace velora::authorized
