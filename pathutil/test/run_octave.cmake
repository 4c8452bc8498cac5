# Builds folderpick and dosalias with mkoctfile and runs octave_path_functions.m in octave-cli.
# Usage: cmake -DROOT=<source root> -DWORK=<scratch folder> -P run_octave.cmake
find_program(MKOCTFILE mkoctfile)
find_program(OCTAVE_CLI octave-cli)
if(NOT MKOCTFILE OR NOT OCTAVE_CLI)
  message("SKIPPED: mkoctfile or octave-cli not found; install the Debian packages octave and "
          "liboctave-dev (make deps) to run the path functions in Octave")
  return()
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
foreach(module IN ITEMS folderpick dosalias)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "CXXFLAGS=-O2 -fvisibility=hidden -Wall -Wextra -Werror"
            ${MKOCTFILE} --mex -I${ROOT}
            -Wl,--version-script=${ROOT}/pathutil/module.map -o ${WORK}/${module}.mex
            ${ROOT}/pathutil/${module}_module.cpp ${ROOT}/pathutil/path_functions.cpp
            ${ROOT}/pathutil/shell.cpp
    WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "mkoctfile failed for ${module}")
  endif()
  # The module must export nothing but its entry point.
  find_program(NM nm)
  if(NM)
    execute_process(COMMAND ${NM} -D --defined-only ${WORK}/${module}.mex
                    OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
    string(REGEX REPLACE "[^\n]* [A-Za-z] " "" names "${symbols}")
    string(STRIP "${names}" names)
    if(NOT names STREQUAL "mexFunction")
      message(FATAL_ERROR "${module}.mex exports more than mexFunction:\n${symbols}")
    endif()
  endif()
endforeach()

execute_process(
  COMMAND ${OCTAVE_CLI} --norc --quiet --no-window-system --eval
          "addpath('${WORK}'); addpath('${ROOT}/pathutil/test'); octave_path_functions('${ROOT}/pathutil/test/fake_chooser.sh', '${WORK}')"
  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "octave_path_functions failed (status ${rc})")
endif()
