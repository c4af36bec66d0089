# One way each, stated by the build: run as a build step (cmake -P, see velora_check_sources() in
# Velora.cmake) over the non-test sources of core/, platform/, helper/ and app/.
#
# - Base64 is common/base64's alone: no other file spells out a Base64 alphabet or calls
#   OpenSSL's Base64 coders.
# - Time is read through the clock package (core/Orvane/common/clock) and the clocks handed down
#   from it: no other file calls std::chrono::steady_clock::now().
#
# A file listed below is excused from one rule until the work that removes its offence lands. The
# lists only shrink: an entry whose file no longer offends fails the check as well, so that the
# list stays the truth. Tests, test helpers and fakes may read the steady clock and build Base64
# fixtures by hand, and are not scanned.
#
# Arguments: -DROOT=<source tree> -DSTAMP=<file written when every rule holds>.
cmake_minimum_required(VERSION 3.25)

# Files that still read the steady clock directly (none today).
set(_clock_allowed
)

# Files that still carry a Base64 of their own (none today).
set(_base64_allowed
)

set(_base64_home core/Orvane/common/base64/)
set(_clock_home core/Orvane/common/clock/)
set(_base64_re "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789|EVP_(Encode|Decode)(Block|Init|Update|Final)|BIO_f_base64")
set(_clock_re "steady_clock::now[ \t]*\\(")

set(_globs "")
foreach(_top core platform helper app)
  list(APPEND _globs "${ROOT}/${_top}/*.cpp" "${ROOT}/${_top}/*.h")
endforeach()
file(GLOB_RECURSE _files RELATIVE "${ROOT}" ${_globs})
list(FILTER _files EXCLUDE REGEX "(_test\\.cpp|testing\\.h|test\\.h|_fake\\.h)$")
list(FILTER _files EXCLUDE REGEX "(^|/)tests/")
list(SORT _files)

set(_problems "")
set(_base64_seen "")
set(_clock_seen "")
foreach(_f ${_files})
  file(STRINGS "${ROOT}/${_f}" _hits REGEX "${_base64_re}")
  if(_hits AND NOT _f MATCHES "^${_base64_home}")
    list(APPEND _base64_seen ${_f})
    if(NOT _f IN_LIST _base64_allowed)
      list(APPEND _problems "${_f}: a Base64 of its own (use common/base64)")
    endif()
  endif()
  file(STRINGS "${ROOT}/${_f}" _hits REGEX "${_clock_re}")
  if(_hits AND NOT _f MATCHES "^${_clock_home}")
    list(APPEND _clock_seen ${_f})
    if(NOT _f IN_LIST _clock_allowed)
      list(APPEND _problems
           "${_f}: reads std::chrono::steady_clock::now() (take the clock it was given)")
    endif()
  endif()
endforeach()
foreach(_f ${_base64_allowed})
  if(NOT _f IN_LIST _base64_seen)
    list(APPEND _problems "${_f}: has no Base64 of its own any more (remove it from the list)")
  endif()
endforeach()
foreach(_f ${_clock_allowed})
  if(NOT _f IN_LIST _clock_seen)
    list(APPEND _problems
         "${_f}: reads the steady clock directly no more (remove it from the list)")
  endif()
endforeach()

if(_problems)
  list(JOIN _problems "\n  " _text)
  message(FATAL_ERROR "Source rules (cmake/check_sources.cmake):\n  ${_text}")
endif()
file(TOUCH "${STAMP}")
