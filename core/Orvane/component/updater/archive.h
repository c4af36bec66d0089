// Unpacking downloaded archives without letting an entry write outside its target folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace orvane::component::updater {

enum class CompressionType { kUnknown = 0, kZip = 1, kTarGz = 2 };
// "zip", "tar.gz", "unknown".
std::string_view String(CompressionType t);
// zip: at least 4 bytes starting 50 4B 03 04; tar.gz: at least 4 bytes starting 1F 8B.
CompressionType DetectCompression(std::string_view data);

// target joined with name: leading separators of name dropped, "." and ".." resolved lexically.
std::string JoinEntry(const std::string& folder, std::string_view name);
// Whether target lies inside folder: its path relative to folder is not empty, not absolute and
// does not climb out through "..".
bool InDest(const std::string& target, const std::string& folder);

// What one archive may unpack to: a small download must not fill the disk.
struct ExtractLimits {
  uint64_t max_bytes = 256ull << 20;  // all files' content together
  uint64_t max_entries = 50000;       // entries of every kind, skipped ones included
};

// Extracts a zip or tar.gz archive held in memory into folder. Regular files and folders are
// written (files with the low nine bits of their mode); links and other kinds are skipped. An
// entry outside folder fails with "invalid file path: %s" before anything is written for it; an
// archive past the limits fails with "archive unpacks to more than %d bytes" or "archive holds
// more than %d entries" as soon as it gets there (what was written stays for the caller to
// remove).
Status Extract(std::string_view data, const std::string& folder, const ExtractLimits& limits = {});
Status Unzip(std::string_view data, const std::string& folder, const ExtractLimits& limits = {});
Status Untgz(std::string_view data, const std::string& folder, const ExtractLimits& limits = {});

// The first entry of a zip file, written as dir/<last element of its name> with mode perms.
// Returns the path written.
Result<std::string> UnzipFirstEntry(const std::string& package, const std::string& dir,
                                    std::filesystem::perms perms);
// A gzip file's content, written as dir/<last element of the name in its header> (or the
// package's name without ".gz") with mode perms. Returns the path written.
Result<std::string> GunzipFile(const std::string& package, const std::string& dir,
                               std::filesystem::perms perms);

}  // namespace orvane::component::updater
