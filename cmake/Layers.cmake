# Layers: one library per source folder, whose headers only the libraries that link it can
# include. A folder may use the folders it links (the layers below it), never one above it or
# beside it; an include against that direction fails to compile.
#
# skein_layer_root(<target> <folder>)
#   Gives <target> the include root of the layer <folder> (an absolute path): a folder of the
#   build tree holding one symbolic link, named like <folder>'s last component, to <folder>.
#   The root is a PUBLIC include directory, so code includes the layer's headers by their
#   qualified name ("platform/process.hpp") in <target> and in the targets that link it, and
#   nowhere else. The folder that holds the layer folders must never be an include directory
#   itself: through it every layer would see every other.
#
# skein_layer_refusal_test(<name> FROM <target> INCLUDE <header> FOUND_BY <other target>)
#   The test <name> compiles a file whose only line includes <header> with the include path of
#   <target>, and passes when the compiler cannot find the header: <target> cannot reach the
#   header's layer. The same file is also compiled with the include path of <other target> as
#   part of the normal build, so a header that moves or is renamed breaks the build instead of
#   letting the test pass for the wrong reason.
#
# skein_layer_parent_include_test(<name> <folder>...)
#   The test <name> fails when a file in one of the folders includes a header by a path with
#   "..": the compiler looks for such a path next to the including file first, which steps
#   around the include roots.

if(CMAKE_SCRIPT_MODE_FILE)
  # cmake -DFOLDERS=<folder>;... -P Layers.cmake: the check of skein_layer_parent_include_test.
  set(found "")
  foreach(folder IN LISTS FOLDERS)
    file(GLOB_RECURSE files "${folder}/*")
    foreach(file IN LISTS files)
      file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\.")
      foreach(line IN LISTS lines)
        string(APPEND found "${file}: ${line}\n")
      endforeach()
    endforeach()
  endforeach()
  if(found)
    message(FATAL_ERROR "Headers included by a path with \"..\" (include them by their "
                        "qualified name):\n${found}")
  endif()
  return()
endif()

function(skein_layer_root target folder)
  get_filename_component(name "${folder}" NAME)
  set(root "${CMAKE_CURRENT_BINARY_DIR}/layers/${target}")
  file(MAKE_DIRECTORY "${root}")
  file(CREATE_LINK "${folder}" "${root}/${name}" SYMBOLIC)
  target_include_directories(${target} PUBLIC "${root}")
endfunction()

function(skein_layer_refusal_test name)
  cmake_parse_arguments(L "" "FROM;INCLUDE;FOUND_BY" "" ${ARGN})
  if(NOT L_FROM OR NOT L_INCLUDE OR NOT L_FOUND_BY)
    message(FATAL_ERROR "skein_layer_refusal_test(${name}): FROM, INCLUDE and FOUND_BY are needed")
  endif()
  set(probe "${CMAKE_CURRENT_BINARY_DIR}/layers/${name}.cpp")
  file(CONFIGURE OUTPUT "${probe}" CONTENT "#include \"${L_INCLUDE}\"\n")

  add_library(${name}_found OBJECT "${probe}")
  target_link_libraries(${name}_found PRIVATE ${L_FOUND_BY})

  add_library(${name}_refused OBJECT EXCLUDE_FROM_ALL "${probe}")
  target_link_libraries(${name}_refused PRIVATE ${L_FROM})

  # The message of GCC ("x.hpp: No such file or directory") or of clang ("'x.hpp' file not
  # found") about this header; any other failure leaves the test failed.
  string(REPLACE "." "\\." header "${L_INCLUDE}")
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target ${name}_refused)
  set_tests_properties(${name} PROPERTIES
    PASS_REGULAR_EXPRESSION "${header}'?:? (No such file or directory|file not found)"
    # Builds in the one build tree wait for each other.
    RESOURCE_LOCK skein_build_tree
    LABELS unit)
endfunction()

function(skein_layer_parent_include_test name)
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} "-DFOLDERS=${ARGN}" -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
  set_tests_properties(${name} PROPERTIES LABELS unit)
endfunction()
