# Writes every quoted #include of the repository with its folder:
#   cmake -DSOURCE_DIR=<repository> [-DCHECK=ON] -P scripts/qualify_includes.cmake
# With CHECK it writes nothing and fails, naming each include that has no folder (a test
# runs it so).
# The rule (the include roots, and the generated headers, are in cmake/IncludeRoots.cmake):
# a quoted include names the header by its path from the include root of the header's part
# of the repository, so that it always holds a "/"; generated headers are named by the
# folder they are generated for ("proto/health.pb.h", "version/velmor_version.h"); Qt's
# "<name>.moc" stays as moc wants it.
# A bare name is resolved first in the including file's own folder, then in the folders
# whose libraries publish themselves without a folder today (bare_dirs below); a name found
# in none or in two of them is reported and left alone.
# The build follows with one change per library: its include directory becomes the root
# above (the generated headers go into gen/proto/ and include/version/).
cmake_minimum_required(VERSION 3.20)

if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<repository> [-DCHECK=ON] -P qualify_includes.cmake")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/IncludeRoots.cmake")

set(bare_dirs tests/support Mirvex/core/records Mirvex/shell Selvig template Mirvex-Updater
              tools/edoklady-sim bench/common lib/version Corvane-eDoklady-CZ)

file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.cc" "${SOURCE_DIR}/*.h.in")
list(FILTER sources EXCLUDE REGEX "(^|/)(build|node_modules|\\.[^/]*)/")

set(problems "")
set(changed 0)
foreach(source IN LISTS sources)
  file(READ "${SOURCE_DIR}/${source}" text)
  string(REGEX MATCHALL "#[ \t]*include[ \t]*\"[^\"/]*\"" bare "${text}")
  if(NOT bare)
    continue()
  endif()
  get_filename_component(dir "${source}" DIRECTORY)
  set(new_text "${text}")
  foreach(line IN LISTS bare)
    string(REGEX REPLACE ".*\"([^\"]*)\"" "\\1" name "${line}")
    if(name MATCHES "\\.moc$")
      continue()
    endif()
    set(found "")
    foreach(generated IN LISTS velmor_generated_headers)
      get_filename_component(generated_name "${generated}" NAME)
      if(generated_name STREQUAL name)
        set(found "${generated}")
      endif()
    endforeach()
    if(NOT found)
      set(candidates "")
      if(EXISTS "${SOURCE_DIR}/${dir}/${name}")
        list(APPEND candidates "${dir}/${name}")
      else()
        foreach(bare_dir IN LISTS bare_dirs)
          if(EXISTS "${SOURCE_DIR}/${bare_dir}/${name}")
            list(APPEND candidates "${bare_dir}/${name}")
          endif()
        endforeach()
      endif()
      list(LENGTH candidates count)
      if(NOT count EQUAL 1)
        list(APPEND problems "${source}: \"${name}\" found in ${count} places: ${candidates}")
        continue()
      endif()
      velmor_include_name("${candidates}" found)
    endif()
    string(REPLACE "\"${name}\"" "\"${found}\"" new_line "${line}")
    string(REPLACE "${line}" "${new_line}" new_text "${new_text}")
    message(STATUS "${source}: \"${name}\" -> \"${found}\"")
  endforeach()
  if(NOT new_text STREQUAL text)
    math(EXPR changed "${changed} + 1")
    if(NOT CHECK)
      file(WRITE "${SOURCE_DIR}/${source}" "${new_text}")
    endif()
  endif()
endforeach()

message(STATUS "${changed} files with bare includes")
if(CHECK AND changed GREATER 0)
  message(FATAL_ERROR "Includes without their folder (cmake -DSOURCE_DIR=. -P scripts/qualify_includes.cmake writes them)")
endif()
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "Not resolved:\n  ${text}")
endif()
