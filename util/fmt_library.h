#pragma once

// fmt 9 compiles its formatting loop, detail::vformat_to<char>, into its shared library but
// declares no explicit instantiation of it, so every unit that logs through spdlog or formats
// into a buffer would compile it again, with a writer for every argument type (about 140 KB of a
// library unit's code under the sanitizers). Declared here, each unit calls the library's copy;
// the build puts this header before any other in every unit of a module (cmake/Rovedizi.cmake).
#include <fmt/core.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
namespace fmt {
inline namespace v9 {
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                              basic_format_args<buffer_context<char>>, locale_ref);
}  // namespace detail
}  // namespace v9
}  // namespace fmt
#endif
