// Release versions: dotted unsigned numbers, compared element by element.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace rovedizi::update {

// The engine's own version, as `--version` reports it after the program name.
inline constexpr std::string_view kRunningVersion = "0.4.0";

// Surrounding white space and every leading "v" removed, then one or more "."-separated
// decimal u64 numbers (an optional leading "+" each); none when any part is not one.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);

// True only when both parse and `candidate` is greater (a longer sequence wins a tie of its
// prefix: 1.2.0 > 1.2).
bool is_newer(std::string_view candidate, std::string_view running = kRunningVersion);

}  // namespace rovedizi::update
