/*
 * Matches an application's identity against fixed lists and turns the first match into a sentence
 * saying why agents are kept out. The three identifier lists share one case-insensitive comparison
 * of whole strings, while the list of display names is compared exactly and serves system prompts
 * alone. off_limits_reason does not work out whether an application is the product itself: it
 * reads the is_self flag, and is_self_identifier is a separate test on raw identifiers. The
 * reasons are views of string literals, so a result stays valid after the AppIdentity is gone.
 */
#include "engine/devices/computer_use/off_limits.h"
#include "util/ascii.h"

#include <algorithm>
#include <array>

namespace rovedizi::computer_use {

namespace {

// One list serves several styles of identifier: reverse-DNS ids, Windows executable names with
// .exe, and bare Linux executable names. Entries match as a whole, so each variant of a program
// needs its own line, as with wezterm-gui and wezterm-gui.exe. The size is written out, so a new
// entry means raising 55 too: too small a number does not compile, and too large a one pads the
// list with empty entries.
constexpr std::array<std::string_view, 55> kTerminals = {"com.apple.Terminal",
                                                         "com.googlecode.iterm2",
                                                         "dev.warp.Warp",
                                                         "dev.warp.Warp-Stable",
                                                         "dev.warp.Warp-Preview",
                                                         "net.kovidgoyal.kitty",
                                                         "org.alacritty",
                                                         "com.mitchellh.ghostty",
                                                         "com.github.wez.wezterm",
                                                         "co.zeit.hyper",
                                                         "org.tabby",
                                                         "WindowsTerminal.exe",
                                                         "OpenConsole.exe",
                                                         "conhost.exe",
                                                         "cmd.exe",
                                                         "powershell.exe",
                                                         "powershell_ise.exe",
                                                         "pwsh.exe",
                                                         "bash.exe",
                                                         "wsl.exe",
                                                         "mintty.exe",
                                                         "alacritty.exe",
                                                         "wezterm-gui.exe",
                                                         "Hyper.exe",
                                                         "Tabby.exe",
                                                         "ConEmu.exe",
                                                         "ConEmu64.exe",
                                                         "warp.exe",
                                                         "putty.exe",
                                                         "MobaXterm.exe",
                                                         "gnome-terminal-server",
                                                         "gnome-terminal",
                                                         "org.gnome.Terminal",
                                                         "kgx",
                                                         "org.gnome.Console",
                                                         "ptyxis",
                                                         "org.gnome.Ptyxis",
                                                         "konsole",
                                                         "org.kde.konsole",
                                                         "xterm",
                                                         "uxterm",
                                                         "rxvt",
                                                         "urxvt",
                                                         "xfce4-terminal",
                                                         "mate-terminal",
                                                         "lxterminal",
                                                         "qterminal",
                                                         "tilix",
                                                         "terminator",
                                                         "kitty",
                                                         "alacritty",
                                                         "wezterm-gui",
                                                         "foot",
                                                         "ghostty",
                                                         "blackbox"};

// Keyring front ends such as seahorse count as password managers here. Version numbers are part of
// the match, which is why kwalletmanager5 and kwalletmanager6 are both listed; another number
// needs another entry.
constexpr std::array<std::string_view, 18> kPasswordManagers = {"com.apple.Passwords",
                                                                "com.apple.keychainaccess",
                                                                "com.1password.1password",
                                                                "com.agilebits.onepassword7",
                                                                "com.bitwarden.desktop",
                                                                "org.keepassxc.keepassxc",
                                                                "com.lastpass.lastpassmacdesktop",
                                                                "1Password.exe",
                                                                "Bitwarden.exe",
                                                                "KeePass.exe",
                                                                "KeePassXC.exe",
                                                                "1password",
                                                                "bitwarden",
                                                                "keepassxc",
                                                                "seahorse",
                                                                "org.gnome.seahorse.Application",
                                                                "kwalletmanager5",
                                                                "kwalletmanager6"};

// Matched against the identifier. Sign-in and lock screens (LogonUI.exe, LockApp.exe) belong here
// along with the dialogs that ask for a password or a permission.
constexpr std::array<std::string_view, 15> kSystemPrompts = {
    "com.apple.SecurityAgent",
    "com.apple.LocalAuthentication.UIAgent",
    "com.apple.UserNotificationCenter",
    "com.apple.universalaccessAuthWarn",
    "consent.exe",
    "CredentialUIBroker.exe",
    "LogonUI.exe",
    "LockApp.exe",
    "polkit-gnome-authentication-agent-1",
    "polkit-kde-authentication-agent-1",
    "lxpolkit",
    "gcr-prompter",
    "pinentry-gnome3",
    "pinentry-gtk-2",
    "pinentry-qt"};

// Compared with AppIdentity::name, so a prompt is still recognised when it has no bundle_id. Case
// counts here, unlike in the lists above: "SecurityAgent" matches and "securityagent" does not.
constexpr std::array<std::string_view, 4> kSystemPromptNames = {
    "SecurityAgent", "coreautha", "UserNotificationCenter", "universalAccessAuthWarn"};

// Templated on the length because the three lists differ in size. Equality covers the whole entry,
// ignoring ASCII case: "COM.APPLE.TERMINAL" is found, "com.apple.Terminal.beta" is not.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view id) {
  return std::ranges::any_of(
      list, [&](std::string_view entry) { return util::ascii_iequals(entry, id); });
}

}  // namespace

// Either argument is enough on its own, so a caller that knows just one can pass an empty view for
// the other. The prefix ends in a dot, so "dev.rovedizi.app" matches but "dev.rovedizi" alone does
// not. Both tests are case-sensitive.
bool is_self_identifier(std::string_view bundle_id, std::string_view executable_name) {
  return bundle_id.starts_with("dev.rovedizi.") || executable_name == "rovedizi-engine" ||
         executable_name == "Rovedizi Engine" || executable_name == "rovedizi";
}

std::optional<std::string_view> off_limits_reason(const AppIdentity& app) {
  // The explicit string_view keeps the view pointing into app. With a plain *app.bundle_id the two
  // arms would meet in a temporary std::string, and id would dangle after this statement.
  const std::string_view id = app.bundle_id ? std::string_view(*app.bundle_id) : "";
  // Tested first, so the product's own reason wins even when its identifier is also on a list, for
  // example is_self with the id "xterm".
  if (app.is_self)
    return "agents may not operate Rovedizi itself, so they cannot approve their own requests or "
           "change its settings";
  // The name is not consulted for terminals: a program displayed as "Terminal" with the id
  // "zenity" gets past this check.
  if (listed(kTerminals, id))
    return "a terminal would run commands outside the agent's sandbox "
           "and approvals";
  if (listed(kPasswordManagers, id)) return "it holds the user's passwords";
  // Identifier or display name, whichever matches; this is the one check that reads app.name.
  if (listed(kSystemPrompts, id) ||
      std::ranges::find(kSystemPromptNames, std::string_view(app.name)) != kSystemPromptNames.end())
    return "it is a system authentication or permission prompt";
  // An application found on none of the lists may be used, so a new kind of program is open to
  // agents until it gets an entry.
  return std::nullopt;
}

}  // namespace rovedizi::computer_use
