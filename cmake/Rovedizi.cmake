# Most libraries precompile just <boost/asio.hpp>. Each library and test executable compiling
# its own copy would cost seconds of compile time and about 200 MB of disk apiece under the
# sanitizers, so they all reuse one of two: one for the libraries and one for the tests, which
# also force-include the source-folder header. The holders link what the libraries link, so they
# are compiled with the same definitions. Project headers are named in angle brackets, found
# through the include path: a precompiled header that named them by absolute path would differ
# from one clone to the next, and the compiler cache could share none of the units built on it.
set(ROVEDIZI_SHARED_PCH "<boost/asio.hpp>")
# Every unit of a module sees util/fmt_library.h before any other header, so that none compiles
# fmt's formatting loop again (1.4 to 2 s of a library unit's compile under the sanitizers):
# first in each precompiled header, and force-included into the units of a library without one.
set(ROVEDIZI_FMT_LIBRARY util/fmt_library.h)
# The run build's libraries also precompile Boost.JSON and spdlog, which most of its
# units include: parsed in each, they cost about 1.7 s of its compile.
set(ROVEDIZI_SHARED_PCH_HEADERS <${ROVEDIZI_FMT_LIBRARY}> ${ROVEDIZI_SHARED_PCH})
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  list(APPEND ROVEDIZI_SHARED_PCH_HEADERS <boost/json.hpp> <spdlog/spdlog.h>)
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/pch_holder.cpp
     CONTENT "// Holds a shared precompiled header.\n")
add_library(rovedizi_shared_pch OBJECT ${CMAKE_BINARY_DIR}/generated/pch_holder.cpp)
target_link_libraries(rovedizi_shared_pch PRIVATE rovedizi_boost spdlog::spdlog fmt::fmt)
target_include_directories(rovedizi_shared_pch PRIVATE ${PROJECT_SOURCE_DIR})
target_precompile_headers(rovedizi_shared_pch PRIVATE ${ROVEDIZI_SHARED_PCH_HEADERS})
# The tests' header also holds GoogleTest, Boost.JSON and spdlog, which nearly every test unit
# parses: 4 to 9 % less CPU time per test unit in the sanitizer build. The libraries' header in
# that build stays Asio alone, where the larger one saved nothing measurable. The holder links
# GoogleTest for its definitions, which must match the tests'.
if(ROVEDIZI_TESTS)
  add_library(rovedizi_shared_test_pch OBJECT ${CMAKE_BINARY_DIR}/generated/pch_holder.cpp)
  target_link_libraries(rovedizi_shared_test_pch PRIVATE rovedizi_boost spdlog::spdlog fmt::fmt
                        GTest::gtest)
  target_include_directories(rovedizi_shared_test_pch PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(rovedizi_shared_test_pch PRIVATE ${ROVEDIZI_TEST_UNIT_OPTIONS})
  target_precompile_headers(rovedizi_shared_test_pch PRIVATE <${ROVEDIZI_FMT_LIBRARY}>
                            ${ROVEDIZI_SHARED_PCH} <boost/json.hpp> <spdlog/spdlog.h>
                            <gtest/gtest.h> <util/testing/source_dir.h>)
endif()

# Unity builds: the test build compiles a module's sources a few at a time as one translation
# unit each, since most of a unit's compile time goes to the same Asio, Beast and JSON templates
# instantiated again in every file. The batch files are written here rather than by CMake's own
# UNITY_BUILD, which names each source by absolute path: these name them through the include
# path, so a batch reads the same in every clone and the compiler cache shares it.
option(ROVEDIZI_UNITY "Compile each module's sources in batches" OFF)
set(ROVEDIZI_UNITY_BATCH 32 CACHE STRING "Sources per unity batch")
if(ROVEDIZI_UNITY)
  # In a batch every source is an included file, so gcc would take each coroutine frame that
  # holds a file-local type for a header's type exposing one.
  add_compile_options(-Wno-subobject-linkage)
endif()

# rovedizi_unity_batches(OUT_VAR NAME file...)
#
# Sets OUT_VAR to the sources to compile for NAME: the files themselves without unity builds,
# otherwise batch files of ROVEDIZI_UNITY_BATCH files each, in path order. A batch file is
# rewritten only when its list changes, so a reconfigure recompiles nothing else.
function(rovedizi_unity_batches out name)
  set(files ${ARGN})
  list(LENGTH files count)
  if(NOT ROVEDIZI_UNITY OR count LESS 2)
    set(${out} ${files} PARENT_SCOPE)
    return()
  endif()
  list(SORT files)
  set(batches)
  set(batch 0)
  math(EXPR last "${count} - 1")
  foreach(first RANGE 0 ${last} ${ROVEDIZI_UNITY_BATCH})
    list(SUBLIST files ${first} ${ROVEDIZI_UNITY_BATCH} members)
    set(content "")
    foreach(file IN LISTS members)
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${file})
      string(APPEND content "#include <${relative}>\n")
    endforeach()
    set(path ${CMAKE_CURRENT_BINARY_DIR}/unity/${name}_${batch}.cpp)
    file(CONFIGURE OUTPUT ${path} CONTENT "${content}")
    list(APPEND batches ${path})
    math(EXPR batch "${batch} + 1")
  endforeach()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# rovedizi_module(NAME [DIRS dir...] [DEPS target...] [PCH header...] [ALONE file...])
