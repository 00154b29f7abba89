# Runs check_layers.cmake over small made-up trees and compares its verdict:
#   cmake -DWORK_DIR=<scratch folder> -P check_layers_test.cmake
# Each case lists files as "path=include" (path below the repository; an empty include makes
# a file that includes nothing of the gateway; an include in <> is written angled).
cmake_minimum_required(VERSION 3.20)

if(NOT DEFINED WORK_DIR)
  message(FATAL_ERROR "usage: cmake -DWORK_DIR=<scratch folder> -P check_layers_test.cmake")
endif()
set(checker "${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake")
set(G Corvane-eDoklady-CZ)
set(failures "")

# expect: PASS, or the text the failure must name.
function(layer_case name expect)
  string(MAKE_C_IDENTIFIER "${name}" dir)
  set(root "${WORK_DIR}/${dir}")
  file(REMOVE_RECURSE "${root}")
  file(MAKE_DIRECTORY "${root}/${G}/common")
  foreach(entry IN LISTS ARGN)
    string(REGEX REPLACE "=.*" "" path "${entry}")
    string(REGEX REPLACE "^[^=]*=" "" header "${entry}")
    set(text "#pragma once\n")
    if(header MATCHES "^<")
      string(APPEND text "#include ${header}\n")
    elseif(header)
      string(APPEND text "#include \"${header}\"\n")
    endif()
    file(WRITE "${root}/${path}" "${text}")
  endforeach()
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${root} -P "${checker}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expect STREQUAL "PASS")
    if(NOT rc EQUAL 0)
      set(failures "${failures}\n${name}: expected to pass, failed:\n${out}" PARENT_SCOPE)
    endif()
  elseif(rc EQUAL 0)
    set(failures "${failures}\n${name}: expected to fail naming '${expect}', passed" PARENT_SCOPE)
  else()
    string(FIND "${out}" "${expect}" at)
    if(at EQUAL -1)
      set(failures "${failures}\n${name}: failure does not name '${expect}':\n${out}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

layer_case("downward includes pass" PASS
  "${G}/common/logger.h="
  "${G}/registry/registry.h=common/logger.h"
  "${G}/backend/backend.h=registry/registry.h"
  "${G}/site/context.h=registry/registry.h"
  "${G}/service/verification.h=backend/backend.h"
  "${G}/handlers/info.h=service/verification.h"
  "${G}/host/gateway.h=handlers/info.h"
  "${G}/main.cpp=host/gateway.h"
  "${G}/tests/fixture.h=host/gateway.h"
  "fuzz/config.cpp=site/context.h"
  "packaging/unit.cpp=host/gateway.h"
  "fuzz/other.cpp=core/app.h")
layer_case("a folder including its own header passes" PASS
  "${G}/site/config.h="
  "${G}/site/context.h=site/config.h")
layer_case("registry including the service fails"
  "registry.h (registry) includes \"service/verification.h\": service is not below registry"
  "${G}/service/verification.h="
  "${G}/registry/registry.h=service/verification.h")
layer_case("handlers reaching past the service into a backend fail"
  "backend is not below handlers"
  "${G}/backend/backend.h="
  "${G}/handlers/verify.cpp=backend/backend.h")
layer_case("a sibling below is not below: site including backend fails"
  "backend is not below site"
  "${G}/backend/backend.h="
  "${G}/site/context.h=backend/backend.h")
layer_case("host included from the site fails, even in a nested folder"
  "host is not below site"
  "${G}/host/gateway.h="
  "${G}/site/deep/context.cpp=host/gateway.h")
layer_case("common including anything of the gateway fails"
  "registry is not below common"
  "${G}/registry/registry.h="
  "${G}/common/logger.h=registry/registry.h")
layer_case("a bare include fails, even of a header beside it"
  "context.h includes \"config.h\" without its folder"
  "${G}/site/config.h="
  "${G}/site/context.h=config.h")
layer_case("Qt's moc output may stay bare" PASS
  "${G}/host/window.cpp=window.moc")
layer_case("a folder missing from the table fails"
  "${G}/extras/ has no place in the layer table"
  "${G}/extras/tool.h=")
layer_case("a fuzz target naming a moved header fails"
  "fuzz/config.cpp includes \"host/config.h\", which does not exist"
  "${G}/host/gateway.h="
  "fuzz/config.cpp=host/config.h")
layer_case("a program including the tests' fixtures fails"
  "tests is not below programs"
  "${G}/tests/fixture.h="
  "packaging/unit.cpp=tests/fixture.h")

set(pb proto/Corvane-eDoklady-CZ.pb.h)
layer_case("generated protocol headers at the edges and in tests pass" PASS
  "${G}/handlers/info.h=${pb}"
  "${G}/host/gateway.cpp=<proto/Corvane-eDoklady-CZ.grpc.pb.h>"
  "${G}/registry/kill_test.cpp=${pb}"
  "${G}/tests/fixture.h=${pb}"
  "Mirvex/core/gateway/clients.h=${pb}"
  "Mirvex/core/flow/flow_test.cpp=${pb}"
  "lib/verification/wire.h=${pb}")
layer_case("an angled generated header in a desktop feature fails"
  "Mirvex/core/flow/flow.cpp includes \"proto/Corvane-eDoklady-CZ.pb.h\": generated protocol types belong at the edges"
  "Mirvex/core/flow/flow.cpp=<${pb}>")
layer_case("a relative generated header in the shell fails"
  "Mirvex/shell/bridge.cpp includes \"../../proto/health.grpc.pb.h\""
  "Mirvex/shell/bridge.cpp=../../proto/health.grpc.pb.h")
layer_case("the verification model beside the wire part fails"
  "lib/verification/model.h includes \"${pb}\""
  "lib/verification/model.h=${pb}")
layer_case("a gateway folder that is no edge fails"
  "Corvane-eDoklady-CZ/registry/registry.h includes \"${pb}\""
  "${G}/registry/registry.h=${pb}")

if(failures)
  message(FATAL_ERROR "The layer check judged wrongly:${failures}")
endif()
message(STATUS "The layer check judged every case rightly")
