# The app folders' cycle rule of check_sources.cmake on small trees made here: a cycle through
# three folders (the include written with spaces and a comment) fails with its chain, a two-folder
# cycle through a nested folder is told as the top folders', and the same includes without the way
# back pass.
#
# Arguments: -DCHECK=<check_sources.cmake> -DWORK=<scratch folder>.
cmake_minimum_required(VERSION 3.25)

# Each case: a name, the expected result (fail/pass), the text a failure must hold, then the
# files as path=line pairs (one include line each).
set(_cases
    "three|fail|app/a -> app/b -> app/c -> app/a|app/a/x.h=#include \"app/b/y.h\"|app/b/y.h=#include \"app/c/z.h\"|app/c/z.h=  #  include \"app/a/x.h\"  // back"
    "nested|fail|app/p -> app/q -> app/p|app/p/inner/x.cpp=#include \"app/q/y.h\"|app/q/y.h=#include \"app/p/inner/x.h\""
    "layered|pass||app/a/x.h=#include \"app/b/y.h\"|app/b/y.h=#include \"app/c/z.h\"|app/c/z.h=#include \"app/c/w.h\"")
set(_failures "")
foreach(_case ${_cases})
  string(REPLACE "|" ";" _parts "${_case}")
  list(POP_FRONT _parts _name _want _text)
  set(_root "${WORK}/${_name}")
  file(REMOVE_RECURSE "${_root}")
  foreach(_file ${_parts})
    string(FIND "${_file}" "=" _eq)
    string(SUBSTRING "${_file}" 0 ${_eq} _path)
    math(EXPR _from "${_eq} + 1")
    string(SUBSTRING "${_file}" ${_from} -1 _line)
    file(WRITE "${_root}/${_path}" "${_line}\n")
  endforeach()
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DROOT=${_root}" "-DSTAMP=${_root}/stamp" -P "${CHECK}"
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(_want STREQUAL "pass" AND NOT _rc EQUAL 0)
    list(APPEND _failures "${_name}: failed where it should pass:\n${_out}")
  elseif(_want STREQUAL "fail" AND _rc EQUAL 0)
    list(APPEND _failures "${_name}: passed a cycle")
  elseif(_want STREQUAL "fail")
    string(FIND "${_out}" "${_text}" _at)
    if(_at EQUAL -1)
      list(APPEND _failures "${_name}: the failure does not name ${_text}:\n${_out}")
    endif()
  endif()
endforeach()
if(_failures)
  list(JOIN _failures "\n" _report)
  message(FATAL_ERROR "${_report}")
endif()
