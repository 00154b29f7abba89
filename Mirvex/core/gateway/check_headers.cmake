# Keeps gRPC behind the gateway folder:
#   cmake -DSOURCE_DIR=<repository> -P check_headers.cmake
# fails when a header under Mirvex/core or Mirvex/shell, outside Mirvex/core/gateway/,
# includes a gRPC header or a generated protocol header (*.pb.h), so that the features and
# the shell see only the plain types of lib/verification and core/gateway.
cmake_minimum_required(VERSION 3.20)

if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<repository> -P check_headers.cmake")
endif()
set(allowed "${SOURCE_DIR}/Mirvex/core/gateway/")

file(GLOB_RECURSE headers "${SOURCE_DIR}/Mirvex/core/*.h" "${SOURCE_DIR}/Mirvex/shell/*.h")
set(faults "")
foreach(header IN LISTS headers)
  string(FIND "${header}" "${allowed}" at)
  if(at EQUAL 0)
    continue()
  endif()
  file(STRINGS "${header}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*" "\\1" included "${line}")
    if(included MATCHES "^grpc(\\+\\+|pp)?/" OR included MATCHES "\\.pb\\.h$")
      file(RELATIVE_PATH shown "${SOURCE_DIR}" "${header}")
      list(APPEND faults "${shown} includes \"${included}\"")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "gRPC outside Mirvex/core/gateway/ (use the gateway's plain types):\n  ${text}")
endif()
list(LENGTH headers count)
message(STATUS "No header outside Mirvex/core/gateway/ includes gRPC (${count} headers read)")
