# Every third-party library comes from Debian's packages (scripts/debian-packages.txt).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(Protobuf REQUIRED)
find_package(absl CONFIG REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(INIH REQUIRED IMPORTED_TARGET INIReader)
# The HTTP server of the trigger API and of test peers; GLOBAL so every folder can link it.
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
# The gateway's metrics (the core library only: the listener is cpp-httplib's) and its
# readiness and watchdog messages to systemd.
find_package(prometheus-cpp CONFIG REQUIRED)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

if(VELMOR_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VELMOR_BENCH)
  find_package(benchmark REQUIRED)
endif()
