# Shared build rules: compiler cache, sanitizers, dependencies, the precompiled header and the
# helpers that turn a source folder into a library with its test binary.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # PCH and ccache only cooperate with these sloppiness settings. Paths are hashed relative to
  # the source tree (and the build folder is not hashed), so a second checkout of the same
  # sources, such as a git worktree, reuses the cache.
  # -Werror changes no object, so it is kept out of the hash and a tree built with it shares the
  # cache with the others. The catch: an object that a tree without -Werror cached with a warning
  # is taken from the cache here without failing (its warning is still printed).
  set(_ccache ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_IGNOREOPTIONS=-Werror
      ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache})
  set(CMAKE_C_COMPILER_LAUNCHER ${_ccache})
endif()

set(VELORA_SANITIZE "" CACHE STRING "Sanitizer: empty, address (with undefined) or thread")
if(VELORA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang's function type check cannot place its data beside the parts of a split coroutine
    # ("Cannot represent a difference across sections").
    add_compile_options(-fno-sanitize=function)
  endif()
  # The standard library's bounds checks, as hardened distribution builds enable them.
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
elseif(VELORA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
endif()

# With clang, fuzz targets can be linked against libFuzzer instead of the bounded random driver:
# all code is then compiled with coverage for the fuzzer, and each target's test runs it
# coverage-guided for VELORA_FUZZ_SECONDS.
option(VELORA_LIBFUZZER "Link the fuzz targets with libFuzzer (clang)" OFF)
set(VELORA_FUZZ_SECONDS "5" CACHE STRING "Time each fuzz target runs as a test")
if(VELORA_LIBFUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELORA_LIBFUZZER needs clang (the fuzz preset)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Designated initialisers that leave members at their defaults are intended, not a slip.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
# g++ 12 reports the coroutine frames of asio's awaitables as freed by a mismatched operator
# delete when it inlines a frame's destruction: the frames come from and go back to the same
# class-level allocation pair, so the report is noise that hides real warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-mismatched-new-delete)
endif()
# The default and fuzz presets build with warnings as errors, so that their count stays at zero:
# a false positive is silenced at its line, with the reason, not for the whole tree.
option(VELORA_WERROR "Treat compiler warnings as errors" OFF)
if(VELORA_WERROR)
  add_compile_options(-Werror)
endif()
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_CONCEPTS)

# Programs land in build/bin for the default preset, in <build>/bin for any other build tree.
if(CMAKE_BINARY_DIR STREQUAL "${CMAKE_SOURCE_DIR}/build/default")
  set(VELORA_BIN_DIR "${CMAKE_SOURCE_DIR}/build/bin")
else()
  set(VELORA_BIN_DIR "${CMAKE_BINARY_DIR}/bin")
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS context)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(tl-expected REQUIRED)
include(GoogleTest)

# Debian ships Boost.JSON and Boost.URL as headers only: compile their sources once here.
add_library(velora_boost STATIC "${CMAKE_SOURCE_DIR}/cmake/boost_src.cpp")
target_link_libraries(velora_boost PUBLIC Boost::headers)
target_compile_definitions(velora_boost PUBLIC BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)

# One precompiled header for the heavy Boost and {fmt} headers, shared by every target.
add_library(velora_pch STATIC "${CMAKE_SOURCE_DIR}/cmake/pch.cpp")
target_link_libraries(velora_pch PUBLIC Boost::headers velora_boost fmt::fmt tl::expected)
target_precompile_headers(velora_pch PRIVATE "${CMAKE_SOURCE_DIR}/cmake/pch.h")

# The same header built position-independent, for targets that compile with -fPIC (everything that
# links Qt, which asks for it): clang refuses a precompiled header whose PIC/PIE setting differs.
add_library(velora_pch_pic STATIC "${CMAKE_SOURCE_DIR}/cmake/pch.cpp")
target_link_libraries(velora_pch_pic PUBLIC Boost::headers velora_boost fmt::fmt tl::expected)
target_compile_options(velora_pch_pic PRIVATE -fPIC)
target_precompile_headers(velora_pch_pic PRIVATE "${CMAKE_SOURCE_DIR}/cmake/pch.h")

# _velora_links_qt(out target): whether Qt is among the libraries the target links, followed
# through the libraries it links.
function(_velora_links_qt out target)
  set(_seen "")
  set(_todo ${target})
  while(_todo)
    list(POP_FRONT _todo _t)
    if(_t IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_t})
    if(_t MATCHES "^Qt6::")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(NOT TARGET ${_t})
      continue()
    endif()
    get_target_property(_type ${_t} TYPE)
    set(_libs "")
    if(NOT _type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(_direct ${_t} LINK_LIBRARIES)
      if(_direct)
        list(APPEND _libs ${_direct})
      endif()
    endif()
    get_target_property(_iface ${_t} INTERFACE_LINK_LIBRARIES)
    if(_iface)
      list(APPEND _libs ${_iface})
    endif()
    foreach(_l ${_libs})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _l "${_l}")
      list(APPEND _todo ${_l})
    endforeach()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

