#pragma once

// The Luau front end: rewrites, line for line (error lines stay right), the Luau syntax that
// scripts commonly use and the VM's language lacks: compound assignment, `continue`, type
// annotations on locals and parameters, `type` declarations, generalized iteration, backtick
// interpolation, binary literals and digit separators. Pure and thread-safe.

#include <string>
#include <string_view>

namespace rovedizi::visual::script {

std::string rewrite_luau(std::string_view text);

}  // namespace rovedizi::visual::script
