# Third-party libraries, all from Debian 12 on Linux. The Windows cross-build points the same
# find calls at its own static builds (see cmake/mingw-w64.cmake).

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(OpenSSL 3.0 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
if(VELK_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Boost.Asio as the asynchronous runtime, header-only.
add_library(velk_asio INTERFACE)
target_link_libraries(velk_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(velk_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
if(WIN32)
  target_link_libraries(velk_asio INTERFACE ws2_32 mswsock)
endif()
