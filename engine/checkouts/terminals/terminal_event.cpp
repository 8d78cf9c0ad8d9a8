#include "engine/checkouts/terminals/terminal_event.h"

#include <boost/json/value.hpp>

#include "util/json_write.h"
#include "util/notifier.h"

namespace rovedizi::terminals {

namespace detail {
struct EventQueueState {
  explicit EventQueueState(boost::asio::any_io_executor executor) : notifier(std::move(executor)) {}
  std::deque<TerminalEvent> items;
  bool sender_gone = false;
  bool receiver_gone = false;
  util::Notifier notifier;
};
}  // namespace detail

boost::json::object event_item(const TerminalEvent& event) {
  boost::json::object item;
  if (event.kind == TerminalEvent::Kind::Output) {
    item["type"] = "data";
    item["seq"] = event.seq;
    item["data"] = event.data;
  } else {
    item["type"] = "exit";
    item["seq"] = event.seq;
    item["exitCode"] = event.exit_code;
    if (event.signal) item["signal"] = *event.signal;
  }
  return item;
}

std::string event_text(const TerminalEvent& event) {
  // The exit item is one per terminal: the JSON writer's own text. An output item carries a
  // batch, and Base64 holds nothing a JSON string escapes, so it is copied in once.
  if (event.kind != TerminalEvent::Kind::Output) return util::json_compact(event_item(event));
  constexpr std::string_view kHead = R"({"type":"data","seq":)";
  constexpr std::string_view kData = R"(,"data":")";
  std::string text;
  text.reserve(kHead.size() + 20 + kData.size() + event.data.size() + 2);
  text += kHead;
  text += std::to_string(event.seq);
  text += kData;
  text += event.data;
  text += "\"}";
  return text;
}

EventReceiver::EventReceiver(std::shared_ptr<detail::EventQueueState> state)
    : state_(std::move(state)) {}

EventReceiver::~EventReceiver() {
  if (!state_) return;
  state_->receiver_gone = true;
  state_->items.clear();
}

boost::asio::awaitable<std::optional<TerminalEvent>> EventReceiver::next() {
  auto state = state_;
  for (;;) {
    if (!state->items.empty()) {
      TerminalEvent event = std::move(state->items.front());
      state->items.pop_front();
      co_return event;
    }
    if (state->sender_gone) co_return std::nullopt;
    co_await state->notifier.wait();
  }
}

EventSender::EventSender(std::shared_ptr<detail::EventQueueState> state)
    : state_(std::move(state)) {}

EventSender::~EventSender() {
  if (!state_) return;
  state_->sender_gone = true;
  state_->notifier.notify_all();
}

bool EventSender::send(const TerminalEvent& event) {
  if (state_->receiver_gone) return false;
  state_->items.push_back(event);
  state_->notifier.notify_all();
  return true;
}

EventQueue make_event_queue(boost::asio::any_io_executor executor) {
  auto state = std::make_shared<detail::EventQueueState>(std::move(executor));
  return EventQueue{EventSender(state), EventReceiver(state)};
}

}  // namespace rovedizi::terminals
