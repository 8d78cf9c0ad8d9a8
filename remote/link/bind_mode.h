#pragma once

// Which interfaces the Direct Link listens on: "lan", "tailnet", "all" or one IP address.

#include <expected>
#include <string>
#include <string_view>

namespace rovedizi::remote_link {

// A text that names no bind mode, kept as given; `to_string` writes its one text.
struct BindModeError {
  std::string given;
  bool operator==(const BindModeError&) const = default;
};

// "bind must be lan, tailnet, all or an IP address, not " and the given text in JSON quotes.
std::string to_string(const BindModeError& error);

class BindMode {
 public:
  enum class Kind { Lan, Tailnet, All, Address };

  // "lan", "tailnet", "all" or an IPv4 or IPv6 address; anything else is refused.
  static std::expected<BindMode, BindModeError> parse(std::string_view text);

  Kind kind() const { return kind_; }
  // The address in its usual text form, or the word.
  std::string display() const;

  bool operator==(const BindMode&) const = default;

 private:
  Kind kind_ = Kind::Lan;
  std::string address_;
};

}  // namespace rovedizi::remote_link
