// The requests a second launch, the menu bar and the file manager send to the running
// application, and their JSON text: "Activate", {"Open":"<path>"} or {"Menu":"<command>"}.
// The same text travels over the hand-off TCP connection and the request datagrams. Plain
// values; the functions are pure and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "libs/base/result.h"

namespace korvaine::instance {

enum class MenuCommand : std::uint8_t {
  open,
  export_view,
  delete_file,
  previous,
  next,
  fullscreen,
  preferences,
  help,
  licenses,
  about,
  quit,
};

// The JSON word of each command, by value; compared exactly (case included).
inline constexpr std::array<std::string_view, 11> menu_command_words{
    "Open",        "Export", "Delete",   "Previous", "Next", "Fullscreen",
    "Preferences", "Help",   "Licenses", "About",    "Quit"};

constexpr std::string_view menu_command_word(MenuCommand command) {
  return menu_command_words[static_cast<std::size_t>(command)];
}
std::optional<MenuCommand> menu_command_from_word(std::string_view word);

// Bring the running instance to the front.
struct ActivateRequest {
  bool operator==(const ActivateRequest&) const = default;
};
// Open this file.
struct OpenRequest {
  std::filesystem::path path;
  bool operator==(const OpenRequest&) const = default;
};
// Run a menu command.
struct MenuRequest {
  MenuCommand command = MenuCommand::open;
  bool operator==(const MenuRequest&) const = default;
};
using HandoffRequest = std::variant<ActivateRequest, OpenRequest, MenuRequest>;

// Compact JSON: "Activate", {"Open":"/a/b.stl"}, {"Menu":"Quit"}. Fails with "path contains
// invalid UTF-8 characters" for a path that is not UTF-8.
base::Result<std::string> encode_handoff_request(const HandoffRequest& request);

// Strict decoding: one JSON value with optional white space; the string "Activate" or an
// object with exactly one member "Open" (a string) or "Menu" (a command word). A path holding
// a NUL character is refused, since it would name a different file.
base::Result<HandoffRequest> decode_handoff_request(std::string_view text);

}  // namespace korvaine::instance
