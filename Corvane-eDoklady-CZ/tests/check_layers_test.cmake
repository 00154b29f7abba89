# Runs check_layers.cmake over small made-up trees and compares its verdict:
#   cmake -DWORK_DIR=<scratch folder> -P check_layers_test.cmake
# Each case lists files as "path=include include ..." (path below the repository; an include
# in <> is written angled, others quoted; no include makes a file that includes nothing), a
# CMakeLists.txt as "path=text" with the text as it is.
# The checker's list of pending edges is empty here unless a case names one (PENDING=edge).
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
  set(pending "")
  foreach(entry IN LISTS ARGN)
    if(entry MATCHES "^PENDING=(.*)")
      list(APPEND pending "${CMAKE_MATCH_1}")
      continue()
    endif()
    string(REGEX REPLACE "=.*" "" path "${entry}")
    string(REGEX REPLACE "^[^=]*=" "" headers "${entry}")
    if(path MATCHES "CMakeLists.txt$")
      file(WRITE "${root}/${path}" "${headers}\n")
      continue()
    endif()
    set(text "#pragma once\n")
    separate_arguments(headers)
    foreach(header IN LISTS headers)
      if(header MATCHES "^<")
        string(APPEND text "#include ${header}\n")
      else()
        string(APPEND text "#include \"${header}\"\n")
      endif()
    endforeach()
    file(WRITE "${root}/${path}" "${text}")
  endforeach()
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${root} "-DPENDING=${pending}"
                          -P "${checker}"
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

# The gateway's folders.
layer_case("downward includes pass" PASS
  "${G}/common/logger.h="
  "${G}/registry/registry.h=common/logger.h"
  "${G}/backend/backend.h=registry/registry.h"
  "${G}/site/context.h=registry/registry.h"
  "${G}/service/verification.h=backend/backend.h"
  "${G}/handlers/info.h=service/info.h"
  "${G}/service/info.h=site/context.h"
  "${G}/host/gateway.h=site/context.h"
  "${G}/host/gateway.cpp=host/gateway.h handlers/info.h service/verification.h"
  "${G}/main.cpp=host/gateway.h"
  "${G}/tests/fixture.h=host/gateway.h"
  "fuzz/config.cpp=site/context.h"
  "packaging/unit.cpp=host/gateway.h"
  "fuzz/other.cpp=core/app.h <openssl/x509.h> <version>")
layer_case("a folder including its own header passes" PASS
  "${G}/site/config.h="
  "${G}/site/context.h=site/config.h")
layer_case("registry including the service fails"
  "registry.h (${G}/registry) includes \"service/verification.h\": ${G}/service is not below ${G}/registry"
  "${G}/service/verification.h="
  "${G}/registry/registry.h=service/verification.h")
layer_case("handlers reaching past the service into a backend fail"
  "${G}/backend is not below ${G}/handlers"
  "${G}/backend/backend.h="
  "${G}/handlers/verify.cpp=backend/backend.h")
layer_case("an angled include is followed like a quoted one"
  "verify.cpp (${G}/handlers) includes \"backend/backend.h\": ${G}/backend is not below"
  "${G}/backend/backend.h="
  "${G}/handlers/verify.cpp=<backend/backend.h>")
layer_case("a relative include is refused and followed"
  "verify.cpp (${G}/handlers) includes \"../backend/backend.h\": ${G}/backend is not below"
  "${G}/backend/backend.h="
  "${G}/handlers/verify.cpp=../backend/backend.h")
layer_case("a relative include of a header beside it is still refused"
  "context.h includes \"./config.h\" relative to itself"
  "${G}/site/config.h="
  "${G}/site/context.h=./config.h")
layer_case("a header named from the including file's folder is refused"
  "app.cpp includes \"gateway/calls.h\" from its own folder"
  "Mirvex/core/gateway/calls.h="
  "Mirvex/core/app.cpp=gateway/calls.h")
