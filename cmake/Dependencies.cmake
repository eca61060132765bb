# Third-party libraries, all from Debian 12 on Linux. The Windows cross-build points the same
# find calls at its own static builds (see cmake/mingw-w64.cmake).

find_package(Threads REQUIRED)
if(WIN32)
  # Windows cross-build (cmake/mingw-w64.cmake). Header-only libraries come from Debian's
  # headers through a private include folder that holds only them, never /usr/include itself.
  set(VELK_WIN_INCLUDE ${CMAKE_BINARY_DIR}/win-include)
  file(MAKE_DIRECTORY ${VELK_WIN_INCLUDE})
  foreach(_velk_dir boost nlohmann CLI toml++ fmt)
    if(NOT EXISTS /usr/include/${_velk_dir})
      message(FATAL_ERROR "/usr/include/${_velk_dir} is missing (run scripts/setup)")
    endif()
    file(REMOVE ${VELK_WIN_INCLUDE}/${_velk_dir})
    file(CREATE_LINK /usr/include/${_velk_dir} ${VELK_WIN_INCLUDE}/${_velk_dir} SYMBOLIC)
  endforeach()
  include_directories(SYSTEM ${VELK_WIN_INCLUDE})

  # The same target names as on Linux, as imported interface targets. Stub package files make
  # a find_package() of any of them in a component folder succeed with these targets.
  set(_velk_stubs ${CMAKE_BINARY_DIR}/win-cmake)
  foreach(_velk_pkg Boost fmt nlohmann_json CLI11 tomlplusplus)
    file(WRITE ${_velk_stubs}/${_velk_pkg}Config.cmake
      "# Defined by cmake/Dependencies.cmake for the Windows build.\nset(${_velk_pkg}_FOUND TRUE)\n")
    set(${_velk_pkg}_DIR ${_velk_stubs} CACHE PATH "" FORCE)
  endforeach()
  foreach(_velk_target Boost::headers Boost::boost fmt::fmt fmt::fmt-header-only
                       nlohmann_json::nlohmann_json CLI11::CLI11 tomlplusplus::tomlplusplus)
    add_library(${_velk_target} INTERFACE IMPORTED)
    set_target_properties(${_velk_target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${VELK_WIN_INCLUDE})
  endforeach()
  set_target_properties(fmt::fmt fmt::fmt-header-only PROPERTIES
    INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
  set(Boost_FOUND TRUE)

  # Static libraries built from Debian's sources by scripts/windows/deps.
  foreach(_velk_var VELK_WIN_OPENSSL VELK_WIN_SODIUM VELK_WIN_ARGON2)
    if(NOT IS_DIRECTORY "${${_velk_var}}")
      message(FATAL_ERROR "${_velk_var} must name a folder made by scripts/windows/deps")
    endif()
  endforeach()
  set(OPENSSL_ROOT_DIR ${VELK_WIN_OPENSSL})
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  find_package(OpenSSL 3.0 REQUIRED)
  # Static OpenSSL needs the Windows socket and certificate store libraries.
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)
  set(SODIUM_FOUND TRUE)
  set(SODIUM_INCLUDE_DIRS ${VELK_WIN_SODIUM}/include)
  set(SODIUM_LIBRARIES ${VELK_WIN_SODIUM}/lib/libsodium.a)
  add_library(PkgConfig::SODIUM STATIC IMPORTED)
  set_target_properties(PkgConfig::SODIUM PROPERTIES
    IMPORTED_LOCATION ${SODIUM_LIBRARIES}
    INTERFACE_INCLUDE_DIRECTORIES ${SODIUM_INCLUDE_DIRS}
    INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC=1
    INTERFACE_LINK_LIBRARIES advapi32)
  set(ARGON2_FOUND TRUE)
  set(ARGON2_INCLUDE_DIRS ${VELK_WIN_ARGON2}/include)
  set(ARGON2_LIBRARIES ${VELK_WIN_ARGON2}/lib/libargon2.a)
  add_library(PkgConfig::ARGON2 STATIC IMPORTED)
  set_target_properties(PkgConfig::ARGON2 PROPERTIES
    IMPORTED_LOCATION ${ARGON2_LIBRARIES}
    INTERFACE_INCLUDE_DIRECTORIES ${ARGON2_INCLUDE_DIRS})

  # GoogleTest built from Debian's sources (libgtest-dev) with the cross compiler.
  if(VELK_TESTS)
    if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
      message(FATAL_ERROR "/usr/src/googletest is missing (install libgtest-dev)")
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    foreach(_velk_gt gtest gtest_main gmock gmock_main)
      if(NOT TARGET GTest::${_velk_gt})
        add_library(GTest::${_velk_gt} ALIAS ${_velk_gt})
      endif()
    endforeach()
    set(GTest_FOUND TRUE)
    include(GoogleTest)
  endif()
else()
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
endif()

# Boost.Asio as the asynchronous runtime, header-only.
add_library(velk_asio INTERFACE)
target_link_libraries(velk_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(velk_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
if(WIN32)
  target_link_libraries(velk_asio INTERFACE ws2_32 mswsock)
endif()
