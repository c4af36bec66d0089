// The memory-conservative geo-data loader: scans the list file for the wanted entry, reading only
// tags, lengths and codes and seeking past every other entry, and decodes that entry alone. It
// falls back to decoding the whole file when the file is not laid out as the scan expects.
#pragma once

#include <unordered_map>

#include "component/geodata/router/loader.h"

namespace orvane::component::geodata::memconservative {

// The errors of the scan.
const Error& ErrCodeNotFound();
const Error& ErrFailedToReadBytes();
const Error& ErrFailedToReadExpectedLenBytes();
const Error& ErrInvalidGeodataFile();
const Error& ErrInvalidGeodataVarintLength();

// The encoded entry whose country_code equals code ignoring case.
Result<std::string> Decode(const std::string& path, const std::string& code);

// Reads the files of home_dir.
router::LoaderImplementationPtr NewMemConservativeLoader(std::string home_dir);

}  // namespace orvane::component::geodata::memconservative
