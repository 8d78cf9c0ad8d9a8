/*
 * Turns Pi's model and thinking-level answers into model entries, and applies a run's choice to a
 * Pi process. Discovery starts in run_discovery, which has discover race the conversation with Pi
 * against a deadline and the waiter's leaving, then shuts Pi down and fills the shared slot. Pi is
 * asked for thinking levels after a model has been set, so both the discovery loop and
 * apply_model_and_thinking send set_model first. can_apply_live mirrors what
 * apply_model_and_thinking is able to send; the two have to change together.
 */
#include "harness/pi/models.h"

#include <array>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "harness/model_catalog/catalog_records.h"

namespace rovedizi::harness::pi {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Ordered from weakest to strongest. pick_thinking_level walks it by index, so the order decides
// which level replaces one that is not offered.
constexpr std::array<std::string_view, 7> kLadder = {"off",  "minimal", "low", "medium",
                                                     "high", "xhigh",   "max"};

// Gives an empty string when the value is no object or the key is missing or not a string, so
// callers need no checks of their own.
std::string text_of(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  const auto* found = o ? o->if_contains(key) : nullptr;
  return found && found->is_string() ? std::string(found->get_string()) : std::string();
}

std::vector<std::string> words_of(const json::value& data, std::string_view key) {
  std::vector<std::string> out;
  const auto* o = data.if_object();
  const auto* list = o ? o->if_contains(key) : nullptr;
  if (!list || !list->is_array()) return out;
  for (const auto& v : list->get_array())
    if (v.is_string()) out.emplace_back(v.get_string());
  return out;
}

std::optional<std::string> thinking_option(const RunConfig& config) {
  const auto* v = config.model_options.if_contains("pi_thinking");
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// "default" is the id that builtin_models hands out, so it has to mean the same as no model at
// all.
bool is_default_model(const std::optional<std::string>& model) {
  return !model || *model == "default";
}

}  // namespace

// The id is provider and model id joined by a slash, the form apply_model_and_thinking looks for
// first. Without a usable name the label is the bare id.
Model model_entry(const json::value& model, const json::value& levels) {
  Model m;
  std::string provider = text_of(model, "provider");
  std::string id = text_of(model, "id");
  m.id = provider + "/" + id;
  const auto* o = model.if_object();
  const auto* name = o ? o->if_contains("name") : nullptr;
  m.label = name && name->is_string() ? std::string(name->get_string()) : id;
  m.description = provider;
  bool off = false;
  if (const auto* list = levels.if_array()) {
    for (const auto& v : *list) {
      if (!v.is_string()) continue;
      if (v.get_string() == "off") off = true;
      // Words that are no known reasoning effort are passed over without an error.
      if (auto effort = proto::reasoning_effort_from(v.get_string()))
        m.reasoning_levels.push_back(*effort);
    }
  }
  if (off) {
    model_catalog::ModelOption option{
        "pi_thinking", "Thinking", {{"auto", "Use reasoning level"}, {"off", "Off"}}, "auto"};
    m.options.push_back(model_catalog::option_json(option));
  }
  return m;
}

std::vector<Model> builtin_models() {
  Model m;
  m.id = "default";
  m.label = "Pi default";
  m.description = "Model configured in Pi";
  return {m};
}

// False means that no level is sent and Pi keeps the one it has; the option value "auto" alone
// does not count as a wish.
bool wants_thinking_level(const RunConfig& config) {
  return config.reasoning.has_value() || thinking_option(config) == "off";
}

// With a default model or no wanted level, apply_model_and_thinking sends nothing, so an earlier
// choice would stay in force in the running process. Such steps back are refused, as is a new
// working directory.
bool can_apply_live(const RunConfig& current, const RunConfig& next) {
  if (current.cwd != next.cwd) return false;
  if (is_default_model(next.model) && !is_default_model(current.model)) return false;
  if (wants_thinking_level(next)) return true;
  return !wants_thinking_level(current);
}

// An "off" option beats the reasoning level. The result is the wanted level or the nearest weaker
// one offered: "high" with off, low and medium on offer gives "medium". It is empty if nothing at
// or below the wanted level is offered.
std::optional<std::string> pick_thinking_level(const RunConfig& config,
                                               const std::vector<std::string>& offered) {
  std::string wanted = thinking_option(config) == "off" ? std::string("off")
                       : config.reasoning
                           ? std::string(proto::reasoning_effort_word(*config.reasoning))
                           : std::string("off");
  // A word that is not on the ladder starts the search at the top.
  std::size_t start = kLadder.size() - 1;
  for (std::size_t i = 0; i < kLadder.size(); ++i) {
    if (kLadder[i] == wanted) start = i;
  }
  // Testing before decrementing lets the unsigned index reach 0 without wrapping: a start of 4
  // visits 4, 3, 2, 1, 0.
  for (std::size_t i = start + 1; i-- > 0;) {
    for (const auto& o : offered) {
      if (o == kLadder[i]) return o;
    }
  }
  return std::nullopt;
}

asio::awaitable<PiResult<void>> apply_model_and_thinking(const Requester& request,
                                                         const RunConfig& config) {
  if (!is_default_model(config.model)) {
    json::object list_command{{"type", "get_available_models"}};
    auto listed = co_await request(std::move(list_command));
    if (!listed) co_return std::unexpected(listed.error());
    const auto* o = listed->if_object();
    const auto* models = o ? o->if_contains("models") : nullptr;
    if (!models || !models->is_array())
      co_return std::unexpected(HarnessError::protocol("Pi returned no models"));
    // Points into `listed`, which has to outlive its last use in set_model below.
    const json::value* chosen = nullptr;
    for (const auto& m : models->get_array()) {
      if (text_of(m, "provider") + "/" + text_of(m, "id") == *config.model) {
        chosen = &m;
        break;
      }
    }
    if (!chosen) {
      // A bare id is accepted only if exactly one provider has it; with p/m and q/m listed, "m"
      // counts as not available.
      int matches = 0;
      for (const auto& m : models->get_array()) {
        if (text_of(m, "id") == *config.model) {
          chosen = &m;
          ++matches;
        }
      }
      if (matches != 1) chosen = nullptr;
    }
    if (!chosen)
      co_return std::unexpected(
          HarnessError::protocol("Pi model is not available: " + *config.model));
    json::object set_command{{"type", "set_model"},
                             {"provider", text_of(*chosen, "provider")},
                             {"modelId", text_of(*chosen, "id")}};
    auto set = co_await request(std::move(set_command));
    if (!set) co_return std::unexpected(set.error());
  }
  if (wants_thinking_level(config)) {
    json::object levels_command{{"type", "get_available_thinking_levels"}};
    auto levels = co_await request(std::move(levels_command));
    if (!levels) co_return std::unexpected(levels.error());
    auto level = pick_thinking_level(config, words_of(*levels, "levels"));
    if (!level)
      co_return std::unexpected(HarnessError::protocol("Pi returned no supported thinking level"));
    json::object level_command{{"type", "set_thinking_level"}, {"level", *level}};
    auto set = co_await request(std::move(level_command));
    if (!set) co_return std::unexpected(set.error());
  }
  co_return PiResult<void>{};
}

namespace {

asio::awaitable<PiResult<json::value>> conversation(PiProcess& pi, DiscoveryMode mode) {
  std::deque<json::value> backlog;
  auto& rpc = *pi.rpc;
  // Nobody is there to answer questions during discovery, so each is cancelled under its own id. A
  // notify gets no reply.
  auto cancel_question = [&rpc](const json::value& request) {
    const auto* o = request.if_object();
    json::value id = o && o->contains("id") ? o->at("id") : json::value(nullptr);
    const auto* method = o ? o->if_contains("method") : nullptr;
    if (method && *method == "notify") return;
    (void)rpc.send_line(
        json::object{{"type", "extension_ui_response"}, {"id", id}, {"cancelled", true}});
  };
  // Clears what the previous request left in the backlog, which discovery does not use.
  auto ask = [&](json::object command) -> asio::awaitable<PiResult<json::value>> {
    backlog.clear();
    co_return co_await rpc.request(std::move(command), backlog, cancel_question);
  };
  if (mode == DiscoveryMode::Commands) {
    json::object commands{{"type", "get_commands"}};
    co_return co_await ask(std::move(commands));
  }
  json::object list_command{{"type", "get_available_models"}};
  auto listed = co_await ask(std::move(list_command));
  if (!listed) co_return std::unexpected(listed.error());
  json::array out;
  const auto* o = listed->if_object();
  const auto* models = o ? o->if_contains("models") : nullptr;
  // A missing list gives an empty result here, whereas apply_model_and_thinking treats it as an
  // error.
  if (!models || !models->is_array()) co_return json::value(std::move(out));
  // Two requests per model, strictly one after the other; the first failure ends discovery without
  // a partial list.
  for (const auto& m : models->get_array()) {
    json::object set_command{
        {"type", "set_model"}, {"provider", text_of(m, "provider")}, {"modelId", text_of(m, "id")}};
    auto set = co_await ask(std::move(set_command));
    if (!set) co_return std::unexpected(set.error());
    json::object levels_command{{"type", "get_available_thinking_levels"}};
    auto levels = co_await ask(std::move(levels_command));
    if (!levels) co_return std::unexpected(levels.error());
    const auto* lo = levels->if_object();
    const json::value* list = lo ? lo->if_contains("levels") : nullptr;
    out.push_back(model_catalog::model_json(model_entry(m, list ? *list : json::value(nullptr))));
  }
  co_return json::value(std::move(out));
}

// Drops the cell's value so that the wait can stand as a plain branch in the race.
asio::awaitable<void> until_set(util::OnceCell<bool>& cell) {
  co_await cell.wait();
}

}  // namespace

asio::awaitable<PiResult<json::value>> discover(PiProcess& pi, DiscoveryMode mode,
                                                util::OnceCell<bool>& waiter_gone) {
  // One limit of 60 seconds covers the whole conversation, however many models are listed.
  asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::seconds(60));
  // The first branch to finish cancels the others, and its position is the index tested below.
  // as_tuple delivers the timer's error code as a value, not as an exception.
  auto outcome =
      co_await (conversation(pi, mode) ||
                deadline.async_wait(asio::as_tuple(asio::use_awaitable)) || until_set(waiter_gone));
  if (outcome.index() == 1)
    co_return std::unexpected(HarnessError::protocol("Pi discovery timed out"));
  if (outcome.index() == 2)
    co_return std::unexpected(HarnessError::protocol("Pi discovery cancelled"));
  co_return std::get<0>(std::move(outcome));
}

// Takes the process by value and shares the slot, so both stay alive for the whole coroutine even
// if the waiting side has left.
asio::awaitable<void> run_discovery(PiProcess pi, DiscoveryMode mode,
                                    std::chrono::milliseconds grace,
                                    std::shared_ptr<DiscoverySlot> slot) {
  try {
    auto found = co_await discover(pi, mode, slot->waiter_gone);
    // Pi is shut down before the answer is set, so whoever receives the answer finds the shutdown
    // already done.
    co_await pi.shut_down(grace);
    slot->answer.set(std::move(found));
  } catch (...) {
    // Ended without an answer: the waiting side reads that as the task having failed.
    slot->answer.close();
    throw;
  }
}

}  // namespace rovedizi::harness::pi
