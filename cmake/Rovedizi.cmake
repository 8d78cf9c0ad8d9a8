# Most libraries precompile just <boost/asio.hpp>. Each library and test executable compiling
# its own copy would cost seconds of compile time and about 200 MB of disk apiece under the
# sanitizers, so they all reuse one of two: one for the libraries and one for the tests, which
# also force-include the source-folder header. The holders link what the libraries link, so they
# are compiled with the same definitions. Project headers are named in angle brackets, found
# through the include path: a precompiled header that named them by absolute path would differ
# from one clone to the next, and the compiler cache could share none of the units built on it.
set(ROVEDIZI_SHARED_PCH "<boost/asio.hpp>")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/pch_holder.cpp
     CONTENT "// Holds a shared precompiled header.\n")
add_library(rovedizi_shared_pch OBJECT ${CMAKE_BINARY_DIR}/generated/pch_holder.cpp)
target_link_libraries(rovedizi_shared_pch PRIVATE rovedizi_boost spdlog::spdlog fmt::fmt)
target_precompile_headers(rovedizi_shared_pch PRIVATE ${ROVEDIZI_SHARED_PCH})
if(ROVEDIZI_TESTS)
  add_library(rovedizi_shared_test_pch OBJECT ${CMAKE_BINARY_DIR}/generated/pch_holder.cpp)
  target_link_libraries(rovedizi_shared_test_pch PRIVATE rovedizi_boost spdlog::spdlog fmt::fmt)
  target_include_directories(rovedizi_shared_test_pch PRIVATE ${PROJECT_SOURCE_DIR})
  target_precompile_headers(rovedizi_shared_test_pch PRIVATE ${ROVEDIZI_SHARED_PCH}
                            <util/testing/source_dir.h>)
endif()

# rovedizi_module(NAME [DIRS dir...] [DEPS target...] [PCH header...])
#
# Builds the static library rovedizi_NAME from every .cpp file in the listed folders (the
# current folder by default), leaving out *_test.cpp and main.cpp. The tests of those folders become the
# executable rovedizi_NAME_tests, each GoogleTest case registered with CTest.
# Sources are found by glob so that a new file joins its module without touching the build.
function(rovedizi_module name)
  cmake_parse_arguments(M "" "" "DIRS;DEPS;TEST_DEPS;PCH" ${ARGN})
  if(NOT M_DIRS)
    set(M_DIRS .)
  endif()
  set(sources)
  set(tests)
  foreach(dir IN LISTS M_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    foreach(file IN LISTS found)
      if(file MATCHES "/main\\.cpp$")
        continue()
      elseif(file MATCHES "_test\\.cpp$")
        list(APPEND tests ${file})
      else()
        list(APPEND sources ${file})
      endif()
    endforeach()
  endforeach()

  set(target rovedizi_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
    if(M_PCH STREQUAL ROVEDIZI_SHARED_PCH)
      target_precompile_headers(${target} REUSE_FROM rovedizi_shared_pch)
    elseif(M_PCH)
      target_precompile_headers(${target} PRIVATE ${M_PCH})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()

  if(ROVEDIZI_TESTS AND tests)
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${M_TEST_DEPS} GTest::gtest GTest::gmock
                          GTest::gtest_main rovedizi_test_source_dir)
    # Every test file sees ROVEDIZI_SOURCE_DIR; with a precompiled header it rides in that
    # header, since a precompiled header must come before any other included text.
    if(M_PCH STREQUAL ROVEDIZI_SHARED_PCH)
      target_precompile_headers(${target}_tests REUSE_FROM rovedizi_shared_test_pch)
    elseif(M_PCH)
      target_precompile_headers(${target}_tests PRIVATE ${M_PCH} <util/testing/source_dir.h>)
    else()
      target_compile_options(${target}_tests PRIVATE
        -include ${PROJECT_SOURCE_DIR}/util/testing/source_dir.h)
    endif()
    # Listing a sanitizer build's tests can take seconds on a loaded machine.
    gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         PROPERTIES ENVIRONMENT "${ROVEDIZI_TEST_ENV}")
  endif()
endfunction()

# rovedizi_sublibraries()
#
# For a folder of libraries: adds every sub-folder that has a CMakeLists.txt (each a library of
# its own), found by glob so that a new one joins without touching the build.
function(rovedizi_sublibraries)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
