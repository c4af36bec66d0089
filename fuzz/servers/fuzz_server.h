// What the server request fuzz targets share: an io_context that aborts on a task fault, and the
// listener tests' recording tunnel, which records and closes whatever it is handed.
#pragma once

#include "fuzz/fuzz_io.h"
#include "listener/listener_testing.h"
