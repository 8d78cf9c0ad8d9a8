#include "engine/checkouts/terminals/terminal_event.h"

#include <boost/json/value.hpp>

#include "util/base64.h"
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

namespace {
constexpr std::string_view kOutputHead = R"({"type":"data","seq":)";
constexpr std::string_view kDataKey = R"(,"data":")";
constexpr std::string_view kOutputTail = "\"}";
}  // namespace

std::string_view TerminalEvent::data() const {
  if (kind != Kind::Output || !text) return {};
  const std::string_view item(*text);
  const auto at = item.find(kDataKey) + kDataKey.size();
  return item.substr(at, item.size() - at - kOutputTail.size());
}

// Base64 holds nothing a JSON string escapes, so the item is written around it directly.
TerminalEvent output_event(std::uint64_t seq, std::string_view batch) {
  const std::string number = std::to_string(seq);
  std::string text;
  text.reserve(kOutputHead.size() + number.size() + kDataKey.size() + (batch.size() + 2) / 3 * 4 +
               kOutputTail.size());
  text += kOutputHead;
  text += number;
  text += kDataKey;
  util::base64_append(text, batch);
  text += kOutputTail;
  TerminalEvent event;
  event.kind = TerminalEvent::Kind::Output;
  event.seq = seq;
  event.text = std::make_shared<const std::string>(std::move(text));
  return event;
}

boost::json::object event_item(const TerminalEvent& event) {
  boost::json::object item;
  if (event.kind == TerminalEvent::Kind::Output) {
    item["type"] = "data";
    item["seq"] = event.seq;
    item["data"] = event.data();
  } else {
    item["type"] = "exit";
    item["seq"] = event.seq;
    item["exitCode"] = event.exit_code;
    if (event.signal) item["signal"] = *event.signal;
  }
  return item;
}

std::shared_ptr<const std::string> event_text(const TerminalEvent& event) {
  // The exit item is one per terminal: the JSON writer's own text.
  if (event.kind == TerminalEvent::Kind::Output && event.text) return event.text;
  return std::make_shared<const std::string>(util::json_compact(event_item(event)));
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
