# Keeps the gateway's layers pointing one way:
#   cmake -DSOURCE_DIR=<repository> -P check_layers.cmake
# reads every quoted #include of Corvane-eDoklady-CZ/** and of the programs outside it that
# use gateway headers (packaging/, fuzz/) and fails when
#   - an include names no folder ("logger.h" for "common/logger.h"),
#   - a folder includes a folder that is not below it in the table that follows,
#   - a folder of the gateway is missing from that table (a new folder needs its place), or
#   - an included gateway header does not exist (a moved header left behind in a program
#     that only a special build compiles, such as the fuzz targets).
# It also reads every #include of Mirvex/** and lib/** and fails when a file outside the
# programs' edges (the table proto_edges below) includes a generated protocol header
# (*.pb.h), quoted or angled, by any path.
cmake_minimum_required(VERSION 3.20)

if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<repository> -P check_layers.cmake")
endif()
set(gateway_dir "${SOURCE_DIR}/Corvane-eDoklady-CZ")

# The layers, top to bottom, each with the folders it may include. "main" is the program's
# main.cpp; "programs" are packaging/ and fuzz/; "tests" holds the tests over several layers.
set(below_programs host handlers service monitor site backend registry common)
set(below_main host handlers service monitor site backend registry common)
set(below_tests host handlers service monitor site backend registry common)
set(below_host handlers service monitor site backend registry common)
set(below_handlers service monitor site registry common)
set(below_service monitor site backend registry common)
set(below_monitor site registry common)
set(below_site registry common)
set(below_backend registry common)
set(below_registry common)
set(below_common "")
# Folders without sources of their own.
set(not_code data)

# The gateway's folders, as include paths name them ("site/context.h" -> site).
file(GLOB entries LIST_DIRECTORIES true RELATIVE "${gateway_dir}" "${gateway_dir}/*")
set(gateway_folders "")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${gateway_dir}/${entry}" AND NOT entry IN_LIST not_code)
    list(APPEND gateway_folders "${entry}")
  endif()
endforeach()

set(faults "")
foreach(folder IN LISTS gateway_folders)
  if(NOT DEFINED below_${folder})
    list(APPEND faults "Corvane-eDoklady-CZ/${folder}/ has no place in the layer table of check_layers.cmake")
  endif()
endforeach()

# Every source file with the layer it belongs to.
set(pattern_list "")
foreach(folder IN LISTS gateway_folders)
  list(APPEND pattern_list "${gateway_dir}/${folder}/*.h" "${gateway_dir}/${folder}/*.cpp")
endforeach()
file(GLOB_RECURSE gateway_sources ${pattern_list})
file(GLOB main_sources "${gateway_dir}/*.h" "${gateway_dir}/*.cpp")
file(GLOB_RECURSE program_sources
  "${SOURCE_DIR}/packaging/*.h" "${SOURCE_DIR}/packaging/*.cpp"
  "${SOURCE_DIR}/fuzz/*.h" "${SOURCE_DIR}/fuzz/*.cpp")

foreach(source IN LISTS gateway_sources main_sources program_sources)
  file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
  if(source IN_LIST program_sources)
    set(layer programs)
  elseif(source IN_LIST main_sources)
    set(layer main)
  else()
    file(RELATIVE_PATH inside "${gateway_dir}" "${source}")
    string(REGEX REPLACE "/.*" "" layer "${inside}")
  endif()
  if(NOT DEFINED below_${layer})
    continue()  # reported above
  endif()

  file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
    if(NOT header MATCHES "/")
      if(NOT header MATCHES "\\.moc$")  # Qt's moc output is named as moc wants it
        list(APPEND faults "${shown} includes \"${header}\" without its folder")
      endif()
      continue()
    endif()
    string(REGEX REPLACE "/.*" "" target "${header}")
    if(NOT target IN_LIST gateway_folders)
      continue()  # not a gateway header (a library of the repository, a generated file)
    endif()
    if(NOT EXISTS "${gateway_dir}/${header}")
      list(APPEND faults "${shown} includes \"${header}\", which does not exist")
    endif()
    if(target STREQUAL layer)
      continue()
    endif()
    if(NOT target IN_LIST below_${layer})
      list(APPEND faults "${shown} (${layer}) includes \"${header}\": ${target} is not below ${layer}")
    endif()
  endforeach()
endforeach()

# The generated protocol headers stay at the programs' edges, the paths that begin with one
# of these; tests (*_test.cpp, *_fixture.h, tests/ folders) play peers and may use them.
set(proto_edges
  Corvane-eDoklady-CZ/handlers/ Corvane-eDoklady-CZ/host/ Mirvex/core/gateway/
  lib/verification/wire.
  # The service of the standard health protocol.
  Corvane-eDoklady-CZ/monitor/
  # The packaging check's program that plays many desktops.
  packaging/audit_flood.cpp
  # For now: the gateway's backend and service still take and give the protocol's
  # messages; they move onto lib/verification next, and these two lines go.
  Corvane-eDoklady-CZ/backend/ Corvane-eDoklady-CZ/service/)
file(GLOB_RECURSE desktop_and_lib_sources
  "${SOURCE_DIR}/Mirvex/*.h" "${SOURCE_DIR}/Mirvex/*.cpp"
  "${SOURCE_DIR}/lib/*.h" "${SOURCE_DIR}/lib/*.cpp")
list(FILTER desktop_and_lib_sources EXCLUDE REGEX "/node_modules/")
foreach(source IN LISTS gateway_sources main_sources program_sources desktop_and_lib_sources)
  file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
  if(shown MATCHES "(_test\\.cpp|_fixture\\.h)$|(^|/)tests/")
    continue()
  endif()
  set(edge FALSE)
  foreach(prefix IN LISTS proto_edges)
    string(FIND "${shown}" "${prefix}" at)
    if(at EQUAL 0)
      set(edge TRUE)
    endif()
  endforeach()
  if(edge)
    continue()
  endif()
  file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]*\\.pb\\.h[>\"]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*" "\\1" header "${line}")
    list(APPEND faults "${shown} includes \"${header}\": generated protocol types belong at the edges (lib/verification/model.h has the plain ones)")
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "The gateway's layers point the wrong way:\n  ${text}")
endif()
list(LENGTH gateway_sources gateway_count)
list(LENGTH program_sources program_count)
message(STATUS "Layers point one way (${gateway_count} gateway and ${program_count} program sources read)")
