# Shared compile settings and the helpers every component folder uses.

add_library(velk_options INTERFACE)
target_include_directories(velk_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(velk_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wunused -Woverloaded-virtual -Wimplicit-fallthrough
  # GCC 12 reports a false mismatch on the frames of Asio coroutines.
  -Wno-mismatched-new-delete)
if(VELK_WERROR)
  target_compile_options(velk_options INTERFACE -Werror)
endif()
target_compile_definitions(velk_options INTERFACE VELK_VERSION="${PROJECT_VERSION}")
if(WIN32)
  target_compile_definitions(velk_options INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  # Asio coroutine and Beast translation units exceed COFF's default section count.
  target_compile_options(velk_options INTERFACE -Wa,-mbig-obj)
endif()
if(VELK_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_compile_options(velk_options INTERFACE ${_san})
  target_link_options(velk_options INTERFACE ${_san})
endif()

# velk_library(NAME SOURCES... [LIBS libs...])
function(velk_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC velk_options ${ARG_LIBS})
endfunction()

# velk_tests(NAME SOURCES... [LIBS libs...]): one GoogleTest program per component. Every test
# runs with the simulated clock backend, so no test can ever move this machine's clock.
function(velk_tests name)
  if(NOT VELK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE velk_options ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT VELKD_CLOCK=simulated TIMEOUT 120)
endfunction()
