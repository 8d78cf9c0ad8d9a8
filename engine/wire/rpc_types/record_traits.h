#pragma once

// Small pieces of record traits shared by params and result records.

#include <string_view>

namespace rovedizi::rpc_types {

// A second key that fills the field `field` (both keys at once fail with the duplicate-field error
// naming `field`).
struct Alias {
  std::string_view alias;
  std::string_view field;
};

}  // namespace rovedizi::rpc_types
