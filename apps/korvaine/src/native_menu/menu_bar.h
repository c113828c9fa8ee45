// The menu bar drawn at the top of the window, standing in for a desktop's native menu. Like a
// native menu layer it is no part of the application: it learns which items are enabled only
// from the menu-state datagrams the application sends to menu-<pid>.sock (a socket the bar
// owns), and it sends each chosen command as a request datagram to the application's
// open-<pid>.sock. Window actions (minimise, zoom, bring to front) go to the window itself.
// Every failure is one log line beginning "Korvaine "; the bar never stops the application.
// GUI thread only: draw() runs inside the window's ImGui frame.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apps/korvaine/src/instance/handoff_request.h"
#include "apps/korvaine/src/instance/native_bridge.h"
#include "platform/shell/shell.h"

namespace korvaine::native_menu {

// Items that act on the window rather than on the application.
enum class WindowAction : std::uint8_t { minimize, zoom, bring_to_front };

// A key equivalent: Ctrl with `key` (an SDL key code, layout aware), Shift when `shift`.
struct Shortcut {
  std::int32_t key = 0;  // 0: none
  bool shift = false;
  std::string_view text;  // as drawn beside the item, "Ctrl+O"
};

struct MenuEntry {
  std::string_view title;  // empty for a separator
  std::variant<std::monostate, instance::MenuCommand, WindowAction> target;
  Shortcut shortcut;
  bool is_separator() const { return title.empty(); }
};

struct MenuDefinition {
  std::string_view title;
  std::span<const MenuEntry> entries;
};

// The menus in order: "Korvaine", "File", "View", "Window", "Help". Desktop-service items with
// no counterpart here (services, hiding applications) and the updater's items are absent. The
// File menu also holds "Recent Files" after "Open…": the state's recent files (file name, the
// full path on hover), each sent as an open request as a second launch would.
std::span<const MenuDefinition> main_menu();

// Whether an entry can be chosen in that menu state: commands by the application's enable
// rules (instance::menu_item_enabled), window actions always.
bool entry_enabled(const MenuEntry& entry, const instance::MenuState& state);

class MenuBar {
 public:
  using Log = std::function<void(const std::string& line)>;

  // Binds menu-<pid>.sock of this process in the cache folder (created when missing). Without
  // the socket the bar still draws, with the empty state. `log` defaults to standard error.
  static std::unique_ptr<MenuBar> open(Log log = {});

  // Reads the pending menu states, acts on key equivalents and draws the bar with its open
  // menu; a chosen command is sent to the application, a window action to `window`.
  void draw(shell::Context& window);

  const instance::MenuState& state() const;
  bool has_state_socket() const { return receiver_.has_value(); }

  // Where the last draw() put the menu titles and the items of an open menu, in points. The
  // entries of the open Recent Files menu are listed under "Recent Files" by their paths (valid
  // until the next draw).
  struct DrawnItem {
    std::string_view menu;
    std::string_view title;  // equal to `menu` for the menu's own title in the bar
    ImVec2 min, max;
  };
  const std::vector<DrawnItem>& drawn_items() const { return drawn_; }

 private:
  explicit MenuBar(Log log) : log_(std::move(log)) {}
  void choose(const MenuEntry& entry, shell::Context& window);
  void handle_key_equivalents(shell::Context& window);
  void recent_files_menu(const instance::MenuState& current);

  Log log_;
  std::optional<instance::MenuStateReceiver> receiver_;
  std::vector<DrawnItem> drawn_;
};

// The window's application with the menu bar drawn over it after each of its frames, so the
// bar reads a menu state sent during the same frame.
std::unique_ptr<shell::App> with_menu_bar(std::unique_ptr<shell::App> app, MenuBar& bar);

}  // namespace korvaine::native_menu
