// Downloaded files kept in a cache folder for a while: a reader first gets the copy it already
// has, and a fresh download when there was none or the copy has outlived its validity.
#pragma once

#include <qcoro/qcoroasyncgenerator.h>

#include <QString>
#include <chrono>
#include <functional>
#include <string>

#include "app/common/utils.h"

namespace velora::app {

class Request;

class FileCache {
 public:
  struct Options {
    std::string folder;
    std::chrono::seconds validity = std::chrono::hours(24 * 7);
    // The wall time (validity outlives the run); default: the system's.
    std::function<common::WallTime()> now;
  };
  FileCache(Options options, Request& request);

  // The path of the url's cached file: first the copy in the cache when one exists; then, when
  // there was none or its validity has ended, the downloaded file, after which onFirstDownload
  // is called when there had been no copy. A failed cache read or download ends only its own
  // step (logged); the stream ends after the last step.
  QCoro::AsyncGenerator<std::string> getFileStreamV2(QString url,
                                                     std::function<void()> onFirstDownload);

 private:
  Options options_;
  Request& request_;
};

}  // namespace velora::app
