// The device listing and the three device actions, all through the device hub's HTTP calls.
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "engine/devices/simulators/device_rules.h"
#include "engine/devices/simulators/service.h"
#include "engine/devices/simulators/tool_run.h"
#include "util/base64.h"
#include "util/blocking.h"
#include "util/http/http_client.h"
#include "util/http/status.h"
#include "util/json_write.h"
#include "util/percent_encode.h"
#include "util/utf8.h"

namespace rovedizi::simulators {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The common start of the hub calls made here. The path is appended to the origin as it stands, so
// anything variable in it must be percent-encoded by the caller first. The time limit covers the
// whole exchange, body included.
util::http::Request hub_request(const HubEndpoint& endpoint, std::string method, std::string path,
                                std::chrono::seconds limit) {
  util::http::Request request;
  request.method = std::move(method);
  request.url = endpoint.origin + path;
  request.headers.emplace_back("Authorization", "Bearer " + endpoint.token);
  request.total_timeout = limit;
  // The bearer token is meant for the hub's own origin, so the request neither goes through a
  // proxy nor follows a redirect to another address.
  request.no_proxy = true;
  request.max_redirects = 0;
  return request;
}

// Bounds are inclusive: 200 and 299 pass, 199 and 300 do not.
bool is_success(long status) {
  return status >= 200 && status <= 299;
}

SimulatorError did_not_answer(const util::http::Failure& failure) {
  return SimulatorError{SimulatorError::HubSilent{failure}};
}

// The rest of a streamed answer's body, or the failure that broke it off.
asio::awaitable<std::expected<std::string, util::http::Failure>> read_body(
    util::http::Stream& stream) {
  std::string body;
  for (;;) {
    auto next = stream.next_chunk();
    auto chunk = co_await std::move(next);
    // A failed read drops the bytes gathered so far, so a caller gets either the whole body or a
    // failure, not a part.
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    // A chunk without a value marks the end of the body. An empty but present chunk just adds
    // nothing and the loop goes on.
    if (!*chunk) co_return body;
    body += **chunk;
  }
}

// A problem here is a text for the user, not an error: the names stay empty and the device listing
// carries on without them.
struct AvdListing {
  std::vector<std::string> names;
  std::optional<std::string> problem;
};

// Blocks its thread for up to 20 seconds while the emulator tool runs, so it must stay off the
// executor; list_devices hands it to run_blocking.
AvdListing list_avds(const std::filesystem::path& emulator) {
  process::ChildCommand command(emulator.string());
  command.arg("-list-avds");
  auto run = run_tool(std::move(command), std::chrono::seconds(20));
  AvdListing listing;
  // The missing status is tested first because the next branch reads the status to describe it.
  if (!run.status) {
    listing.problem =
        "Could not list Android virtual devices (emulator -list-avds did not finish). Running "
        "devices are still listed.";
  } else if (!run.succeeded()) {
    listing.problem = "Could not list Android virtual devices (emulator -list-avds, " +
                      describe_status(*run.status) + "). Running devices are still listed.";
  } else {
    listing.names = parse_avd_names(util::utf8_lossy(run.out));
  }
  return listing;
}

}  // namespace

// A refusal that the hub explains in a readable body arrives as one of these, not as an error, so
// callers must test result.ok after testing the Result itself.
struct SimulatorsService::ActionReply {
  HubActionResult result;
  long status = 0;
};

