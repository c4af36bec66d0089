// The standard geo-data loader: decodes the whole list file and returns the wanted entry.
#pragma once

#include "component/geodata/router/loader.h"

namespace orvane::component::geodata::standard {

// Reads the files of home_dir.
router::LoaderImplementationPtr NewStandardLoader(std::string home_dir);

}  // namespace orvane::component::geodata::standard
