#include "app/config/desktop/file_cache.h"

#include <filesystem>
#include <optional>

#include "app/common/common.h"
#include "app/common/files.h"
#include "app/config/builder.h"
#include "app/config/desktop/error_texts.h"
#include "app/config/desktop/request.h"
#include "app/config/paths.h"

namespace velora::app {

namespace {

int64_t millis(common::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The copy's validity end, kept beside it as decimal milliseconds since the epoch; none when the
// copy or its record is missing or unreadable.
std::optional<int64_t> validTill(const std::string& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  auto text = common::readFile(file + ".valid");
  if (!text) return std::nullopt;
  try {
    size_t used = 0;
    const int64_t v = std::stoll(*text, &used);
    if (used != text->size()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

FileCache::FileCache(Options options, Request& request)
    : options_(std::move(options)), request_(request) {
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

QCoro::AsyncGenerator<std::string> FileCache::getFileStreamV2(
    QString url, std::function<void()> onFirstDownload) {
  std::string file =
      (std::filesystem::path(options_.folder) / manager::toMd5(url.toStdString())).string();
  const std::optional<int64_t> till = validTill(file);
  if (till) co_yield file;
  if (till && *till >= millis(options_.now())) co_return;

  std::optional<FileResponse> got;
  try {
    auto response = co_await request_.getFileResponseForUrl(url);
    got = std::move(response);
  } catch (...) {
    common::log("file cache download of " + manager::redactUri(url.toStdString()) +
                    " failed: " + compactError(std::current_exception()),
                common::LogLevel::warning);
  }
  if (!got) co_return;
  // The file first, then its validity: a crash between the two leaves a copy without a record,
  // which reads as no copy and is fetched again.
  const std::string bytes(got->body.constData(), static_cast<size_t>(got->body.size()));
  const int64_t end = millis(options_.now() + options_.validity);
  auto stored = common::writeFileAtomic(file, bytes, 0644);
  if (stored) stored = common::writeFileAtomic(file + ".valid", std::to_string(end), 0644);
  if (!stored) {
    common::log("file cache write failed: " + stored.error().Text(), common::LogLevel::warning);
    co_return;
  }
  co_yield file;
  if (!till && onFirstDownload) onFirstDownload();
}

}  // namespace velora::app