// Merges the devices the hub reports with the installed Android virtual devices it did not report,
// publishes the list in the shared state and returns the same list. An early return on a hub
// failure leaves the previously published list and warning in place.
SimulatorsService::Result<std::vector<HubDevice>> SimulatorsService::list_devices() {
  auto ensuring = ensure_device_hub();
  auto endpoint = co_await std::move(ensuring);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto sending = util::http::send(
      http_, hub_request(*endpoint, "GET", "/api/devices", std::chrono::seconds(15)));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(did_not_answer(answer.error()));
  if (!is_success(answer->status)) {
    co_return std::unexpected(SimulatorError{SimulatorError::ListRefused{answer->status}});
  }
  auto list = read_device_list(answer->body);
  if (!list)
    co_return std::unexpected(SimulatorError{SimulatorError::ListUnread{std::move(list.error())}});

  std::vector<std::string> problems;
  // Errors inside a readable list do not fail the listing. They are gathered and end up in the
  // warning, apart from those the filter treats as noise.
  for (const auto& e : list->errors) {
    if (!is_coresimulator_noise(e)) problems.push_back(e.message);
  }
  std::vector<std::string> avds;
  const auto state = status_snapshot();
  bool android = false;
  for (const auto& p : state.platforms) {
    if (p.platform == SimulatorPlatform::android && p.available) android = true;
  }
  // Virtual devices are looked up only when the Android platform is available and the SDK has an
  // emulator. Otherwise the list simply has none, without a warning.
  if (auto emulator = emulator_path(sdk_); android && emulator) {
    // The job keeps its own copy of the path, so the blocking work refers to nothing in this
    // coroutine.
    auto job = [program = *emulator] { return list_avds(program); };
    auto listing = util::run_blocking(job);
    auto listed = co_await std::move(listing);
    avds = std::move(listed.names);
    if (listed.problem) problems.push_back(std::move(*listed.problem));
  }
  std::vector<HubDevice> devices = std::move(list->simulators);
  for (auto& d : list->emulators) devices.push_back(std::move(d));
  // Taken before any virtual device is appended, so names are compared with the hub's entries
  // alone. If the hub reports "A" and the tool lists "A" and "B", only "B" is added.
  const std::size_t running = devices.size();
  for (const auto& name : avds) {
    bool present = false;
    for (std::size_t i = 0; i < running; ++i) {
      if (devices[i].platform == SimulatorPlatform::android && devices[i].name == name)
        present = true;
    }
    // The virtual device's name is given twice because the tool offers no other identifier. Once
    // booted, such a device may be known by a serial instead, which open_device allows for.
    if (!present)
      devices.push_back(HubDevice{name, name, SimulatorPlatform::android, "Android", false, false});
  }
  // Sorting comes before publishing, so the state and the caller see the same order.
  sort_devices(devices);
  std::optional<std::string> warning;
  if (!problems.empty()) {
    std::string joined;
    for (const auto& p : problems) {
      if (!joined.empty()) joined += '\n';
      joined += p;
    }
    // Problems are joined one per line and then cut to the limit as a whole, so a long first
    // problem can push out the later ones.
    warning = truncate_text(joined, 2000);
  }
  // The warning is replaced or cleared on each successful listing, so one from an earlier listing
  // does not linger after its cause has gone.
  update_state([&](SimulatorsState& s) {
    s.simulators = devices;
    s.listed = true;
    if (warning) {
      s.warning = *warning;
    } else {
      s.warning.reset();
    }
  });
  co_return devices;
}

// Searches the last published list first and asks the hub only on a miss, so a device created
// since the last listing is still found. A hit therefore carries the booted flag of that last
// listing.
SimulatorsService::Result<HubDevice> SimulatorsService::lookup_device(SimulatorPlatform platform,
                                                                      std::string query) {
  if (auto found = find_device(platform, query, status_snapshot().simulators)) co_return *found;
  auto listing = list_devices();
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(listed.error());
  if (auto found = find_device(platform, query, *listed)) co_return *found;
  // The query is moved away only here, after both searches have used it.
  co_return std::unexpected(SimulatorError{SimulatorError::NotFound{platform, std::move(query)}});
}

// Posts a JSON body and judges the reply by whether it parses, not by its HTTP status. The caller
// therefore also sees a non-2xx reply with a readable body and takes the hub's reason from it.
SimulatorsService::Result<SimulatorsService::ActionReply> SimulatorsService::hub_action(
    HubEndpoint endpoint, std::string path, std::string body, std::chrono::seconds limit) {
  auto request = hub_request(endpoint, "POST", std::move(path), limit);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  auto opening = util::http::open_stream(http_, std::move(request));
  auto answer = co_await std::move(opening);
  if (!answer) co_return std::unexpected(did_not_answer(answer.error()));
  // A reply that breaks off after its head is read as an empty one.
  auto reading = read_body(*answer);
  auto read = co_await std::move(reading);
  const std::string text = read ? std::move(*read) : std::string();
  auto result = read_action_result(text);
  // The raw text is made valid UTF-8 and trimmed before the cut, so leading blanks do not use up
  // the 500 allowed.
  if (!result) {
    co_return std::unexpected(SimulatorError{SimulatorError::ReplyUnread{
        answer->status(), truncate_text(util::trim(util::utf8_lossy(text)), 500)}});
  }
  co_return ActionReply{std::move(*result), answer->status()};
}

