// The io_context of the VLESS fuzz targets: a fault escaping a task aborts the run.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/runtime/runtime.h"

namespace vless_fuzz {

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

}  // namespace vless_fuzz
