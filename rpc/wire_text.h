// One text message on its way to the socket: a text of its own, or a frame that wraps an item
// text shared with other connections between a head and a tail of its own. An item written
// once (a whole list a watch stream sends to every subscriber) thus reaches each connection's
// socket without a copy per connection; the socket writer sends the pieces as one message.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace rovedizi::rpc {

class WireText {
 public:
  WireText() = default;
  // Every owned text is a message of its own.
  WireText(std::string text) : head_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  WireText(const char* text) : head_(text) {}             // NOLINT(google-explicit-constructor)
  // `head`, then the shared `body` (none: nothing), then `tail`.
  WireText(std::string head, std::shared_ptr<const std::string> body, std::string tail)
      : head_(std::move(head)), body_(std::move(body)), tail_(std::move(tail)) {}

  // The message's pieces in order; any of them may be empty.
  std::array<std::string_view, 3> pieces() const {
    return {head_, body_ ? std::string_view(*body_) : std::string_view(), tail_};
  }
  std::size_t size() const { return head_.size() + (body_ ? body_->size() : 0) + tail_.size(); }
  // Kept by the text and its copies: the last one to go (the socket writer's, once its write
  // is done or the connection dropped it) lets `token` go, whose deleter tells the sender.
  void keep_until_released(std::shared_ptr<const void> token) { token_ = std::move(token); }
  // The whole message as one text (a copy when it has a shared body).
  std::string str() const {
    if (!body_ && tail_.empty()) return head_;
    std::string out;
    out.reserve(size());
    for (std::string_view piece : pieces()) out += piece;
    return out;
  }

  friend bool operator==(const WireText& text, std::string_view other) {
    if (text.size() != other.size()) return false;
    std::size_t at = 0;
    for (std::string_view piece : text.pieces()) {
      if (other.substr(at, piece.size()) != piece) return false;
      at += piece.size();
    }
    return true;
  }
  friend std::ostream& operator<<(std::ostream& out, const WireText& text) {
    for (std::string_view piece : text.pieces()) out << piece;
    return out;
  }

 private:
  std::string head_;
  std::shared_ptr<const std::string> body_;
  std::string tail_;
  std::shared_ptr<const void> token_;
};

}  // namespace rovedizi::rpc