layer_case("a program's main.cpp names headers from its own folder, the include root" PASS
  "${G}/host/gateway.h="
  "${G}/main.cpp=host/gateway.h")
layer_case("handlers seeing a backend through the service's header fail"
  "verify.cpp (${G}/handlers) includes \"service/verification.h\", which includes \"service/model.h\", which includes \"backend/backend.h\": ${G}/backend is not below ${G}/handlers"
  "${G}/backend/backend.h="
  "${G}/service/model.h=backend/backend.h"
  "${G}/service/verification.h=service/model.h"
  "${G}/handlers/verify.cpp=service/verification.h")
layer_case("a pending edge passes while it occurs" PASS
  "PENDING=${G}/handlers -> ${G}/backend"
  "${G}/backend/backend.h="
  "${G}/service/verification.h=backend/backend.h"
  "${G}/handlers/verify.cpp=service/verification.h")
layer_case("a pending edge that no longer occurs fails"
  "the pending edge \"${G}/handlers -> ${G}/backend\" no longer occurs"
  "PENDING=${G}/handlers -> ${G}/backend"
  "${G}/backend/backend.h="
  "${G}/handlers/verify.cpp=")
layer_case("a sibling below is not below: site including backend fails"
  "${G}/backend is not below ${G}/site"
  "${G}/backend/backend.h="
  "${G}/site/context.h=backend/backend.h")
layer_case("host included from the site fails, even in a nested folder"
  "${G}/host is not below ${G}/site"
  "${G}/host/gateway.h="
  "${G}/site/deep/context.cpp=host/gateway.h")
layer_case("common including anything of the gateway fails"
  "${G}/registry is not below ${G}/common"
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
  "${G}/tests is not below packaging"
  "${G}/tests/fixture.h="
  "packaging/unit.cpp=tests/fixture.h")

# The generated protocol headers, the desktop, the libraries and the repository's other folders.
layer_case("a generated protocol header in a forbidden folder fails, also when reached"
  "shell/view.h (Mirvex/shell) includes \"core/flow/flow.h\", which includes \"proto/Corvane-eDoklady-CZ.pb.h\""
  "proto/Corvane-eDoklady-CZ.proto="
  "Mirvex/core/gateway/calls.cpp=proto/Corvane-eDoklady-CZ.pb.h"
  "Mirvex/core/flow/flow.h=proto/Corvane-eDoklady-CZ.pb.h"
  "Mirvex/shell/view.h=core/flow/flow.h")
layer_case("an angled include of a generated protocol header in a forbidden folder fails"
  "flow.h (Mirvex/core/flow) includes \"proto/Corvane-eDoklady-CZ.pb.h\": proto is not below"
  "proto/Corvane-eDoklady-CZ.proto="
  "Mirvex/core/flow/flow.h=<proto/Corvane-eDoklady-CZ.pb.h>")
layer_case("a relative include of a generated protocol header in a forbidden folder fails"
  "flow.h (Mirvex/core/flow) includes \"../../../proto/Corvane-eDoklady-CZ.pb.h\": proto is not below"
  "proto/Corvane-eDoklady-CZ.proto="
  "Mirvex/core/flow/flow.h=../../../proto/Corvane-eDoklady-CZ.pb.h")
layer_case("a desktop feature below the flow including the flow fails"
  "Mirvex/core/flow is not below Mirvex/core/printqr"
  "Mirvex/core/flow/flow.h="
  "Mirvex/core/printqr/printqr.cpp=<core/flow/flow.h>")
layer_case("the desktop's shell over its features passes" PASS
  "Mirvex/core/config.h="
  "Mirvex/core/flow/flow.h=core/config.h"
  "Mirvex/shell/main.cpp=core/flow/flow.h velmor/files.h"
  "lib/velmor/files.h=platform/net.h"
  "lib/platform/net.h=")
layer_case("the platform layer including the common library above it fails"
  "lib/velmor is not below lib/platform"
  "lib/velmor/crash.h="
  "lib/platform/linux/crash_linux.cpp=velmor/crash.h")
