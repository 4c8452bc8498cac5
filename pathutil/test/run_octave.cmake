# Builds folderpick and dosalias with mkoctfile and runs octave_path_functions.m in octave-cli.
# Usage: cmake -DROOT=<source root> -DWORK=<scratch folder> -P run_octave.cmake
find_program(MKOCTFILE mkoctfile)
find_program(OCTAVE_CLI octave-cli)
if(NOT MKOCTFILE OR NOT OCTAVE_CLI OR NOT EXISTS "${MKOCTFILE}" OR NOT EXISTS "${OCTAVE_CLI}")
  message("SKIPPED: mkoctfile or octave-cli not found; install the Debian packages octave and "
          "liboctave-dev (make deps) to run the path functions in Octave")
  return()
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(flags "CXXFLAGS=-O2 -fvisibility=hidden -Wall -Wextra -Werror")
# Shared sources are compiled once, then linked into each module.
foreach(source IN ITEMS path_functions shell folderpick_module dosalias_module)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${flags} ${MKOCTFILE} --mex -c -I${ROOT}
            -o ${WORK}/${source}.o ${ROOT}/pathutil/${source}.cpp
    WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "mkoctfile failed to compile ${source}.cpp")
  endif()
endforeach()
find_program(NM nm)
foreach(module IN ITEMS folderpick dosalias)
  execute_process(
    COMMAND ${MKOCTFILE} --mex -Wl,--version-script=${ROOT}/pathutil/module.map
            -o ${WORK}/${module}.mex ${WORK}/${module}_module.o ${WORK}/path_functions.o
            ${WORK}/shell.o
    WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "mkoctfile failed to link ${module}.mex")
  endif()
  # The module must export nothing but its entry point.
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
