/*
 * Turns a configured variable, or its fallback, into one absolute folder path. The value is read
 * through the supplied lookup, a leading tilde is expanded from HOME or the user database, and the
 * result is joined onto a base made from HOME and the working directory. Each step hands back
 * either a path or an error, and the first error ends the resolution. Nothing here checks that the
 * folder exists.
 */
#include "harness/program_home.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "util/utf8.h"

namespace rovedizi::harness {

namespace fs = std::filesystem;

namespace {

using HomeResult = std::expected<fs::path, HarnessError>;

HarnessError failure(std::string text) {
  return HarnessError::protocol(std::move(text));
}

// The home folder of the process's user (no name) or of `name`, from the user database.
HomeResult user_database_home(const std::optional<std::string>& name, const std::string& variable) {
  // The lookup takes a C string, so a name with an embedded NUL would be cut short there and could
  // match a different user.
  if (name && name->find('\0') != std::string::npos)
    return std::unexpected(failure("invalid home name in " + variable));
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  int rc = 0;
  // ERANGE means the entry did not fit: the buffer doubles from 4096 bytes up to 1 MiB, where a
  // further ERANGE falls through to the error below.
  for (;;) {
    found = nullptr;
    rc = name ? ::getpwnam_r(name->c_str(), &entry, buffer.data(), buffer.size(), &found)
              : ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc != ERANGE || buffer.size() >= (1u << 20)) break;
    buffer.resize(buffer.size() * 2);
  }
  // A lookup that succeeds but matches no user returns 0 and leaves `found` null, so both are
  // tested.
  if (rc != 0 || found == nullptr)
    return std::unexpected(
        failure("cannot resolve " + variable + " through the user database; set an absolute path"));
  if (found->pw_dir == nullptr)
    return std::unexpected(failure("user database returned an incomplete home entry"));
  // `pw_dir` points into `buffer`, so it is copied before the buffer goes away.
  std::string dir(found->pw_dir);
  if (!dir.starts_with('/'))
    return std::unexpected(failure("user database returned a non-absolute home directory"));
  return fs::path(dir);
}

// `text` with a leading "~" or "~user" component replaced by that home folder.
HomeResult expand_tilde(const std::string& text, const std::optional<fs::path>& home,
                        const std::string& variable) {
  if (!text.starts_with('~')) return fs::path(text);
  // "~ann/x/y" splits into "~ann" and "x/y"; a bare "~" leaves `rest` empty.
  auto slash = text.find('/');
  std::string first = text.substr(0, slash);
  std::string rest = slash == std::string::npos ? "" : text.substr(slash + 1);
  if (!util::is_valid_utf8(first))
    return std::unexpected(failure("cannot resolve a non-Unicode home name in " + variable));
  fs::path base;
  if (first == "~") {
    // Without HOME the user database names the folder; it is asked only when "~" needs it.
    auto own = home ? HomeResult(*home) : user_database_home(std::nullopt, variable);
    if (!own) return own;
    // Only a HOME that is set but empty gets here, since the database lookup accepts nothing but
    // absolute folders.
    if (own->empty())
      return std::unexpected(failure("cannot resolve ~ in " + variable + "; set an absolute path"));
    base = std::move(*own);
  } else {
    auto user = user_database_home(first.substr(1), variable);
    if (!user) return user;
    base = std::move(*user);
  }
  return rest.empty() ? base : base / rest;
}

}  // namespace

std::expected<fs::path, HarnessError> resolve_program_home(const ProgramHome& facts,
                                                           const util::EnvLookup& env) {
  const std::string variable(facts.variable);
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return std::unexpected(HarnessError::io(ec));
  auto home_var = env ? env("HOME") : std::nullopt;
  fs::path base = home_var ? cwd / *home_var : cwd;
  std::optional<fs::path> home;
  if (home_var) home = fs::path(*home_var);
  auto value = env ? env(variable) : std::nullopt;
  if (value && value->empty())
    return std::unexpected(
        failure(variable + " is empty; unset it or set an absolute path before signing in"));
  auto expanded = expand_tilde(value ? *value : std::string(facts.fallback), home, variable);
  if (!expanded) return expanded;
  // An absolute right-hand side replaces `base`: with HOME=/home/u, "tools" gives /home/u/tools,
  // while "/opt/x" stays as it is.
  auto joined = base / *expanded;
  if (joined.empty() || !joined.native().starts_with('/'))
    return std::unexpected(
        failure("cannot resolve " + variable + " to an absolute directory; set an absolute path"));
  return joined;
}

}  // namespace rovedizi::harness
