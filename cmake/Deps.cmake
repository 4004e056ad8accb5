# Every third-party library, found once for the whole tree.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(yaml-cpp CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(GTest CONFIG REQUIRED)
find_package(gRPC CONFIG QUIET)
if(DIVI_BENCHMARKS)
  find_package(benchmark CONFIG REQUIRED)
endif()

pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(JWT REQUIRED IMPORTED_TARGET libjwt)
pkg_check_modules(NLROUTE REQUIRED IMPORTED_TARGET libnl-route-3.0)
pkg_check_modules(MNL REQUIRED IMPORTED_TARGET libmnl)
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
find_library(NATPMP_LIBRARY natpmp REQUIRED)
find_path(NATPMP_INCLUDE_DIR natpmp.h REQUIRED)
# The tray on Linux; without it the tray task only says that no tray is shown.
pkg_check_modules(AYATANA QUIET IMPORTED_TARGET ayatana-appindicator3-0.1)

# asio is header-only. Its definitions change the layout of its per-thread
# state, so every translation unit must see the same ones: they are set for
# the whole project, not only for the targets that link divi::asio.
# The recycling cache keeps eight spare blocks per thread instead of two, so
# the coroutine frames and handlers of the packet path (Noise, yamux and the
# message readers nest several calls per packet) are reused instead of
# allocated per packet.
add_compile_definitions(ASIO_NO_DEPRECATED ASIO_STANDALONE ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
# asio 1.22 recognises clang's C++20 coroutines only through the old
# coroutines-TS macro; clang 14 has the standard ones.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
endif()
add_library(divi_asio INTERFACE)
target_link_libraries(divi_asio INTERFACE Threads::Threads)
add_library(divi::asio ALIAS divi_asio)
