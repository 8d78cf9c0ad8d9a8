#pragma once

// Which interfaces the Direct Link listens on: "lan", "tailnet", "all" or one IP address.

#include <expected>
#include <string>
#include <string_view>

namespace rovedizi::remote_link {

class BindMode {
 public:
  enum class Kind { Lan, Tailnet, All, Address };

  // "lan", "tailnet", "all" or an IPv4 or IPv6 address; anything else is refused with
  // "bind must be lan, tailnet, all or an IP address, not \"<text>\"".
  static std::expected<BindMode, std::string> parse(std::string_view text);

  Kind kind() const { return kind_; }
  // The address in its usual text form, or the word.
  std::string display() const;

  bool operator==(const BindMode&) const = default;

 private:
  Kind kind_ = Kind::Lan;
  std::string address_;
};

}  // namespace rovedizi::remote_link