function(_velora_pick_pch target)
  _velora_links_qt(_qt ${target})
  if(_qt)
    target_precompile_headers(${target} REUSE_FROM velora_pch_pic)
  else()
    target_precompile_headers(${target} REUSE_FROM velora_pch)
  endif()
endfunction()

# velora_use_pch(target): reuse the shared precompiled header. Chosen once every target exists, as
# the target's libraries decide whether it needs the position-independent one.
function(velora_use_pch target)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _velora_pick_pch [[${target}]])")
endfunction()

# Test programs find fixtures and programs through VELORA_SOURCE_DIR and VELORA_BIN_DIR; CTest sets
# them, and this object, linked into every *_test / *_qmltest program once all targets exist, gives
# them this tree's folders when a test is run by hand from anywhere else.
configure_file("${CMAKE_SOURCE_DIR}/cmake/test_env.cpp.in" "${CMAKE_BINARY_DIR}/velora_test_env.cpp" @ONLY)
add_library(velora_test_env OBJECT "${CMAKE_BINARY_DIR}/velora_test_env.cpp")

# Every target defined in dir and the folders below it.
function(_velora_all_targets out dir)
  get_property(_found DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(_d ${_subdirs})
    _velora_all_targets(_more "${_d}")
    list(APPEND _found ${_more})
  endforeach()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

function(_velora_test_targets out dir)
  set(_found "")
  _velora_all_targets(_targets "${dir}")
  foreach(_t ${_targets})
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "EXECUTABLE" AND _t MATCHES "_(qml)?test$")
      list(APPEND _found ${_t})
    endif()
  endforeach()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

function(_velora_link_test_env)
  _velora_test_targets(_tests "${CMAKE_SOURCE_DIR}")
  foreach(_t ${_tests})
    target_sources(${_t} PRIVATE $<TARGET_OBJECTS:velora_test_env>)
  endforeach()
  # Test programs that read fixtures, run from the root folder with neither variable set.
  foreach(_t orvane_config_test orvane_component_updater_test orvane_adapter_outboundgroup_test
             orvane_dns_msg_test orvane_common_crypto_hpke_test)
    if(TARGET ${_t})
      add_test(NAME ${_t}.from_another_folder
               COMMAND env -u VELORA_SOURCE_DIR -u VELORA_BIN_DIR $<TARGET_FILE:${_t}>
               WORKING_DIRECTORY /)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _velora_link_test_env)

# The TSAN test binaries, one a line, sorted; rewritten only when the list changes.
function(_velora_write_tsan_tests)
  get_property(_tests GLOBAL PROPERTY VELORA_TSAN_TESTS)
  list(SORT _tests)
  list(JOIN _tests "\n" _text)
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/tsan_tests.txt" CONTENT "${_text}\n" @ONLY)
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _velora_write_tsan_tests)

