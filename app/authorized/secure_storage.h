// Where the account session lives between runs: text values per key for the current user. The
// real store is the system keychain (the Secret Service on Linux); tests use the memory store.
#pragma once

#include <QString>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/corelink/desktop/async.h"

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
  bool failWrites = false;
  std::vector<std::string> writes;  // keys in the order written or removed ("-key")
};

// The system keychain while it answers, else memory for the rest of the run: a desktop without a
// reachable keychain (no Secret Service on the session bus, a locked or refused collection) can
// still sign in, but the session is not remembered after the program ends. Every value read or
// written is also kept in memory, so the switch loses nothing of this run. The first failure is
// logged with its cause and reported once through onUnavailable.
class FallbackSecureStorage final : public SecureStorage {
 public:
  FallbackSecureStorage(SecureStorage& primary, std::function<void(const std::string&)> onUnavailable)
      : primary_(primary), onUnavailable_(std::move(onUnavailable)) {}
  QCoro::Task<std::optional<std::string>> read(std::string key) override;
  QCoro::Task<void> write(std::string key, std::string value) override;
  QCoro::Task<void> remove(std::string key) override;
  // Whether the keychain failed and the session lives in memory only.
  bool memoryOnly() const { return memoryOnly_; }

 private:
  void fallBack(const std::exception_ptr& failure);

  SecureStorage& primary_;
  std::function<void(const std::string&)> onUnavailable_;
  MemorySecureStorage memory_;
  bool memoryOnly_ = false;
};

// The key that seals the WebDAV password in the stored settings lives in the keychain under
// kDavPasswordKeyName; the first start makes it. It is handed to the settings' writer
// (models::setDavPasswordKey) before the stored settings are read. Without a keychain (or within
// limit) no key is installed, and a save that holds a password then fails rather than write it
// readable or drop it. Whether a key was installed.
inline constexpr const char* kDavPasswordKeyName = "settings.davPasswordKey";
QCoro::Task<bool> installDavPasswordKey(SecureStorage& keychain, app::Clock& clock,
                                        app::Duration limit);

}  // namespace velora::authorized
