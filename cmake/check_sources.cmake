# One way each, stated by the build: run as a build step (cmake -P, see velora_check_sources() in
# Velora.cmake) over the sources of core/, platform/, helper/ and app/.
#
# - Base64 is common/base64's alone: no other file spells out a Base64 alphabet or calls
#   OpenSSL's Base64 coders.
# - Time is read through the clock package (core/Orvane/common/clock) and the clocks handed down
#   from it: no other file calls std::chrono::steady_clock::now().
# - The byte and text helpers have one home each, and no other file writes its own:
#   - hex digits (a digit table, a digit-value test or std::isxdigit) are common/bytes hex.h's;
#     this covers the percent codecs too, which cannot be written without hex digits, and whose
#     own home is common/strings percent.h;
#   - byte-order loads and stores (a 32-bit word assembled by hand from its bytes, or a function
#     that loads or stores a fixed-width integer at a byte pointer) are common/bytes endian.h's;
#   - whole reads and writes on a connection (a loop that reads or writes the rest of a buffer
#     until it is done) are common/net io.h's (ReadFull, WriteAll);
#   - trimming (a loop that drops blanks from the ends of a text, or find_last_not_of over a set
#     of blanks) and ASCII case folding (a function of its own named Lower or Upper, or a loop
#     that folds a text byte by byte) are common/strings strings.h's.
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

# Files that still write a byte or text helper of their own, by rule. Each is a reader of another
# kind of stream (QUIC streams, the host's pipe, a session's own buffered reader) or a loop with a
# rule of its own, not yet moved onto the shared helpers.
set(_hex_allowed
  app/common/utils.cpp
  app/corelink/desktop/helper_client.cpp
  app/corelink/desktop/launchers.cpp
  app/config/builder.cpp
  app/config/paths.cpp
  app/config/yaml.cpp
)
set(_endian_allowed
  core/Orvane/component/process/process.cpp  # a count in the host's own byte order
  core/Orvane/transport/sudoku/obfs/sudoku/table.h  # packs four draws, not bytes of memory
)
set(_stream_allowed
  core/Orvane/dns/doq.cpp  # a QUIC stream
  core/Orvane/transport/anytls/session.cpp  # the session's own frame reader
  core/Orvane/transport/hysteria2/client.cpp  # a QUIC stream
  core/Orvane/transport/mux/session.cpp  # the session's own frame reader
  core/Orvane/transport/shadowquic/wire.h  # QUIC streams
  core/Orvane/transport/sudoku/crypto/record.cpp  # its own buffered record reader
  core/Orvane/transport/tlsmirror/crypto.cpp  # reads through its own decrypting Read
  core/Orvane/transport/v2ray-plugin/obfs.cpp  # any end of stream cuts a frame, with its own text
  core/Orvane/transport/vless/encryption/client.cpp  # paced writes, then the rest in one
  core/Orvane/transport/vless/vision/vision.cpp  # hands the unframed rest on in one write
  core/host/frame.cpp  # the host's pipe, not an engine connection
)
set(_text_allowed
  app/config/paths.cpp
  app/managers/desktop_managers.cpp
  app/models/core_records.cpp
  app/screens/payment.cpp
  core/Orvane/component/trie/text.cpp  # folds Unicode too, not ASCII only
)

set(_base64_home core/Orvane/common/base64/)
set(_clock_home core/Orvane/common/clock/)
set(_base64_re "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789|EVP_(Encode|Decode)(Block|Init|Update|Final)|BIO_f_base64")
set(_clock_re "steady_clock::now[ \t]*\\(")

# The helper rules: name, home (a folder or a file), what a copy looks like, what to use instead.
set(_helper_rules hex endian stream text)
set(_hex_home core/Orvane/common/bytes/)
set(_hex_re "0123456789abcdef\"|0123456789ABCDEF\"|>= 'a' && [^&|]* <= 'f'|isxdigit[ \t]*\\(")
set(_hex_use "a hex codec of its own (use common/bytes/hex.h, or common/strings/percent.h)")
set(_endian_home core/Orvane/common/bytes/)
set(_endian_re "[]})] << 24 [|]|^[ \t]*(inline |static )?(constexpr )?(uint16_t|uint32_t|uint64_t|void) [A-Za-z]*(16|24|32|64)[A-Za-z]*[(](const )?(uint8_t|unsigned char)[*] [a-z]+(, uint(16|32|64)_t [a-z]+)?[)] [{]$")
set(_endian_use "byte-order loads or stores of its own (use common/bytes/endian.h)")
set(_stream_home core/Orvane/common/net/io.cpp)
set(_stream_re "co_await [A-Za-z_>.()*-]*(Read|Write)[(][a-z_]+[.]subspan[(](got|done|off|at|have|pos|[*][a-z_]+)[)][)]|^[ \t]*[a-z_]+ = [a-z_]+[.]subspan[(][*][a-z]+[)];")
set(_stream_use "a whole-buffer read or write loop of its own (use ReadFull/WriteAll of common/net/io.h)")
set(_text_home core/Orvane/common/strings/)
set(_text_re "while [(]![a-z_.]+[.]empty[(][)] && .*(isspace|== ' '|== '[\\]t'|space[(]).*remove_(prefix|suffix)|find_last_not_of[(]\" |^[ \t]*(inline |static )?std::string [A-Za-z]*(Lower|Upper)[A-Za-z]*[(][^)]*[)] [{]$|for [(].*= (static_cast<char>|char)[(]std::to(lower|upper)[(]|std::transform[(].*to(lower|upper)")
set(_text_use "trimming or case folding of its own (use common/strings/strings.h)")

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
foreach(_r ${_helper_rules})
  set(_${_r}_seen "")
endforeach()
foreach(_f ${_files})
  foreach(_r ${_helper_rules})
    if(_f MATCHES "^${_${_r}_home}")
      continue()
    endif()
    file(STRINGS "${ROOT}/${_f}" _hits REGEX "${_${_r}_re}")
    if(_hits)
      list(APPEND _${_r}_seen ${_f})
      if(NOT _f IN_LIST _${_r}_allowed)
        list(GET _hits 0 _first)
        string(STRIP "${_first}" _first)
        list(APPEND _problems "${_f}: ${_${_r}_use}: ${_first}")
      endif()
    endif()
  endforeach()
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
# The lists name files of this project: a tree without its top CMakeLists.txt (the small trees of
# the rules' own test) is not held to them.
set(_lists_apply FALSE)
if(EXISTS "${ROOT}/CMakeLists.txt")
  set(_lists_apply TRUE)
endif()
foreach(_f ${_base64_allowed})
  if(_lists_apply AND NOT _f IN_LIST _base64_seen)
    list(APPEND _problems "${_f}: has no Base64 of its own any more (remove it from the list)")
  endif()
endforeach()
foreach(_f ${_clock_allowed})
  if(_lists_apply AND NOT _f IN_LIST _clock_seen)
    list(APPEND _problems
         "${_f}: reads the steady clock directly no more (remove it from the list)")
  endif()
endforeach()

foreach(_r ${_helper_rules})
  foreach(_f ${_${_r}_allowed})
    if(_lists_apply AND NOT _f IN_LIST _${_r}_seen)
      list(APPEND _problems "${_f}: no longer breaks the ${_r} rule (remove it from the list)")
    endif()
  endforeach()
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
