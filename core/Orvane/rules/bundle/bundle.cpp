/*
 * Opens one entry of a 7z archive with libarchive and hands it out as a File. Open walks the
 * headers from the start until a regular file's name matches, then passes the archive handle to
 * the File; on each failure path it frees the handle itself. A handle has a single read position,
 * so the File reads the entry at which the walk stopped, and two open entries need two handles.
 */
#include "rules/bundle/bundle.h"

#include <archive.h>
#include <archive_entry.h>

#include "constant/path/path.h"

namespace orvane::rules::bundle {

namespace {

// libarchive may have no text for a failure, hence the fallback. The text belongs to the handle,
// so callers build the error before they free it.
Error ArchiveError(struct archive* a, const char* fallback) {
  const char* s = archive_error_string(a);
  return Error::New(s ? s : fallback);
}

// Entry names compare without a leading "./" or "/".
std::string_view Clean(std::string_view s) {
  while (s.starts_with("./")) s.remove_prefix(2);
  while (s.starts_with("/")) s.remove_prefix(1);
  return s;
}

}  // namespace

File::~File() { (void)Close(); }

Result<size_t> File::Read(std::span<uint8_t> buf) {
  // Close leaves archive_ null, so this check keeps a null handle out of libarchive.
  if (closed_) return Fail("read of a closed bundle file");
  auto* a = static_cast<struct archive*>(archive_);
  la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
  if (n < 0) return Fail(ArchiveError(a, "read error"));
  return static_cast<size_t>(n);
}

Status File::Close() {
  if (closed_) return Ok();
  // Set before the work, so the handle is freed once and a repeated Close returns Ok even if this
  // one fails.
  closed_ = true;
  auto* a = static_cast<struct archive*>(archive_);
  std::vector<Error> errs;
  // The entry has no handle of its own: skipping its rest closes it.
  if (archive_read_data_skip(a) != ARCHIVE_OK) errs.push_back(ArchiveError(a, "close entry error"));
  // Runs even when the skip failed, or the handle would leak. Its error has a fixed text because
  // the handle can no longer be asked.
  if (archive_read_free(a) != ARCHIVE_OK) errs.push_back(Error::New("close archive error"));
  archive_ = nullptr;
  if (errs.empty()) return Ok();
  return Fail(Error::Join(std::move(errs)));
}

BundleFile MakeBundleFile(constant::path::RecordPtr paths, const std::string& path_in_bundle) {
  if (path_in_bundle.empty()) return nullptr;
  // The opener keeps its own copies and touches no file until called.
  return [paths = std::move(paths), path_in_bundle]() { return Open(paths, path_in_bundle); };
}

Result<FilePtr> Open(const constant::path::RecordPtr& paths, const std::string& name) {
  std::string path = paths->BundleVBX();
  struct archive* a = archive_read_new();
  archive_read_support_format_7zip(a);
  archive_read_support_filter_all(a);
  if (path.empty() || archive_read_open_filename(a, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    Error cause = path.empty() ? Error::New("open : no such file or directory")
                               : ArchiveError(a, "open error");
    archive_read_free(a);
    return Fail(Errorf("open bundle file error: %w", cause));
  }
  struct archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) {
      archive_read_free(a);
      return Fail(Errorf("open path in bundle file error: %w",
                         Error::New("open " + name + ": file does not exist")));
    }
    // After ARCHIVE_WARN the header is still usable, so the walk goes on.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      Error cause = ArchiveError(a, "read error");
      archive_read_free(a);
      return Fail(Errorf("open path in bundle file error: %w", cause));
    }
    const char* entry_name = archive_entry_pathname(entry);
    // "./rules/a" and "/rules/a" both match "rules/a". A directory of that name is passed over,
    // and the first match wins.
    if (entry_name != nullptr && Clean(entry_name) == Clean(name) &&
        archive_entry_filetype(entry) == AE_IFREG) {
      break;
    }
    archive_read_data_skip(a);
  }
  FilePtr f(new File());
  f->archive_ = a;
  f->info_.name = name;
  f->info_.size = archive_entry_size(entry);
  f->info_.mod_time = std::chrono::system_clock::from_time_t(archive_entry_mtime(entry));
  return f;
}

}  // namespace orvane::rules::bundle
