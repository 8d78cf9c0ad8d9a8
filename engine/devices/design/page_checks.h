#pragma once

// The checks and cuts shared by the HTML and design methods: page size and blankness, the
// appearance words, long console texts cut with "…" and a preview answer's console trimmed to
// its newest entries. Pure and thread-safe.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error/engine_error.h"
#include "engine/wire/rpc_types/design_params.h"
#include "engine/wire/rpc_types/engine_results.h"

namespace rovedizi::design {

inline constexpr std::size_t kPageLimit = 4'194'304;
inline constexpr std::size_t kPreviewConsoleEntries = 200;
inline constexpr std::size_t kConsoleTextChars = 2'000;

// A text of more than `chars` characters cut to its first `chars` and "…"; shorter ones as they
// are. Characters, not bytes.
std::string cut_text(std::string_view text, std::size_t chars);

// A bad-params refusal: "The page is empty." for a blank page; the size message for one over
// 4 MiB.
std::expected<void, engine::EngineError> check_page_html(std::string_view html);

// Exactly "light" or "dark".
bool is_appearance(std::string_view text);

// The newest 200 entries, message and source cut at 2,000 characters.
std::vector<rpc_types::PageConsoleEntry> trim_preview_console(
    std::vector<rpc_types::PageConsoleLine> console);

}  // namespace rovedizi::design
