# Keeps the repository's layers pointing one way:
#   cmake -DSOURCE_DIR=<repository> -P check_layers.cmake
# reads every #include of every source of the repository (quoted, angled and relative), finds
# the header it names as the compiler would (the file's own folder first for a quoted one,
# then the include roots of cmake/IncludeRoots.cmake), follows the headers of the repository
# that it reaches through other headers, and fails when
#   - a file reaches a header of a folder that the table below does not let its own folder
#     see (directly, or through a header that includes it: what a header includes, every
#     file that includes it sees),
#   - an include names its header relative to the including file ("../site/config.h", or
#     "gateway/calls.h" in Mirvex/core for "core/gateway/calls.h"),
#   - a quoted include names no folder ("logger.h" for "common/logger.h"; Qt's .moc files
#     excepted),
#   - an include names a header, in one of the repository's folders, that does not exist (a
#     moved header left behind in a program that only a special build compiles, such as the
#     fuzz targets), or two headers under two include roots,
#   - a folder that holds sources has no place in the table (a new folder needs its place),
#     or the table names a folder it does not declare,
#   - a library or program of the build links a library of a folder that its own may not
#     include (target_link_libraries against the same table),
#   - an edge of PENDING below no longer occurs (the list shrinks as the code is mended).
cmake_minimum_required(VERSION 3.20)

if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<repository> -P check_layers.cmake")
endif()
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/IncludeRoots.cmake")

# layer(<folder> <what it may include>...): a folder of the repository, with the folders whose
# headers its sources may reach besides its own. A name in the list is a row's folder from the
# repository ("lib/velmor", "edoklady"), else looked up beside <folder>, then beside each folder
# above it ("service" next to Corvane-eDoklady-CZ/handlers is Corvane-eDoklady-CZ/service). A
# folder that has folders of the table below it is their area: every folder of its sources
# needs its own row, its own sources (a program's main.cpp) belong to it. A layer's list names
# everything the folder sees, also what it sees through the headers of another folder.
# program(<folder> <what it builds on>...): a folder at the top (tests, benchmarks, fuzz
# targets, packaging), which sees what the folders it names see.
set(layers "")
set(programs "")
macro(layer folder)
  list(APPEND layers "${folder}")
  set(may_${folder} ${ARGN})
endmacro()
macro(program folder)
  layer("${folder}" ${ARGN})
  list(APPEND programs "${folder}")
endmacro()

# Libraries of the whole repository, bottom up.
layer(lib/platform)
layer(lib/velmor platform)
layer(lib/version lib/velmor)
layer(lib/http)
layer(proto)
# What both programs carry for one verification; its wire part (wire.h) converts to and from
# the generated protocol headers.
layer(lib/verification proto)
layer(template)
layer(mTLS lib/velmor)
layer(mTLS/testing mTLS lib/velmor)
layer(edoklady mTLS lib/velmor lib/http lib/verification)

# The gateway, top to bottom. Its main.cpp belongs to Corvane-eDoklady-CZ itself. The
# generated protocol headers (proto) only where a row names them.
set(gateway_libraries lib/velmor lib/platform lib/version lib/http lib/verification mTLS edoklady)
layer(Corvane-eDoklady-CZ host handlers service monitor site backend registry common proto
      ${gateway_libraries})
layer(Corvane-eDoklady-CZ/tests host handlers service monitor site backend registry common proto
      ${gateway_libraries})
layer(Corvane-eDoklady-CZ/host handlers service monitor site backend registry common proto
      ${gateway_libraries})
layer(Corvane-eDoklady-CZ/handlers service monitor site registry common proto
      ${gateway_libraries})
layer(Corvane-eDoklady-CZ/service monitor site backend registry common proto ${gateway_libraries})
layer(Corvane-eDoklady-CZ/monitor site registry common proto ${gateway_libraries})
layer(Corvane-eDoklady-CZ/site registry common ${gateway_libraries})
layer(Corvane-eDoklady-CZ/backend registry common proto ${gateway_libraries})
layer(Corvane-eDoklady-CZ/registry common lib/velmor)
layer(Corvane-eDoklady-CZ/common lib/velmor)

