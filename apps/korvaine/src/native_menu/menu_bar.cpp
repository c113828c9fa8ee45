#include "apps/korvaine/src/native_menu/menu_bar.h"

#include <SDL2/SDL.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "libs/base/user_folders.h"

namespace korvaine::native_menu {

namespace {

using instance::MenuCommand;

constexpr MenuEntry separator{};

constexpr MenuEntry application_entries[] = {
    {"About Korvaine", MenuCommand::about},
    separator,
    {"Settings\xE2\x80\xA6", MenuCommand::preferences, {SDLK_COMMA, false, "Ctrl+,"}},
    separator,
    {"Quit Korvaine", MenuCommand::quit, {SDLK_q, false, "Ctrl+Q"}},
};

constexpr MenuEntry file_entries[] = {
    {"Open\xE2\x80\xA6", MenuCommand::open, {SDLK_o, false, "Ctrl+O"}},
    {"Export Current View\xE2\x80\xA6", MenuCommand::export_view, {SDLK_s, true, "Ctrl+Shift+S"}},
    {"Move Current File to Trash\xE2\x80\xA6", MenuCommand::delete_file},
    separator,
    {"Previous File", MenuCommand::previous},
    {"Next File", MenuCommand::next},
};

constexpr MenuEntry view_entries[] = {
    {"Fullscreen", MenuCommand::fullscreen, {SDLK_f, false, "Ctrl+F"}},
};

constexpr MenuEntry window_entries[] = {
    {"Minimize", WindowAction::minimize, {SDLK_m, false, "Ctrl+M"}},
    {"Zoom", WindowAction::zoom},
    separator,
    {"Bring All to Front", WindowAction::bring_to_front},
};

// "?" is Shift with the slash key.
constexpr MenuEntry help_entries[] = {
    {"Korvaine Help", MenuCommand::help, {SDLK_SLASH, true, "Ctrl+?"}},
    {"Third-Party Licenses", MenuCommand::licenses},
};

constexpr MenuDefinition menus[] = {
    {"Korvaine", application_entries}, {"File", file_entries}, {"View", view_entries},
    {"Window", window_entries},        {"Help", help_entries},
};

void log_to_standard_error(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

const instance::MenuState empty_state{};

}  // namespace

std::span<const MenuDefinition> main_menu() {
  return menus;
}

bool entry_enabled(const MenuEntry& entry, const instance::MenuState& state) {
  if (const auto* command = std::get_if<MenuCommand>(&entry.target)) {
    return instance::menu_item_enabled(state, *command);
  }
  return !entry.is_separator();
}

std::unique_ptr<MenuBar> MenuBar::open(Log log) {
  std::unique_ptr<MenuBar> bar(new MenuBar(log ? std::move(log) : Log(log_to_standard_error)));
  auto folder = base::ensure_user_folder(base::UserFolder::caches);
  if (!folder) {
    bar->log_("Korvaine could not create the native menu state socket: " + folder.error());
    return bar;
  }
  auto receiver = instance::MenuStateReceiver::bind(*folder, ::getpid());
  if (!receiver) {
    bar->log_("Korvaine could not create the native menu state socket: " + receiver.error());
    return bar;
  }
  bar->receiver_.emplace(std::move(*receiver));
  return bar;
}

const instance::MenuState& MenuBar::state() const {
  return receiver_ ? receiver_->state() : empty_state;
}

void MenuBar::choose(const MenuEntry& entry, shell::Context& window) {
  if (const auto* command = std::get_if<MenuCommand>(&entry.target)) {
    if (auto sent = instance::send_native_request(instance::MenuRequest{*command}); !sent) {
      log_("Korvaine could not deliver a menu request: " + sent.error());
    }
    return;
  }
  if (const auto* action = std::get_if<WindowAction>(&entry.target)) {
    switch (*action) {
      case WindowAction::minimize:
        window.minimize();
        break;
      case WindowAction::zoom:
        window.toggle_maximized();
        break;
      case WindowAction::bring_to_front:
        window.restore_and_focus();
        break;
    }
  }
}

void MenuBar::handle_key_equivalents(shell::Context& window) {
  const ImGuiIO& io = ImGui::GetIO();
  if (!io.KeyCtrl || io.KeyAlt || io.KeySuper) return;
  for (const MenuDefinition& menu : menus) {
    for (const MenuEntry& entry : menu.entries) {
      if (entry.shortcut.key == 0 || entry.shortcut.shift != io.KeyShift) continue;
      // The SDL backend indexes keys by scan code; the key code keeps the user's layout.
      const SDL_Scancode scancode = SDL_GetScancodeFromKey(entry.shortcut.key);
      if (scancode == SDL_SCANCODE_UNKNOWN || !ImGui::IsKeyPressed(scancode, false)) continue;
      // As a native menu validates an item before its key equivalent acts.
      if (entry_enabled(entry, state())) choose(entry, window);
    }
  }
}

void MenuBar::recent_files_menu(const instance::MenuState& current) {
  const bool open = ImGui::BeginMenu("Recent Files", current.available && !current.recent_files.empty());
  drawn_.push_back({"File", "Recent Files", ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
  if (!open) return;
  for (std::size_t i = 0; i < current.recent_files.size(); ++i) {
    const std::string& path = current.recent_files[i];
    const std::string label = std::filesystem::path(path).filename().string() + "##recent" + std::to_string(i);
    const bool chosen = ImGui::MenuItem(label.c_str());
    drawn_.push_back({"Recent Files", path, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", path.c_str());
    if (!chosen) continue;
    if (auto sent = instance::send_native_request(instance::OpenRequest{path}); !sent) {
      log_("Korvaine could not deliver an open request: " + sent.error());
    }
  }
  ImGui::EndMenu();
}

void MenuBar::draw(shell::Context& window) {
  // The drawn items may name recent files of the state that read_pending replaces.
  drawn_.clear();
  if (receiver_) receiver_->read_pending();
  handle_key_equivalents(window);
  if (!ImGui::BeginMainMenuBar()) return;
  const instance::MenuState& current = state();
  for (const MenuDefinition& menu : menus) {
    const ImVec2 title_min = ImGui::GetCursorScreenPos();
    const ImVec2 title_size =
        ImGui::CalcTextSize(menu.title.data(), menu.title.data() + menu.title.size());
    drawn_.push_back({menu.title,
                      menu.title,
                      title_min,
                      {title_min.x + title_size.x, title_min.y + title_size.y}});
    // Titles are string literals, so their data is zero-terminated.
    if (!ImGui::BeginMenu(menu.title.data())) continue;
    for (const MenuEntry& entry : menu.entries) {
      if (entry.is_separator()) {
        ImGui::Separator();
        continue;
      }
      const auto* command = std::get_if<MenuCommand>(&entry.target);
      const bool checked = command && *command == MenuCommand::fullscreen && current.fullscreen;
      const bool chosen = ImGui::MenuItem(
          entry.title.data(), entry.shortcut.text.empty() ? nullptr : entry.shortcut.text.data(),
          checked, entry_enabled(entry, current));
      drawn_.push_back({menu.title, entry.title, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
      if (chosen) choose(entry, window);
      if (command && *command == MenuCommand::open) recent_files_menu(current);
    }
    ImGui::EndMenu();
  }
  ImGui::EndMainMenuBar();
}

namespace {

class MenuBarApp : public shell::App {
 public:
  MenuBarApp(std::unique_ptr<shell::App> app, MenuBar& bar) : app_(std::move(app)), bar_(bar) {}
  // The menu bar is drawn first, so it takes the window's top edge and the application's own
  // top bars stack below it.
  void update(shell::Frame& frame) override {
    bar_.draw(frame.context);
    app_->update(frame);
  }
  std::array<float, 4> clear_color(const shell::RenderState& state) override { return app_->clear_color(state); }
  void idle(shell::Context& context) override { app_->idle(context); }
  void exit() override { app_->exit(); }

 private:
  std::unique_ptr<shell::App> app_;
  MenuBar& bar_;
};

}  // namespace

std::unique_ptr<shell::App> with_menu_bar(std::unique_ptr<shell::App> app, MenuBar& bar) {
  return std::make_unique<MenuBarApp>(std::move(app), bar);
}

}  // namespace korvaine::native_menu
