#pragma once

// Why an agent's loose reference to a chat, a device or a project names no one row: nothing
// was given, nothing matches, or several rows match. The rows it could mean are kept as they
// are listed back to the agent; `to_string` (lookups.cpp) writes every text.

#include <cstdint>
#include <string>
#include <vector>

namespace rovedizi::mcp::engine {

struct ReferenceError {
  enum class Case : std::uint8_t {
    ChatRequired,
    ChatsSharePrefix,  // several chat ids start with the reference
    ChatsShareTitle,   // several chats carry it as their title
    NoChat,
    DevicesShareName,      // several devices carry it as their name
    DeviceIdsSharePrefix,  // several device ids start with it
    NoDevice,              // `candidates` are every known device
    ProjectRequired,
    ProjectOnOtherDevice,  // the project's id names a project of `owner`, not of `device`
    NoProject,
    ProjectsMatch,  // several projects match by path, name or part of the path
  };
  // A row the reference could mean: its id, its name (a device's) or path (a project's), and
  // the device it lives on (a project's).
  struct Candidate {
    std::string id;
    std::string label;
    std::string device;
  };
  Case which;
  std::string reference;  // as given, trimmed
  std::vector<Candidate> candidates;
  std::string owner;
  std::string device;
};

// "3 chats start with \"ab\"; be more specific: abc-1111, ...", "no device matches \"x\";
// known: Laptop (dev-a), ...", "project p belongs to device d1, not device d2", ...
std::string to_string(const ReferenceError& error);

}  // namespace rovedizi::mcp::engine