# The desktop application: the shell over the core's features over the core.
set(desktop_libraries lib/velmor lib/platform lib/verification template)
layer(Mirvex/shell frontend core core/epd core/export core/flow core/gateway core/outputs core/printqr
      core/qr core/records core/requests core/trigger core/password lib/version
      ${desktop_libraries})
layer(Mirvex/core/requests core core/epd core/export core/flow core/outputs core/password
      core/printqr core/qr core/records core/gateway ${desktop_libraries})
layer(Mirvex/core/trigger core core/export core/flow core/outputs core/records core/gateway
      core/printqr core/qr ${desktop_libraries})
layer(Mirvex/core/outputs core core/flow core/gateway core/records core/qr core/printqr
      ${desktop_libraries})
layer(Mirvex/core/epd core core/outputs core/qr core/records core/gateway ${desktop_libraries})
layer(Mirvex/core/export core core/outputs core/records core/gateway lib/http
      ${desktop_libraries})
layer(Mirvex/core/flow core core/gateway core/printqr core/qr core/records ${desktop_libraries})
layer(Mirvex/core/printqr core core/gateway core/qr core/records ${desktop_libraries})
layer(Mirvex/core/password core core/gateway ${desktop_libraries})
layer(Mirvex/core/platform core core/gateway ${desktop_libraries})
layer(Mirvex/core ${desktop_libraries})
layer(Mirvex/core/gateway core proto mTLS ${desktop_libraries})
layer(Mirvex/core/records ${desktop_libraries})
layer(Mirvex/core/qr)
layer(Mirvex/data core/qr lib/velmor)
# The pages' build: their attribute lists written from the attribute table.
layer(Mirvex/frontend lib/verification)

# The console tools, the tools beside the programs.
layer(Selvig lib/velmor lib/version mTLS)
layer(Mirvex-Updater lib/velmor lib/version)
layer(tools/edoklady-sim lib/velmor mTLS mTLS/testing)
layer(tools/Mirvex-Template Mirvex/core/records lib/velmor lib/verification template)

# What only tests, benchmarks and fuzz targets use, and those programs themselves.
set(testing tests/support tools/edoklady-sim mTLS/testing)
program(tests/support tools/edoklady-sim mTLS/testing lib/platform proto)
program(tests/standby ${testing} proto Mirvex/core/flow Mirvex/core/printqr)
program(tests/desktop ${testing})
program(packaging Corvane-eDoklady-CZ/host)
program(fuzz Corvane-eDoklady-CZ/backend Corvane-eDoklady-CZ/site Mirvex/core/password
        Mirvex/core/printqr Mirvex/core/trigger edoklady)
program(bench/common edoklady)
program(bench/edoklady common mTLS/testing)
program(bench/gateway common Corvane-eDoklady-CZ/registry mTLS/testing proto)
program(bench/registry Corvane-eDoklady-CZ/registry)
program(bench/qr Mirvex/core/epd)
program(bench/template Mirvex/core/records)
program(bench/desktop)

# Sources of tests next to the code (a *_test.cpp, a fixture, a fake) also see the testing
# folders above, and what those see.
set(test_source_pattern "(_test\\.cpp|_testing\\.(h|cpp)|_fixture\\.h|/test_[^/]*\\.h|/fake_[^/]*\\.h)$")

# Edges that the code still has and that the work under way removes: each is reported, not
# failed, while it occurs, and fails once it no longer does. "a -> b": a folder (or a single
# source) a that reaches a header of b; what that header includes is not followed.
# (-DPENDING=<edges> replaces the list: the self-test judges made-up trees.)
if(NOT DEFINED PENDING)
  set(PENDING
    # the service's headers show the backend's interface to the handlers
    "Corvane-eDoklady-CZ/handlers -> Corvane-eDoklady-CZ/backend"
    # the desktop's App (core/app.h) owns the gateway connection that uses the core's headers
    "Mirvex/core -> Mirvex/core/gateway"
    # the outputs' interface and their registration share a folder
    "Mirvex/core/outputs -> Mirvex/core/epd"
    "Mirvex/core/outputs -> Mirvex/core/export"
    # tests over both programs, in the folder of one layer
    "Mirvex/core/export/attributes_roundtrip_test.cpp -> Corvane-eDoklady-CZ/backend"
    "Mirvex/core/export/attributes_roundtrip_test.cpp -> Mirvex/core/flow"
    "Mirvex/core/export/attributes_roundtrip_test.cpp -> edoklady"
    "template/template_test.cpp -> Mirvex/core/records")
