# Every library comes from Debian 12's packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(Boost 1.81...<1.82 REQUIRED CONFIG COMPONENTS json url system)
find_package(PkgConfig REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET md4c)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET libgit2)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
# Vectorscan (libvectorscan-dev) answers to the Hyperscan name libhs.
pkg_check_modules(HS REQUIRED IMPORTED_TARGET libhs)
# The visual script VM.
pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.4)
# The visual checks: image headers (stb, libwebp), shaders (glslang with SPIRV-Tools) and glTF
# models (the header-only tinygltf over nlohmann-json).
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
find_package(glslang CONFIG REQUIRED)
find_path(TINYGLTF_INCLUDE_DIR tiny_gltf.h REQUIRED)
find_path(NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp REQUIRED)
find_package(ZLIB REQUIRED)
find_package(date CONFIG REQUIRED)
if(ROVEDIZI_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ROVEDIZI_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Boost.JSON and Boost.URL are linked as compiled libraries, never header-only.
add_library(rovedizi_boost INTERFACE)
target_link_libraries(rovedizi_boost INTERFACE Boost::headers Boost::json Boost::url Boost::system)
target_compile_definitions(rovedizi_boost INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_CONCEPTS BOOST_JSON_NO_LIB BOOST_URL_NO_LIB)
# In the test build and the build `make run` starts, Asio's and Beast's own functions (the
# scheduler, the reactor, the socket calls, TLS, the HTTP parser, the WebSocket framing) are
# compiled once, in a library of their own, instead of again in every unit that includes them:
# that code generation was a tenth of each socket-heavy unit at -O2, and a tenth to a seventh
# under the sanitizers. Their templates are compiled where they are used, as before. The
# benchmarks keep them header-only, as their figures were measured.
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/asio_src.cpp
       CONTENT "#include <boost/asio/impl/src.hpp>\n#include <boost/asio/ssl/impl/src.hpp>\n")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/beast_src.cpp
       CONTENT "#include <boost/beast/src.hpp>\n")
  add_library(rovedizi_boost_src STATIC ${CMAKE_BINARY_DIR}/generated/asio_src.cpp
                                        ${CMAKE_BINARY_DIR}/generated/beast_src.cpp)
  target_link_libraries(rovedizi_boost_src PUBLIC Boost::headers Boost::system OpenSSL::SSL)
  target_compile_definitions(rovedizi_boost_src PUBLIC
    BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_CONCEPTS BOOST_ASIO_SEPARATE_COMPILATION
    BOOST_BEAST_SEPARATE_COMPILATION)
  target_link_libraries(rovedizi_boost INTERFACE rovedizi_boost_src)
endif()
