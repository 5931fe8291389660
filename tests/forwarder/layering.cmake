# Checks that the build refuses every include across the forwarder's layers that the layering
# forbids, with the real compile flags of each layer library.
#
#   cmake -DCOMPILE_COMMANDS=<build>/compile_commands.json -DSOURCE_DIR=<source>/forwarder
#         -DWORK_DIR=<scratch folder> -P layering.cmake
#
# For each layer: a real #include of a header of every layer it may not use must fail to
# compile, as a header that is not found; every layer it may use must be found. Sources must not
# reach around the include roots with a relative "../" include.
cmake_minimum_required(VERSION 3.25)

# The layering, written out here on its own so that a change to the build's rules cannot
# quietly change what is checked:
#
#   main -> listen -> inbound -> {outbound, relay} -> transport -> wire -> config -> core
set(layers core config wire transport outbound relay inbound listen)
set(uses_core core)
set(uses_config config core)
set(uses_wire wire config core)
set(uses_transport transport wire config core)
set(uses_outbound outbound transport wire config core)
set(uses_relay relay transport wire config core)
set(uses_inbound inbound outbound relay transport wire config core)
set(uses_listen listen inbound outbound relay transport wire config core)

# Every folder of the forwarder is a layer of the list.
file(GLOB folders LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY "${SOURCE_DIR}/${folder}" AND NOT folder IN_LIST layers)
    message(FATAL_ERROR "forwarder/${folder} is not a layer of the layering check")
  endif()
endforeach()
file(READ "${COMPILE_COMMANDS}" commands)
string(JSON commandCount LENGTH "${commands}")
math(EXPR lastCommand "${commandCount} - 1")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(failures "")

# The compiler and the include and definition flags of the first source of the layer's folder.
function(flags_of layer out)
  foreach(i RANGE ${lastCommand})
    string(JSON file GET "${commands}" ${i} file)
    if(NOT file MATCHES "^${SOURCE_DIR}/${layer}/[^/]+\\.cpp$")
      continue()
    endif()
    string(JSON command GET "${commands}" ${i} command)
    separate_arguments(words UNIX_COMMAND "${command}")
    list(GET words 0 compiler)
    set(kept ${compiler})
    set(takeNext FALSE)
    foreach(word IN LISTS words)
      if(takeNext)
        list(APPEND kept "${word}")
        set(takeNext FALSE)
      elseif(word STREQUAL "-isystem" OR word STREQUAL "-I")
        list(APPEND kept "${word}")
        set(takeNext TRUE)
      elseif(word MATCHES "^-(I|D|isystem|std=)")
        list(APPEND kept "${word}")
      endif()
    endforeach()
    set(${out} "${kept}" PARENT_SCOPE)
    return()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# A header of the folder, to include.
function(header_of layer out)
  file(GLOB headers RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/${layer}/*.hpp")
  list(SORT headers)
  list(GET headers 0 first)
  set(${out} "${first}" PARENT_SCOPE)
endfunction()

foreach(layer IN LISTS layers)
  flags_of(${layer} flags)
  if(NOT flags)
    list(APPEND failures "${layer}: no compile command found for its sources")
    continue()
  endif()
  set(visible ${uses_${layer}})

  set(seen "")
  foreach(other IN LISTS layers)
    header_of(${other} header)
    if(other IN_LIST visible)
      string(APPEND seen "#if !__has_include(\"${header}\")\n#error \"${header} not found\"\n#endif\n")
      continue()
    endif()
    set(probe "${WORK_DIR}/${layer}_includes_${other}.cpp")
    file(WRITE "${probe}" "#include \"${header}\"\n")
    execute_process(COMMAND ${flags} -fsyntax-only -x c++ "${probe}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(status EQUAL 0)
      list(APPEND failures "${layer} may include ${header}, of the layer ${other} above or beside it")
    elseif(NOT output MATCHES "${header}: No such file or directory")
      list(APPEND failures "${layer} including ${header} failed for another reason:\n${output}")
    endif()
  endforeach()

  set(probe "${WORK_DIR}/${layer}_sees_its_own.cpp")
  file(WRITE "${probe}" "${seen}")
  execute_process(COMMAND ${flags} -fsyntax-only -x c++ "${probe}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    list(APPEND failures "${layer} does not see a layer it may use:\n${output}")
  endif()
endforeach()

file(GLOB_RECURSE sources "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp")
foreach(source IN LISTS sources)
  file(STRINGS "${source}" relative REGEX "^#include \"\\.\\./")
  if(relative)
    list(APPEND failures "${source} includes around the include roots: ${relative}")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
list(LENGTH layers count)
message(STATUS "the include roots of ${count} layers refuse every include they must")