endif()

# Folders whose sources are not the repository's own (build trees, the web pages' packages).
set(skipped_folders build node_modules)

# --- the table, resolved -------------------------------------------------------------------
set(faults "")

# Looks `name` up as a row of the table from `folder` outward.
function(resolve_layer folder name out)
  if(name IN_LIST layers)
    set(${out} "${name}" PARENT_SCOPE)
    return()
  endif()
  set(scope "${folder}")
  while(TRUE)
    get_filename_component(scope "${scope}" DIRECTORY)
    if(scope STREQUAL "")
      break()
    endif()
    if("${scope}/${name}" IN_LIST layers)
      set(${out} "${scope}/${name}" PARENT_SCOPE)
      return()
    endif()
  endwhile()
  # A program's own folder names its layers from itself (Corvane-eDoklady-CZ: "host").
  if("${folder}/${name}" IN_LIST layers)
    set(${out} "${folder}/${name}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(areas "")
foreach(folder IN LISTS layers)
  set(resolved "")
  foreach(name IN LISTS may_${folder})
    resolve_layer("${folder}" "${name}" found)
    if(found)
      list(APPEND resolved "${found}")
    else()
      list(APPEND faults "the layer table lets ${folder} include \"${name}\", which is not in the table")
    endif()
  endforeach()
  set(may_${folder} ${resolved})
  get_filename_component(parent "${folder}" DIRECTORY)
  while(NOT parent STREQUAL "")
    list(APPEND areas "${parent}")
    get_filename_component(parent "${parent}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES areas)
foreach(folder IN LISTS programs)
  set(seen "")
  set(queue ${may_${folder}})
  while(queue)
    list(POP_FRONT queue next)
    if(NOT next IN_LIST seen)
      list(APPEND seen "${next}")
      list(APPEND queue ${may_${next}})
    endif()
  endwhile()
  set(may_${folder} ${seen})
endforeach()
set(testing_allowed ${testing})
foreach(folder IN LISTS testing)
  list(APPEND testing_allowed ${may_${folder}})
endforeach()

# --- the sources and their layers ----------------------------------------------------------
file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.cc" "${SOURCE_DIR}/*.h.in")
list(JOIN skipped_folders "|" skipped)
list(FILTER sources EXCLUDE REGEX "(^|/)(${skipped}|\\.[^/]*)/")

# The row of the table that `path` belongs to, or "" with a fault for a folder without one.
function(layer_of path out)
  get_property(known GLOBAL PROPERTY "layer_of_${path}" SET)
  if(known)
    get_property(folder GLOBAL PROPERTY "layer_of_${path}")
    set(${out} "${folder}" PARENT_SCOPE)
    return()
  endif()
  # The nearest folder above that is a row or holds rows.
  set(folder "${path}")
  while(TRUE)
    get_filename_component(folder "${folder}" DIRECTORY)
    if(folder IN_LIST layers OR folder IN_LIST areas OR folder STREQUAL "")
      break()
    endif()
  endwhile()
  string(LENGTH "${folder}" n)
  if(n GREATER 0)
    math(EXPR n "${n} + 1")
  endif()
  string(SUBSTRING "${path}" ${n} -1 rest)
  # Inside a folder that holds rows, each folder needs its own row; so does a source
  # directly in such a folder that is no row itself (the repository's top holds none).
  if((folder STREQUAL "" OR folder IN_LIST areas)
     AND (rest MATCHES "/" OR NOT (folder STREQUAL "" OR folder IN_LIST layers)))
    string(REGEX REPLACE "/.*" "" sub "${rest}")
    if(NOT rest MATCHES "/")
      set(missing "${folder}")
    elseif(folder STREQUAL "")
      set(missing "${sub}")
    else()
      set(missing "${folder}/${sub}")
    endif()
    set_property(GLOBAL APPEND PROPERTY layer_faults
                 "${missing}/ has no place in the layer table of check_layers.cmake")
    set(folder "")
  endif()
  set_property(GLOBAL PROPERTY "layer_of_${path}" "${folder}")
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

# The repository path of the header that `name` (as written in `source`) names, "" for a
# header outside the repository; records faults of the include itself.
function(find_header source kind name out)
  set(${out} "" PARENT_SCOPE)
  get_filename_component(dir "${source}" DIRECTORY)
  if(name MATCHES "^\\.\\.?/")
    set_property(GLOBAL APPEND PROPERTY layer_faults
                 "${source} includes \"${name}\" relative to itself (name it from its include root)")
    get_filename_component(full "${name}" ABSOLUTE BASE_DIR "${SOURCE_DIR}/${dir}")
    file(RELATIVE_PATH found "${SOURCE_DIR}" "${full}")
    if(found MATCHES "^\\.\\./")
      return()  # outside the repository
    endif()
    # A generated header, as the build tree mirrors the sources, names its source folder.
    velmor_include_name("${found}" found_name)
    if(found_name IN_LIST velmor_generated_headers
       OR (EXISTS "${full}" AND NOT IS_DIRECTORY "${full}"))
      set(${out} "${found}" PARENT_SCOPE)
    endif()
    return()
  endif()
  if(kind STREQUAL "\"" AND NOT name MATCHES "/")
    if(NOT name MATCHES "\\.moc$")  # Qt's moc output is named as moc wants it
      set_property(GLOBAL APPEND PROPERTY layer_faults
                   "${source} includes \"${name}\" without its folder")
    endif()
  endif()
  # Under the include roots, as every other file would find it.
  set(candidates "")
  set(missing "")
  set(roots ${velmor_include_roots} "")  # the last root is the repository
  get_filename_component(name_dir "${name}" DIRECTORY)
  foreach(root IN LISTS roots)
    if(name IN_LIST velmor_generated_headers)
      if(IS_DIRECTORY "${SOURCE_DIR}/${root}${name_dir}")
        list(APPEND candidates "${root}${name}")
      endif()
    elseif(EXISTS "${SOURCE_DIR}/${root}${name}" AND NOT IS_DIRECTORY "${SOURCE_DIR}/${root}${name}")
      list(APPEND candidates "${root}${name}")
    elseif(NOT name_dir STREQUAL "" AND IS_DIRECTORY "${SOURCE_DIR}/${root}${name_dir}")
      set(missing "${root}${name_dir}/")
    endif()
  endforeach()
  # The compiler looks beside the including file first.
  if(kind STREQUAL "\"" AND NOT dir STREQUAL "" AND EXISTS "${SOURCE_DIR}/${dir}/${name}"
     AND NOT IS_DIRECTORY "${SOURCE_DIR}/${dir}/${name}")
    if(name MATCHES "/" AND NOT "${dir}/${name}" IN_LIST candidates)
      set_property(GLOBAL APPEND PROPERTY layer_faults
                   "${source} includes \"${name}\" from its own folder (name it from its include root)")
    endif()
    set(${out} "${dir}/${name}" PARENT_SCOPE)
    return()
  endif()
  list(LENGTH candidates count)
  if(count EQUAL 0 AND missing)
    set_property(GLOBAL APPEND PROPERTY layer_faults
                 "${source} includes \"${name}\", which does not exist in ${missing}")
  elseif(count GREATER 1)
    list(JOIN candidates " and " both)
    set_property(GLOBAL APPEND PROPERTY layer_faults
                 "${source} includes \"${name}\", which names ${both}")
    set(candidates "")
  endif()
  set(${out} "${candidates}" PARENT_SCOPE)
endfunction()

# Every file's includes of the repository's own headers, once: includes_<path> holds
# "<header path>|<name as written>" pairs.
set(reached "${sources}")
while(reached)
  list(POP_FRONT reached file)
  if(DEFINED includes_${file})
    continue()
  endif()
  set(includes_${file} "")
  if(NOT EXISTS "${SOURCE_DIR}/${file}")
    continue()  # generated
  endif()
  file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "[<\"]([^>\"]*)[>\"]" written "${line}")
    set(name "${CMAKE_MATCH_1}")
    string(SUBSTRING "${written}" 0 1 kind)
    find_header("${file}" "${kind}" "${name}" header)
    if(header)
      list(APPEND includes_${file} "${header}|${name}")
      list(APPEND reached "${header}")
    endif()
  endforeach()
endwhile()

# Each source against its row, through every header it reaches.
set(seen_pending "")
foreach(source IN LISTS sources)
  layer_of("${source}" layer)
  if(layer STREQUAL "")
    continue()  # reported
  endif()
  set(allowed "${layer}" ${may_${layer}})
  if(source MATCHES "${test_source_pattern}")
    list(APPEND allowed ${testing_allowed})
  endif()
  # Breadth first over the headers reached, each with the chain of names that reaches it.
  set(visited "${source}")
  set(queue "${source}")
  set(chain_${source} "")
  set(refused "")
  while(queue)
    list(POP_FRONT queue file)
    foreach(pair IN LISTS includes_${file})
      string(REGEX REPLACE "\\|.*" "" header "${pair}")
      string(REGEX REPLACE "^[^|]*\\|" "" name "${pair}")
      if(header IN_LIST visited)
        continue()
      endif()
      list(APPEND visited "${header}")
      if(chain_${file})
        set(chain_${header} "${chain_${file}}, which includes \"${name}\"")
      else()
        set(chain_${header} "includes \"${name}\"")
      endif()
      layer_of("${header}" target)
      if(target STREQUAL "" OR target IN_LIST allowed)
        list(APPEND queue "${header}")
        continue()
      endif()
      set(edge "")
      foreach(from "${layer}" "${source}")
        if("${from} -> ${target}" IN_LIST PENDING)
          set(edge "${from} -> ${target}")
        endif()
      endforeach()
      if(edge)  # what lies behind it comes with it
        list(APPEND seen_pending "${edge}")
        continue()
      endif()
      if(NOT target IN_LIST refused)  # one fault per source and folder
        list(APPEND refused "${target}")
        list(APPEND faults
             "${source} (${layer}) ${chain_${header}}: ${target} is not below ${layer}")
      endif()
    endforeach()
  endwhile()
  foreach(file IN LISTS visited)
    unset(chain_${file})
  endforeach()
endforeach()

# Each library and program of the build against the same rows: the rows of a target's
# sources (add_library, add_executable, target_sources, velmor_add_test; for generated
# sources, the row of its CMakeLists.txt) are its rows; a target may link the targets of its
# own rows and of the rows they may include; a test target (one of its sources is a test's)
# also the testing rows. A pending edge of one of its sources holds for its links too.
# Targets made in loops or functions are not read.
file(GLOB_RECURSE lists LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/CMakeLists.txt")
list(FILTER lists EXCLUDE REGEX "(^|/)(${skipped}|\\.[^/]*)/")
set(targets "")
set(links "")
foreach(list_file IN LISTS lists)
  get_filename_component(dir "${list_file}" DIRECTORY)
  file(STRINGS "${SOURCE_DIR}/${list_file}" lines)
  list(FILTER lines EXCLUDE REGEX "^[ \t]*#")
  list(JOIN lines " " text)
  string(REGEX MATCHALL "(add_library|add_executable|target_sources|velmor_add_test)\\([^)]*\\)"
         made "${text}")
  foreach(command IN LISTS made)
    string(REGEX REPLACE "^[a-z_]*\\((.*)\\)$" "\\1" words "${command}")
    separate_arguments(words)
    list(POP_FRONT words target)
    if(target MATCHES "[$]")
      continue()  # made in a loop or a function
    endif()
    if(NOT target IN_LIST targets)
      list(APPEND targets "${target}")
      set(rows_of_${target} "")
      set(test_${target} FALSE)
      set(made_in_${target} "${dir}")
      set(sources_of_${target} "")
    endif()
    foreach(word IN LISTS words)
      if(word MATCHES "^[A-Za-z0-9_./-]+\\.(cpp|cc)$")
        if(NOT dir STREQUAL "")
          set(word "${dir}/${word}")
        endif()
        layer_of("${word}" row)
        list(APPEND rows_of_${target} ${row})
        list(APPEND sources_of_${target} "${word}")
        if(word MATCHES "${test_source_pattern}")
          set(test_${target} TRUE)
        endif()
      endif()
    endforeach()
    list(REMOVE_DUPLICATES rows_of_${target})
    # velmor_add_test(<name> SOURCES ... LIBS ... [LABELS ...]): a test, and its links.
    if(command MATCHES "^velmor_add_test")
      set(test_${target} TRUE)
      set(in_libs FALSE)
      foreach(word IN LISTS words)
        if(word MATCHES "^(SOURCES|LIBS|LABELS)$")
          string(COMPARE EQUAL "${word}" "LIBS" in_libs)
        elseif(in_libs)
          list(APPEND links "${target}|${word}|${list_file}")
        endif()
      endforeach()
    endif()
  endforeach()
  string(REGEX MATCHALL "target_link_libraries\\([^)]*\\)" linked "${text}")
  foreach(command IN LISTS linked)
    string(REGEX REPLACE "^[a-z_]*\\((.*)\\)$" "\\1" words "${command}")
    separate_arguments(words)
    list(POP_FRONT words target)
    foreach(word IN LISTS words)
      list(APPEND links "${target}|${word}|${list_file}")
    endforeach()
  endforeach()
endforeach()
foreach(target IN LISTS targets)
  if(NOT rows_of_${target} AND made_in_${target} IN_LIST layers)  # generated sources
    set(rows_of_${target} "${made_in_${target}}")
  endif()
endforeach()
# A target that holds the sources of several rows may link what one of them may include, a
# library of several rows when one of them may be included.
foreach(link IN LISTS links)
  string(REPLACE "|" ";" parts "${link}")
  list(GET parts 0 target)
  list(GET parts 1 library)
  list(GET parts 2 list_file)
  if(NOT target IN_LIST targets OR NOT library IN_LIST targets)
    continue()  # a test binary, or a library from outside the repository
  endif()
  set(verdict "refused")
  foreach(layer IN LISTS rows_of_${target})
    set(allowed "${layer}" ${may_${layer}})
    if(test_${target})
      list(APPEND allowed ${testing_allowed})
    endif()
    foreach(row IN LISTS rows_of_${library})
      if(row IN_LIST allowed)
        set(verdict "")
      elseif(verdict AND "${layer} -> ${row}" IN_LIST PENDING)
        set(verdict "${layer} -> ${row}")
      endif()
    endforeach()
  endforeach()
  foreach(from IN LISTS sources_of_${target})
    foreach(row IN LISTS rows_of_${library})
      if(verdict AND "${from} -> ${row}" IN_LIST PENDING)
        set(verdict "${from} -> ${row}")
      endif()
    endforeach()
  endforeach()
  if(NOT rows_of_${target} OR NOT rows_of_${library})
    set(verdict "")
  endif()
  if(verdict STREQUAL "refused")
    list(GET rows_of_${target} 0 layer)
    list(JOIN rows_of_${library} " and " rows)
    list(APPEND faults
         "${list_file}: ${target} (${layer}) links ${library}: ${rows} is not below ${layer}")
  elseif(verdict)
    list(APPEND seen_pending "${verdict}")
  endif()
endforeach()

list(REMOVE_DUPLICATES seen_pending)
foreach(edge IN LISTS PENDING)
  if(edge IN_LIST seen_pending)
    message(STATUS "Still to untie: ${edge}")
  else()
    list(APPEND faults "the pending edge \"${edge}\" no longer occurs: take it off the list")
  endif()
endforeach()

get_property(include_faults GLOBAL PROPERTY layer_faults)
list(APPEND faults ${include_faults})
if(faults)
  list(REMOVE_DUPLICATES faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "The layers point the wrong way:\n  ${text}")
endif()
list(LENGTH sources count)
message(STATUS "Layers point one way (${count} sources read)")
