// What the server request fuzz targets share: an io_context that aborts on a task fault, and a
// tunnel that records and closes whatever it is handed.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>

#include "common/runtime/runtime.h"
#include "listener/listener_testing.h"

namespace fuzz_servers {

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

}  // namespace fuzz_servers
