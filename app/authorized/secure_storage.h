// Where the account session lives between runs: text values per key for the current user. The
// real store is the system keychain (the Secret Service on Linux); tests use the memory store.
#pragma once

#include <QString>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core/desktop/async.h"

namespace velora::authorized {

class SecureStorage {
 public:
  virtual ~SecureStorage() = default;
  // none when the key holds nothing; fails when the store cannot be read.
  virtual QCoro::Task<std::optional<std::string>> read(std::string key) = 0;
  virtual QCoro::Task<void> write(std::string key, std::string value) = 0;
  virtual QCoro::Task<void> remove(std::string key) = 0;
};

// The system keychain through qtkeychain, all keys under one service name.
class KeychainStorage final : public SecureStorage {
 public:
  explicit KeychainStorage(QString service = QStringLiteral("Velora")) : service_(service) {}
  QCoro::Task<std::optional<std::string>> read(std::string key) override;
  QCoro::Task<void> write(std::string key, std::string value) override;
  QCoro::Task<void> remove(std::string key) override;

 private:
  QString service_;
};

// A store in memory; a test may make it fail or hold its answers.
class MemorySecureStorage final : public SecureStorage {
 public:
  QCoro::Task<std::optional<std::string>> read(std::string key) override;
  QCoro::Task<void> write(std::string key, std::string value) override;
  QCoro::Task<void> remove(std::string key) override;

  std::map<std::string, std::string> values;
  bool failReads = false;
  std::vector<std::string> writes;  // keys in the order written or removed ("-key")
};

}  // namespace velora::authorized
