// The standard geo-data loader: decodes the whole list file and returns the wanted entry.
#pragma once

#include "component/geodata/router/loader.h"

namespace orvane::component::geodata::standard {

router::LoaderImplementationPtr NewStandardLoader();

}  // namespace orvane::component::geodata::standard