// Boots the device if needed, starts the stream for iOS, then lists again so that the returned
// record shows the new state. A failed boot or stream returns its error before that listing.
SimulatorsService::Result<HubDevice> SimulatorsService::open_device(DeviceRequest request) {
  if (auto gated = agent_gate(request.agent)) co_return std::unexpected(*gated);
  auto looking = lookup_device(request.platform, request.id);
  auto device = co_await std::move(looking);
  if (!device) co_return std::unexpected(device.error());
  auto ensuring = ensure_device_hub();
  auto endpoint = co_await std::move(ensuring);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  // From here until the mark is cleared, errors go into `failure` instead of returning at once. An
  // early return in between would leave the device marked busy.
  set_busy(device->id, true);
  // The id the device answers to after booting. An Android device listed as "Pixel_8" may come
  // back with the serial "emulator-5554", and later steps must use that.
  std::string effective = device->id;
  std::optional<SimulatorError> failure;
  if (!device->booted) {
    json::object body;
    body["platform"] = device->platform == SimulatorPlatform::ios ? "ios" : "android";
    body["id"] = device->id;
    body["name"] = device->name;
    auto booting = hub_action(*endpoint, "/api/devices/boot", util::json_compact(body),
                              std::chrono::seconds(180));
    auto booted = co_await std::move(booting);
    if (!booted) {
      failure = booted.error();
    } else if (!booted->result.ok) {
      auto why = action_error_text(booted->result);
      failure = SimulatorError{SimulatorError::ActionRefused{
          SimulatorError::ActionRefused::Step::Boot, device->name, std::move(why)}};
    } else if (booted->result.serial) {
      effective = *booted->result.serial;
    } else if (booted->result.id) {
      effective = *booted->result.id;
    }
  }
  // The stream is started for an iOS device that was already booted too, but not after a failed
  // boot.
  if (!failure && device->platform == SimulatorPlatform::ios) {
    json::object body;
    body["udid"] = effective;
    auto streaming = hub_action(*endpoint, "/vendor/serve-sim/grid/api/start",
                                util::json_compact(body), std::chrono::seconds(180));
    auto streamed = co_await std::move(streaming);
    if (!streamed) {
      failure = streamed.error();
    } else if (!streamed->result.ok) {
      failure = SimulatorError{
          SimulatorError::ActionRefused{SimulatorError::ActionRefused::Step::Stream, device->name,
                                        action_error_text(streamed->result)}};
    }
  }
  // Cleared under the listed id, the one it was set with, not under the id gained by booting.
  set_busy(device->id, false);
  if (failure) co_return std::unexpected(*failure);
  auto listing = list_devices();
  auto listed = co_await std::move(listing);
  std::optional<HubDevice> chosen;
  if (listed) {
    for (const auto& d : *listed) {
      // Either match is enough, because booting can change the id while the name stays. The first
      // match in the sorted list is taken.
      if (d.platform == device->platform && (d.id == effective || d.name == device->name)) {
        chosen = d;
        break;
      }
    }
  }
  // A failed listing, or one without the device, does not undo a successful open: the looked-up
  // record is returned with the new id and marked booted.
  if (!chosen) {
    chosen = *device;
    chosen->id = effective;
    chosen->booted = true;
  }
  if (request.agent) {
    SimulatorOpened opened;
    opened.deviceId = chosen->id;
    opened.platform = chosen->platform;
    if (request.caller) opened.caller = *request.caller;
    // The number rises with each agent open, so opening the same device twice still gives two
    // distinct records. Opens not made by an agent leave the record alone.
    opened.seq = ++slot_.agent_opens;
    set_agent_opened(std::move(opened));
  }
  co_return *chosen;
}