layer_case("the eDoklady client including the gateway fails"
  "${G}/site is not below edoklady"
  "${G}/site/config.h="
  "edoklady/edoklady.cpp=site/config.h")
layer_case("a test beside the code may use the tests' support, the code may not"
  "flow.cpp (Mirvex/core/flow) includes \"support/temp_root.h\": tests/support is not below"
  "tests/support/temp_root.h="
  "Mirvex/core/flow/flow_test.cpp=support/temp_root.h"
  "Mirvex/core/flow/flow.cpp=support/temp_root.h")
layer_case("a new folder of the desktop's core needs a row"
  "Mirvex/core/webhook/ has no place in the layer table"
  "Mirvex/core/webhook/webhook.h=")
layer_case("a new folder of the repository needs a row"
  "newtool/ has no place in the layer table"
  "newtool/main.cpp=")

# The build's links, against the same rows.
layer_case("links downward and a test's link to the tests' support pass" PASS
  "lib/velmor/files.cpp="
  "lib/CMakeLists.txt=add_library(velmor_common velmor/files.cpp)"
  "mTLS/signer.cpp="
  "mTLS/mtls_test.cpp="
  "mTLS/CMakeLists.txt=add_library(mtls signer.cpp)\ntarget_link_libraries(mtls PUBLIC velmor_common)\nadd_executable(mtls_test mtls_test.cpp)\ntarget_link_libraries(mtls_test mtls velmor_testing)"
  "tests/support/temp_root.cpp="
  "tests/support/CMakeLists.txt=add_library(velmor_testing temp_root.cpp)")
layer_case("a library linking a library above it fails"
  "lib/CMakeLists.txt: velmor_common (lib/velmor) links mtls: mTLS is not below lib/velmor"
  "lib/velmor/files.cpp="
  "lib/CMakeLists.txt=add_library(velmor_common\n  velmor/files.cpp)\n# add_library(old)\ntarget_link_libraries(velmor_common PUBLIC\n  mtls)"
  "mTLS/signer.cpp="
  "mTLS/CMakeLists.txt=add_library(mtls signer.cpp)")
layer_case("a test linking a library above its folder fails, its link to the tests' support passes"
  "lib/CMakeLists.txt: velmor_common_test (lib/velmor) links edoklady: edoklady is not below lib/velmor"
  "lib/velmor/files_test.cpp="
  "lib/CMakeLists.txt=velmor_add_test(velmor_common_test\n  SOURCES velmor/files_test.cpp\n  LIBS edoklady velmor_testing)"
  "edoklady/edoklady.cpp="
  "edoklady/CMakeLists.txt=add_library(edoklady edoklady.cpp)"
  "tests/support/temp_root.cpp="
  "tests/support/CMakeLists.txt=add_library(velmor_testing temp_root.cpp)")
set(core_with_gateway
  "Mirvex/core/app.cpp="
  "Mirvex/core/gateway/calls.cpp="
  "proto/CMakeLists.txt=add_library(corvane_proto \${gen_files})")
layer_case("a library holding another folder's sources may link what that folder may" PASS
  ${core_with_gateway}
  "Mirvex/core/CMakeLists.txt=add_library(mirvex_core app.cpp)\ntarget_sources(mirvex_core PRIVATE gateway/calls.cpp)\ntarget_link_libraries(mirvex_core PRIVATE corvane_proto)")
layer_case("a library of the desktop's core linking the generated protocol fails"
  "Mirvex/core/CMakeLists.txt: mirvex_core (Mirvex/core) links corvane_proto: proto is not below Mirvex/core"
  ${core_with_gateway}
  "Mirvex/core/CMakeLists.txt=add_library(mirvex_core app.cpp)\ntarget_link_libraries(mirvex_core PRIVATE corvane_proto)")

if(failures)
  message(FATAL_ERROR "The layer check judged wrongly:${failures}")
endif()
message(STATUS "The layer check judged every case rightly")
