# One way each, stated by the build: run as a build step (cmake -P, see velora_check_sources() in
# Velora.cmake) over the sources of core/, platform/, helper/ and app/.
#
# - Base64 is common/base64's alone: no other file spells out a Base64 alphabet or calls
#   OpenSSL's Base64 coders.
# - Time is read through the clock package (core/Orvane/common/clock) and the clocks handed down
#   from it: no other file calls std::chrono::steady_clock::now().
#
# - The folders of app/ (app/<folder>, with everything below it) include each other without a
#   cycle, so that each folder is a layer and a newcomer can read them from the bottom up: an
#   include of app/<a>/... from app/<b>/... and one back (directly or through other folders) fail
#   the check with the chain of folders and one include for each step. Tests are scanned too.
#
# A file listed below is excused from one rule until the work that removes its offence lands. The
# lists only shrink: an entry whose file no longer offends fails the check as well, so that the
# list stays the truth. Tests, test helpers and fakes may read the steady clock and build Base64
# fixtures by hand, and are not scanned for those two rules.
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

# The app folders' include graph: _app_to_<a> lists the folders that app/<a> includes,
# _app_via_<a>_<b> is the first file and include that makes the step.
file(GLOB_RECURSE _app_files RELATIVE "${ROOT}" "${ROOT}/app/*.cpp" "${ROOT}/app/*.h")
list(SORT _app_files)
set(_app_folders "")
foreach(_f ${_app_files})
  if(NOT _f MATCHES "^app/([^/]+)/")
    continue()
  endif()
  set(_from "${CMAKE_MATCH_1}")
  list(APPEND _app_folders "${_from}")
  file(STRINGS "${ROOT}/${_f}" _incs REGEX "^[ \t]*#[ \t]*include[ \t]*\"app/[^/\"]+/")
  foreach(_line ${_incs})
    string(REGEX REPLACE "^[^\"]*\"(app/([^/\"]+)/[^\"]*)\".*" "\\2;\\1" _hit "${_line}")
    list(GET _hit 0 _to)
    list(GET _hit 1 _header)
    if(_to STREQUAL _from)
      continue()
    endif()
    if(NOT DEFINED _app_via_${_from}_${_to})
      set(_app_via_${_from}_${_to} "${_f} includes ${_header}")
      list(APPEND _app_to_${_from} "${_to}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES _app_folders)
# From each folder, a breadth-first walk until it comes back: the shortest cycle through it, told
# once however many of its folders find it.
set(_cycles_told "")
foreach(_start ${_app_folders})
  set(_queue ${_app_to_${_start}})
  set(_reached ${_app_to_${_start}})
  foreach(_n ${_app_to_${_start}})
    set(_app_back_${_n} "${_start}")
  endforeach()
  set(_closed FALSE)
  while(_queue)
    list(POP_FRONT _queue _n)
    if(_n STREQUAL _start)
      set(_closed TRUE)
      break()
    endif()
    foreach(_m ${_app_to_${_n}})
      if(NOT _m IN_LIST _reached)
        list(APPEND _reached "${_m}")
        list(APPEND _queue "${_m}")
        set(_app_back_${_m} "${_n}")
      endif()
    endforeach()
  endwhile()
  if(NOT _closed)
    continue()
  endif()
  set(_chain "${_start}")
  set(_at "${_app_back_${_start}}")
  while(NOT _at STREQUAL _start)
    list(PREPEND _chain "${_at}")
    set(_at "${_app_back_${_at}}")
  endwhile()
  list(PREPEND _chain "${_start}")
  set(_members ${_chain})
  list(REMOVE_DUPLICATES _members)
  list(SORT _members)
  list(JOIN _members "," _key)
  if(_key IN_LIST _cycles_told)
    continue()
  endif()
  list(APPEND _cycles_told "${_key}")
  list(JOIN _chain " -> app/" _text)
  set(_steps "")
  set(_prev "")
  foreach(_c ${_chain})
    if(_prev)
      string(APPEND _steps "\n    ${_app_via_${_prev}_${_c}}")
    endif()
    set(_prev "${_c}")
  endforeach()
  list(APPEND _problems "app folders include each other: app/${_text}${_steps}")
endforeach()

if(_problems)
  list(JOIN _problems "\n  " _text)
  message(FATAL_ERROR "Source rules (cmake/check_sources.cmake):\n  ${_text}")
endif()
file(TOUCH "${STAMP}")
