// The io_context of the fuzz targets that run the engine's coroutines: a fault escaping a task
// aborts the run, so the fuzzer records it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/runtime/runtime.h"

namespace fuzzing {

struct FuzzIo : boost::asio::io_context {
  FuzzIo() {
    boost::asio::use_service<orvane::runtime::FaultService>(*this).Set(
        [](std::string_view task, std::string_view what, std::string_view) {
          std::fprintf(stderr, "fault in %.*s: %.*s\n", int(task.size()), task.data(),
                       int(what.size()), what.data());
          std::abort();
        });
  }
};

}  // namespace fuzzing
