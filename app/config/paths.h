// Every file and folder path of the application, below its data directory, and the small text
// rules of profile downloads: the file name of a content-disposition header and the form in
// which request addresses may be logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace velora::manager {

struct AppPath {
  std::string homeDir;        // the data directory
  std::string tempDir;        // the platform's temporary folder
  std::string downloadDir;    // empty when the platform has none
  std::string executableDir;  // the folder of the running program

  std::string homeDirPath() const { return homeDir; }
  std::string databasePath() const;
  std::string configFilePath() const;
  std::string sharedPreferencesPath() const;
  std::string lockFilePath() const;
  std::string profilesPath() const;
  std::string getProfilePath(std::string_view id) const;
  std::string getProvidersRootPath() const;
  std::string getProviderDirPath(int64_t profileId, std::string_view kind) const;
  orvane::Status ensureProviderDirs(int64_t profileId) const;
  std::string scriptsDirPath() const;
  std::string getScriptPath(std::string_view id) const;
  // "temp" and a unique text in the temporary folder.
  std::string tempFilePath() const;
  std::string downloadDirPath() const { return downloadDir.empty() ? homeDir : downloadDir; }
  std::string executableDirPath() const { return executableDir; }
  std::string corePath() const;
  std::string helperPath() const;
};

// The time in microseconds since the epoch followed by eight random letters a to z.
std::string uniqueId();

// The file name that a content-disposition value names: the percent-decoded part of
// "filename*" after "''", else "filename"; quoted values are read with their escapes.
std::optional<std::string> getFileNameForDisposition(const std::optional<std::string>& header);

// A request address as it may appear in logs: scheme, host, port and path only. User
// information and the query (subscription tokens ride there) and the fragment are left out;
// a text that is no address is replaced by a placeholder.
std::string redactUri(std::string_view uri);

}  // namespace velora::manager