#
# Builds the static library rovedizi_NAME from every .cpp file in the listed folders (the
# current folder by default), leaving out *_test.cpp and main.cpp. The tests of those folders become the
# executable rovedizi_NAME_tests, each GoogleTest case registered with CTest.
# Sources are found by glob so that a new file joins its module without touching the build.
# ALONE names library sources (relative to the folder) that keep a translation unit of their own
# in unity builds, such as one compiled with options of its own. ELSEWHERE names sources
# (relative to the folder) that another library compiles.
function(rovedizi_module name)
  cmake_parse_arguments(M "" "" "DIRS;DEPS;TEST_DEPS;PCH;ALONE;ELSEWHERE" ${ARGN})
  if(NOT M_DIRS)
    set(M_DIRS .)
  endif()
  set(sources)
  set(tests)
  foreach(dir IN LISTS M_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    foreach(file IN LISTS found)
      # The folder "." globs as "..././name.cpp"; ALONE names compare with the plain path.
      cmake_path(NORMAL_PATH file)
      if(file MATCHES "/main\\.cpp$")
        continue()
      elseif(file MATCHES "_test\\.cpp$")
        list(APPEND tests ${file})
      else()
        list(APPEND sources ${file})
      endif()
    endforeach()
  endforeach()

  foreach(file IN LISTS M_ELSEWHERE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()

  set(target rovedizi_${name})
  if(sources)
    set(alone)
    foreach(file IN LISTS M_ALONE)
      list(APPEND alone ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    endforeach()
    list(REMOVE_ITEM sources ${alone})
    rovedizi_unity_batches(compiled ${target} ${sources})
    add_library(${target} STATIC ${compiled} ${alone})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
    if(M_PCH STREQUAL ROVEDIZI_SHARED_PCH)
      target_precompile_headers(${target} REUSE_FROM rovedizi_shared_pch)
    elseif(M_PCH)
      target_precompile_headers(${target} PRIVATE <${ROVEDIZI_FMT_LIBRARY}> ${M_PCH})
    else()
      target_compile_options(${target} PRIVATE -include ${ROVEDIZI_FMT_LIBRARY})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()

  if(ROVEDIZI_TESTS AND tests)
    rovedizi_unity_batches(compiled ${target}_tests ${tests})
    add_executable(${target}_tests ${compiled})
    target_compile_options(${target}_tests PRIVATE ${ROVEDIZI_TEST_UNIT_OPTIONS})
    target_link_libraries(${target}_tests PRIVATE ${target} ${M_TEST_DEPS} GTest::gtest GTest::gmock
                          GTest::gtest_main rovedizi_test_source_dir)
    # Every test file sees ROVEDIZI_SOURCE_DIR; with a precompiled header it rides in that
    # header, since a precompiled header must come before any other included text. The tests of
    # a library without a header of its own take the tests' shared one too: every test unit
    # parses GoogleTest, and most of them Boost.JSON. They link what its holder links, so that
    # they are compiled with its definitions and the header's spdlog calls resolve.
    if(M_PCH AND NOT M_PCH STREQUAL ROVEDIZI_SHARED_PCH)
      target_precompile_headers(${target}_tests PRIVATE <${ROVEDIZI_FMT_LIBRARY}> ${M_PCH}
                                <util/testing/source_dir.h>)
    else()
      target_link_libraries(${target}_tests PRIVATE rovedizi_boost spdlog::spdlog fmt::fmt)
      target_precompile_headers(${target}_tests REUSE_FROM rovedizi_shared_test_pch)
    endif()
    # Each test and the listing of the tests run under `env` with the test environment in front
    # of the command. CMake 3.25's test discovery splits a list given as a test property, so an
    # ENVIRONMENT there set only its first variable. Listing a sanitizer build's tests can take
    # seconds on a loaded machine. A value-parameterized test is named by its suite, test and
    # case name alone: with the parameter's printed value appended (" # GetParam() = ...") the
    # name holds spaces, which ctest's record of test times cannot read back, so those tests
    # would always start last, however long they take.
    set_property(TARGET ${target}_tests PROPERTY CROSSCOMPILING_EMULATOR env ${ROVEDIZI_TEST_ENV})
    gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         NO_PRETTY_VALUES)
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