// Asks the hub to stop the device and lists again whatever the outcome, so the published state
// follows what really happened. The shutdown's own error is returned only after that.
SimulatorsService::Result<std::monostate> SimulatorsService::shutdown_device(
    DeviceRequest request) {
  if (auto gated = agent_gate(request.agent)) co_return std::unexpected(*gated);
  auto looking = lookup_device(request.platform, request.id);
  auto device = co_await std::move(looking);
  if (!device) co_return std::unexpected(device.error());
  auto ensuring = ensure_device_hub();
  auto endpoint = co_await std::move(ensuring);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  set_busy(device->id, true);
  std::optional<SimulatorError> failure;
  json::object body;
  std::string path;
  // The two platforms have separate endpoints, and the identifier goes under a different key:
  // "udid" for iOS, "id" for Android.
  if (device->platform == SimulatorPlatform::ios) {
    body["udid"] = device->id;
    path = "/vendor/serve-sim/grid/api/shutdown";
  } else {
    body["platform"] = "android";
    body["id"] = device->id;
    path = "/api/devices/shutdown";
  }
  auto stopping =
      hub_action(*endpoint, std::move(path), util::json_compact(body), std::chrono::seconds(15));
  auto stopped = co_await std::move(stopping);
  if (!stopped) {
    failure = stopped.error();
  } else if (!stopped->result.ok) {
    const SimulatorError refused{
        SimulatorError::ActionRefused{SimulatorError::ActionRefused::Step::Shutdown, device->name,
                                      action_error_text(stopped->result)}};
    // Only an explicit refusal for iOS gets this second look. A call that failed outright keeps
    // its error, and an Android refusal stands as it is.
    if (device->platform == SimulatorPlatform::ios) {
      // A simulator the hub failed to stop but that no longer runs counts as shut down.
      auto listing = list_devices();
      auto listed = co_await std::move(listing);
      if (!listed) {
        failure = listed.error();
      } else {
        for (const auto& d : *listed) {
          // The refusal becomes the failure only if the device is still listed as booted. Listed
          // as not booted, or no longer listed, it leaves `failure` empty.
          if (d.platform == device->platform && d.id == device->id && d.booted) failure = refused;
        }
      }
    } else {
      failure = refused;
    }
  }
  set_busy(device->id, false);
  // The result is dropped on purpose: a failed listing must not hide or replace the shutdown's
  // outcome.
  auto relisting = list_devices();
  (void)co_await std::move(relisting);
  if (failure) co_return std::unexpected(*failure);
  co_return std::monostate{};
}

// Returns the body bytes unchanged, without checking that they form an image. The device is not
// marked busy meanwhile.
SimulatorsService::Result<Screenshot> SimulatorsService::screenshot(DeviceRequest request) {
  if (auto gated = agent_gate(request.agent)) co_return std::unexpected(*gated);
  auto looking = lookup_device(request.platform, request.id);
  auto device = co_await std::move(looking);
  if (!device) co_return std::unexpected(device.error());
  if (!device->booted)
    co_return std::unexpected(SimulatorError{SimulatorError::NotRunning{device->name}});
  auto ensuring = ensure_device_hub();
  auto endpoint = co_await std::move(ensuring);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  // Each platform has its own screenshot service behind the hub, told apart by the path prefix.
  // The id is percent-encoded because an "&" in it would end the query parameter early.
  const std::string prefix =
      device->platform == SimulatorPlatform::ios ? "/vendor/serve-sim" : "/vendor/serve-emu";
  auto http_request = hub_request(
      *endpoint, "POST", prefix + "/api/screenshot?device=" + util::percent_encode(device->id),
      std::chrono::seconds(20));
  http_request.body = std::string();
  // The head first: a hub that answers and then breaks off the image is told apart from one
  // that never answered.
  auto opening = util::http::open_stream(http_, std::move(http_request));
  auto answer = co_await std::move(opening);
  if (!answer) co_return std::unexpected(did_not_answer(answer.error()));
  auto reading = read_body(*answer);
  auto body = co_await std::move(reading);
  // The status is judged before the body, so a refusal whose text broke off is still reported with
  // its status and not as an unreadable image.
  if (!is_success(answer->status())) {
    // A refusal whose text breaks off is told as one without a text.
    const std::string text = body ? util::utf8_lossy(*body) : std::string();
    co_return std::unexpected(SimulatorError{SimulatorError::ScreenshotRefused{
        device->name, answer->status(), truncate_text(util::trim(text), 300)}});
  }
  if (!body)
    co_return std::unexpected(SimulatorError{SimulatorError::ScreenshotUnread{body.error()}});
  co_return Screenshot{std::move(*body)};
}

}  // namespace rovedizi::simulators