# Sources and package folders are gathered by globbing when CMake configures, not re-checked by
# every build (a glob checked by the build runs CMake's check on each build, so that a no-op build
# never is one). A file or a package folder added since then is picked up by the next
# `cmake --preset ...`; scripts/test.sh configures first and fails on a source file that no
# target compiles.
#
# velora_sources(out dir): the non-test, non-bench, non-fuzz sources of one folder (not nested).
function(velora_sources out dir)
  file(GLOB _all "${dir}/*.cpp")
  list(FILTER _all EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  set(${out} ${_all} PARENT_SCOPE)
endfunction()

# velora_test_sources(out dir): the *_test.cpp files of one folder (not nested).
function(velora_test_sources out dir)
  file(GLOB _t "${dir}/*_test.cpp")
  set(${out} ${_t} PARENT_SCOPE)
endfunction()

# velora_library(NAME name [TSAN] [DIR dir] [INCLUDE_ROOT root] [DEPS ...] [TEST_DEPS ...]
#                [PEER_TESTS pattern ...])
#   Builds a static library from the folder's sources and, when the folder has *_test.cpp files,
#   a GoogleTest binary <name>_test registered with CTest. A folder with headers only becomes an
#   INTERFACE library. The tests that PEER_TESTS names (GoogleTest filter patterns, such as
#   Suite.*) run a peer program (a Debian binary or a Python package as an oracle): they carry the
#   CTest label "peer", so that `ctest -L peer` or `-LE peer` tells them apart. TSAN marks a test
#   binary whose code is mostly about threads and memory order: scripts/test.sh also runs it under
#   TSan, from the list every configuration writes to <build>/tsan_tests.txt.
function(velora_library)
  cmake_parse_arguments(A "TSAN" "NAME;DIR;INCLUDE_ROOT" "DEPS;TEST_DEPS;PEER_TESTS" ${ARGN})
  if(NOT A_DIR)
    set(A_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  if(NOT A_INCLUDE_ROOT)
    set(A_INCLUDE_ROOT "${CMAKE_SOURCE_DIR}")
  endif()
  velora_sources(_srcs "${A_DIR}")
  if(_srcs)
    add_library(${A_NAME} STATIC ${_srcs})
    target_include_directories(${A_NAME} PUBLIC "${A_INCLUDE_ROOT}" "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} Boost::headers velora_boost fmt::fmt
                          tl::expected Threads::Threads)
    velora_use_pch(${A_NAME})
  else()
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE "${A_INCLUDE_ROOT}" "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS} Boost::headers velora_boost fmt::fmt
                          tl::expected Threads::Threads)
  endif()
  velora_test_sources(_tests "${A_DIR}")
  if(_tests)
    add_executable(${A_NAME}_test ${_tests})
    target_link_libraries(${A_NAME}_test PRIVATE ${A_NAME} ${A_TEST_DEPS} GTest::gmock
                          GTest::gtest_main)
    velora_use_pch(${A_NAME}_test)
    set_target_properties(${A_NAME}_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                          "${CMAKE_BINARY_DIR}/tests")
    if(A_TSAN)
      set_property(GLOBAL APPEND PROPERTY VELORA_TSAN_TESTS ${A_NAME}_test)
    endif()
    set(_env "VELORA_SOURCE_DIR=${CMAKE_SOURCE_DIR};VELORA_BIN_DIR=${VELORA_BIN_DIR}")
    if(A_PEER_TESTS)
      list(JOIN A_PEER_TESTS ":" _peers)
      gtest_discover_tests(${A_NAME}_test DISCOVERY_MODE PRE_TEST TEST_PREFIX "${A_NAME}."
                           TEST_FILTER "-${_peers}" WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                           PROPERTIES ENVIRONMENT "${_env}")
      gtest_discover_tests(${A_NAME}_test DISCOVERY_MODE PRE_TEST TEST_PREFIX "${A_NAME}."
                           TEST_FILTER "${_peers}" WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                           PROPERTIES LABELS peer ENVIRONMENT "${_env}")
    else()
      gtest_discover_tests(${A_NAME}_test DISCOVERY_MODE PRE_TEST TEST_PREFIX "${A_NAME}."
                           WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" PROPERTIES ENVIRONMENT "${_env}")
    endif()
  endif()
endfunction()

# orvane_package([TSAN] [DEPS ...] [TEST_DEPS ...]): an engine package from the current folder. The target
# is orvane_<path below core/Orvane with / as _>, e.g. core/Orvane/common/buf -> orvane_common_buf.
function(orvane_package)
  file(RELATIVE_PATH _rel "${CMAKE_SOURCE_DIR}/core/Orvane" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" _name "${_rel}")
  velora_library(NAME orvane_${_name} INCLUDE_ROOT "${CMAKE_SOURCE_DIR}/core/Orvane" ${ARGN})
  set_target_properties(orvane_${_name} PROPERTIES ORVANE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  # Read by orvane_check_layering() once every package exists.
  set_property(GLOBAL APPEND PROPERTY ORVANE_PACKAGES orvane_${_name})
endfunction()

# velora_program(target): put a program in the bin folder.
function(velora_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${VELORA_BIN_DIR}")
endfunction()

# velora_bench(NAME name SOURCES ... DEPS ...): a Google Benchmark binary in <build>/bench.
function(velora_bench)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark)
  velora_use_pch(${A_NAME})
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
endfunction()

# velora_subdirectories(): add every direct subfolder that has a CMakeLists.txt, so that a new
# package only needs its own CMakeLists.txt.
macro(velora_subdirectories)
  file(GLOB _children LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT _children)
  foreach(_child ${_children})
    if(IS_DIRECTORY "${_child}" AND EXISTS "${_child}/CMakeLists.txt")
      add_subdirectory("${_child}")
    endif()
  endforeach()
endmacro()

# velora_fuzz(NAME name SOURCES ... DEPS ...): a fuzz target (LLVMFuzzerTestOneInput) registered
# with CTest as fuzz.<name>, seeded from fuzz/corpus/<name>/ when that folder exists. It is linked
# with the bounded random driver in fuzz/driver.cpp, or with libFuzzer under VELORA_LIBFUZZER; then
# the test fuzzes coverage-guided, keeps what it learns in <build>/fuzz/work/<name> (the sources'
# corpus is only read) and leaves a failing input as <build>/fuzz/artifacts/<name>-crash-...
function(velora_fuzz)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  set(_corpus "${CMAKE_SOURCE_DIR}/fuzz/corpus/${A_NAME}")
  if(VELORA_LIBFUZZER)
    add_executable(fuzz_${A_NAME} ${A_SOURCES})
    target_link_options(fuzz_${A_NAME} PRIVATE -fsanitize=fuzzer)
    set(_work "${CMAKE_BINARY_DIR}/fuzz/work/${A_NAME}")
    set(_artifacts "${CMAKE_BINARY_DIR}/fuzz/artifacts")
    file(MAKE_DIRECTORY "${_work}" "${_artifacts}")
    set(_seeds "")
    if(IS_DIRECTORY "${_corpus}")
      set(_seeds "${_corpus}")
    endif()
    # Each run is single-threaded; inputs that take over 25 s or 1 GiB count as faults.
    add_test(NAME fuzz.${A_NAME}
             COMMAND fuzz_${A_NAME} -max_total_time=${VELORA_FUZZ_SECONDS} -timeout=25
                     -rss_limit_mb=1024 -print_final_stats=1
                     "-artifact_prefix=${_artifacts}/${A_NAME}-" "${_work}" ${_seeds})
    math(EXPR _limit "${VELORA_FUZZ_SECONDS} * 2 + 120")
    set_tests_properties(fuzz.${A_NAME} PROPERTIES LABELS fuzz TIMEOUT ${_limit})
  else()
    add_executable(fuzz_${A_NAME} ${A_SOURCES} "${CMAKE_SOURCE_DIR}/fuzz/driver.cpp")
    add_test(NAME fuzz.${A_NAME} COMMAND fuzz_${A_NAME} "${_corpus}")
    set_tests_properties(fuzz.${A_NAME} PROPERTIES
                         ENVIRONMENT "VELORA_FUZZ_SECONDS=${VELORA_FUZZ_SECONDS}" LABELS fuzz)
  endif()
  target_link_libraries(fuzz_${A_NAME} PRIVATE ${A_DEPS})
  velora_use_pch(fuzz_${A_NAME})
  set_target_properties(fuzz_${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
endfunction()

# orvane_check_layering(): the engine's layering, stated by the build. An engine package may
# include only its own headers and those of the engine packages it depends on (its DEPS, followed
# through theirs); a test file also those of its TEST_DEPS. Anything else — a lower package
# reaching up into a higher one, or a header used without the dependency that makes it part of
# the build — stops the configuration with the offending lines; so does an engine file that
# includes a program built on the engine (core/host, the helper, the app). The engine's include
# root is core/Orvane, so an engine include names its package folder first.
function(_orvane_closure out target)
  set(_seen "")
  set(_todo ${target})
  while(_todo)
    list(POP_FRONT _todo _t)
    if(NOT TARGET ${_t} OR _t IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_t})
    get_target_property(_libs ${_t} INTERFACE_LINK_LIBRARIES)
    if(_libs)
      foreach(_l ${_libs})
        if(_l MATCHES "^orvane_")
          list(APPEND _todo ${_l})
        endif()
      endforeach()
    endif()
  endwhile()
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()

function(orvane_check_layering)
  get_property(_packages GLOBAL PROPERTY ORVANE_PACKAGES)
  set(_root "${CMAKE_SOURCE_DIR}/core/Orvane")
  set(_problems "")
  foreach(_pkg ${_packages})
    get_target_property(_dir ${_pkg} ORVANE_DIR)
    _orvane_closure(_allowed ${_pkg})
    set(_test_allowed ${_allowed})
    if(TARGET ${_pkg}_test)
      get_target_property(_tlibs ${_pkg}_test LINK_LIBRARIES)
      foreach(_l ${_tlibs})
        if(_l MATCHES "^orvane_")
          _orvane_closure(_more ${_l})
          list(APPEND _test_allowed ${_more})
        endif()
      endforeach()
    endif()
    file(GLOB _files "${_dir}/*.h" "${_dir}/*.cpp")
    foreach(_f ${_files})
      set(_ok ${_allowed})
      set(_is_test FALSE)
      if(_f MATCHES "(_test\\.cpp|testing\\.h|test\\.h|_fake\\.h)$")
        set(_ok ${_test_allowed})
        set(_is_test TRUE)
      endif()
      file(STRINGS "${_f}" _incs REGEX "^#include \"[^\"]+\"")
      foreach(_line ${_incs})
        string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" _inc "${_line}")
        get_filename_component(_incdir "${_inc}" DIRECTORY)
        if(_inc MATCHES "^(core|helper|app|tests)/")
          file(RELATIVE_PATH _rel "${CMAKE_SOURCE_DIR}" "${_f}")
          list(APPEND _problems "${_rel}: ${_inc} (the engine does not include its host programs)")
          continue()
        endif()
        if(NOT EXISTS "${_root}/${_inc}")
          continue()  # not an engine header (platform/, the standard library, generated files)
        endif()
        string(REPLACE "/" "_" _owner "orvane_${_incdir}")
        if(_is_test AND NOT TARGET ${_owner})
          continue()  # a test-only header shared by the packages below its folder
        endif()
        if(NOT _owner IN_LIST _ok)
          file(RELATIVE_PATH _rel "${CMAKE_SOURCE_DIR}" "${_f}")
          list(APPEND _problems "${_rel}: ${_inc} (${_owner} is not a dependency of ${_pkg})")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(_problems)
    list(JOIN _problems "\n  " _text)
    message(FATAL_ERROR "Engine layering: includes outside a package's dependencies:\n  ${_text}")
  endif()
endfunction()

# velora_check_sources(): the rules of cmake/check_sources.cmake (one Base64, time only through the
# clock package, one home for each byte and text helper, no include cycle between the app's
# folders) as a build step over the sources of
# core/, platform/, helper/ and app/: it runs again whenever one of them changes, and a broken rule
# fails the build. The programs depend on it, so building any of them checks the rules first.
function(velora_check_sources)
  set(_globs "")
  foreach(_top core platform helper app)
    list(APPEND _globs "${CMAKE_SOURCE_DIR}/${_top}/*.cpp" "${CMAKE_SOURCE_DIR}/${_top}/*.h")
  endforeach()
  file(GLOB_RECURSE _files ${_globs})
  set(_script "${CMAKE_SOURCE_DIR}/cmake/check_sources.cmake")
  set(_stamp "${CMAKE_BINARY_DIR}/velora_source_checks.stamp")
  add_custom_command(OUTPUT "${_stamp}"
                     COMMAND ${CMAKE_COMMAND} "-DROOT=${CMAKE_SOURCE_DIR}" "-DSTAMP=${_stamp}"
                             -P "${_script}"
                     DEPENDS ${_files} "${_script}"
                     COMMENT "Checking the source rules (Base64, clock, shared helpers, app folder cycles)"
                     VERBATIM)
  add_custom_target(velora_source_checks ALL DEPENDS "${_stamp}")
  foreach(_p VeloraCore VeloraHelper Velora)
    if(TARGET ${_p})
      add_dependencies(${_p} velora_source_checks)
    endif()
  endforeach()
endfunction()

# velora_check_layering(): the engine's layering rule for the programs' own code under platform/,
# helper/ and app/. A file of a target there may include only its own folder's headers and those
# of the libraries the target links (followed through theirs): engine packages, platform and app
# libraries alike. Above that, the tiers: platform/ includes neither the helper nor the app, and
# the helper and the app include neither each other nor the core program (core/host, core/root).
# A breach stops the configuration with the offending lines.
function(_velora_collect_targets out dir)
  set(_found "")
  _velora_all_targets(_targets "${dir}")
  foreach(_t ${_targets})
    get_target_property(_type ${_t} TYPE)
    # Qt's helper targets of a QML module (its tooling list names the module's headers) are not
    # the code's owners.
    if(_t MATCHES "_(tooling|qmlcache|other_files|qmltyperegistration|resources_[0-9]+)$")
      continue()
    endif()
    if(_type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY|EXECUTABLE)$")
      list(APPEND _found ${_t})
    endif()
  endforeach()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

# The folders whose files a target compiles: its own and those of its listed sources. Targets
# that compile only generated files (Qt's resource, cache and plugin helpers) have none; a library
# of headers only has its own.
function(_velora_target_dirs out target)
  get_target_property(_src_dir ${target} SOURCE_DIR)
  get_target_property(_type ${target} TYPE)
  set(_dirs "")
  if(_type STREQUAL "INTERFACE_LIBRARY")
    set(_dirs "${_src_dir}")
  endif()
  get_target_property(_srcs ${target} SOURCES)
  if(_srcs)
    foreach(_s ${_srcs})
      if(_s MATCHES "^\\$<" OR NOT _s MATCHES "\\.(cpp|h)$")
        continue()
      endif()
      if(NOT IS_ABSOLUTE "${_s}")
        set(_s "${_src_dir}/${_s}")
      endif()
      get_filename_component(_d "${_s}" DIRECTORY)
      if(EXISTS "${_s}" AND _d MATCHES "^${CMAKE_SOURCE_DIR}/(platform|helper|app)(/|$)")
        list(APPEND _dirs "${_d}")
      endif()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES _dirs)
  set(${out} ${_dirs} PARENT_SCOPE)
endfunction()

function(_velora_link_closure out target)
  set(_seen "")
  set(_todo ${target})
  while(_todo)
    list(POP_FRONT _todo _t)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _t "${_t}")
    if(NOT TARGET ${_t} OR _t IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_t})
    get_target_property(_type ${_t} TYPE)
    if(NOT _type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(_direct ${_t} LINK_LIBRARIES)
      if(_direct)
        list(APPEND _todo ${_direct})
      endif()
    endif()
    get_target_property(_iface ${_t} INTERFACE_LINK_LIBRARIES)
    if(_iface)
      list(APPEND _todo ${_iface})
    endif()
  endwhile()
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()

function(velora_check_layering)
  set(_targets "")
  foreach(_top platform helper app)
    _velora_collect_targets(_more "${CMAKE_SOURCE_DIR}/${_top}")
    list(APPEND _targets ${_more})
  endforeach()
  # Which library owns a folder: engine packages by their folder, the others by the folders of
  # what they compile (a folder may have several, e.g. a QML module beside its backing library).
  get_property(_packages GLOBAL PROPERTY ORVANE_PACKAGES)
  foreach(_pkg ${_packages})
    get_target_property(_d ${_pkg} ORVANE_DIR)
    list(APPEND "_owners_${_d}" ${_pkg})
  endforeach()
  # Headers a program lists among its own sources belong to that program, not to a library that
  # shares its folder.
  set(_program_headers "")
  foreach(_t ${_targets})
    get_target_property(_type ${_t} TYPE)
    if(NOT _type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(_srcs ${_t} SOURCES)
    get_target_property(_src_dir ${_t} SOURCE_DIR)
    foreach(_s ${_srcs})
      if(_s MATCHES "\\.h$" AND NOT _s MATCHES "^\\$<")
        if(NOT IS_ABSOLUTE "${_s}")
          set(_s "${_src_dir}/${_s}")
        endif()
        list(APPEND _program_headers "${_s}")
      endif()
    endforeach()
  endforeach()
  foreach(_t ${_targets})
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      continue()
    endif()
    _velora_target_dirs(_dirs ${_t})
    foreach(_d ${_dirs})
      list(APPEND "_owners_${_d}" ${_t})
    endforeach()
  endforeach()

  set(_problems "")
  foreach(_t ${_targets})
    _velora_target_dirs(_dirs ${_t})
    if(NOT _dirs)
      continue()
    endif()
    _velora_link_closure(_allowed ${_t})
    get_target_property(_type ${_t} TYPE)
    get_target_property(_src_dir ${_t} SOURCE_DIR)
    # What the target compiles: its listed sources, and the headers of a library's folders.
    set(_files "")
    get_target_property(_srcs ${_t} SOURCES)
    if(_srcs)
      foreach(_s ${_srcs})
        if(_s MATCHES "^\\$<" OR NOT _s MATCHES "\\.(cpp|h)$")
          continue()
        endif()
        if(NOT IS_ABSOLUTE "${_s}")
          set(_s "${_src_dir}/${_s}")
        endif()
        if(EXISTS "${_s}" AND _s MATCHES "^${CMAKE_SOURCE_DIR}/(platform|helper|app)/")
          list(APPEND _files "${_s}")
        endif()
      endforeach()
    endif()
    if(NOT _type STREQUAL "EXECUTABLE")
      foreach(_d ${_dirs})
        file(GLOB _hs "${_d}/*.h")
        list(FILTER _hs EXCLUDE REGEX "(testing\\.h|test\\.h|_fake\\.h)$")
        if(_hs AND _program_headers)
          list(REMOVE_ITEM _hs ${_program_headers})
        endif()
        list(APPEND _files ${_hs})
      endforeach()
    endif()
    list(REMOVE_DUPLICATES _files)
    foreach(_f ${_files})
      file(RELATIVE_PATH _rel "${CMAKE_SOURCE_DIR}" "${_f}")
      get_filename_component(_fdir "${_f}" DIRECTORY)
      string(REGEX MATCH "^[a-z]+" _tier "${_rel}")
      file(STRINGS "${_f}" _incs REGEX "^#include \"[^\"]+\"")
      foreach(_line ${_incs})
        string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" _inc "${_line}")
        if(EXISTS "${_fdir}/${_inc}" AND NOT IS_DIRECTORY "${_fdir}/${_inc}")
          set(_path "${_fdir}/${_inc}")
        elseif(EXISTS "${CMAKE_SOURCE_DIR}/${_inc}")
          set(_path "${CMAKE_SOURCE_DIR}/${_inc}")
        elseif(EXISTS "${CMAKE_SOURCE_DIR}/core/Orvane/${_inc}")
          set(_path "${CMAKE_SOURCE_DIR}/core/Orvane/${_inc}")
        else()
          continue()  # a generated file or a library's header
        endif()
        get_filename_component(_path "${_path}" REALPATH)
        get_filename_component(_idir "${_path}" DIRECTORY)
        if(_idir STREQUAL _fdir)
          continue()
        endif()
        file(RELATIVE_PATH _irel "${CMAKE_SOURCE_DIR}" "${_path}")
        if((_tier STREQUAL "platform" AND _irel MATCHES "^(helper|app)/") OR
           (_tier STREQUAL "helper" AND _irel MATCHES "^app/") OR
           (_tier STREQUAL "app" AND _irel MATCHES "^helper/") OR
           (_irel MATCHES "^core/" AND NOT _irel MATCHES "^core/Orvane/"))
          list(APPEND _problems "${_rel}: ${_inc} (${_tier}/ does not include ${_irel})")
          continue()
        endif()
        set(_owners ${_owners_${_idir}})
        if(NOT _owners)
          continue()  # a folder no library builds (test helpers)
        endif()
        set(_ok FALSE)
        foreach(_o ${_owners})
          if(_o IN_LIST _allowed)
            set(_ok TRUE)
          endif()
        endforeach()
        if(NOT _ok)
          list(JOIN _owners "/" _names)
          list(APPEND _problems "${_rel}: ${_inc} (${_names} is not a dependency of ${_t})")
        endif()
      endforeach()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES _problems)
  if(_problems)
    list(JOIN _problems "\n  " _text)
    message(FATAL_ERROR "Layering of platform/, helper/ and app/: includes outside a target's "
                        "dependencies:\n  ${_text}")
  endif()
endfunction()
