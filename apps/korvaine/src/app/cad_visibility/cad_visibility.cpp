#include "apps/korvaine/src/app/cad_visibility/cad_visibility.h"

#include <SDL2/SDL_scancode.h>
#include <imgui.h>

#include <algorithm>
#include <functional>

#include "apps/korvaine/src/gpu_3d_renderer/scene_edits.h"

namespace korvaine::app::cad_visibility {

namespace {

using Kind = CadItem::Kind;

bool plain_press(const shell::Frame* frame, SDL_Scancode code) {
  if (!frame) return false;
  return std::any_of(frame->key_presses.begin(), frame->key_presses.end(), [&](const shell::KeyPress& p) {
    return p.scancode == code && !p.alt && !p.ctrl && !p.shift && !p.super;
  });
}

bool has_children(const document::Scene3d& scene, std::size_t node) {
  for (std::size_t i = node + 1; i < scene.nodes.size(); ++i) {
    if (node_parent(scene, i) == node) return true;
  }
  return false;
}

void toggle(std::set<std::size_t>& set, std::size_t index) {
  if (!set.erase(index)) set.insert(index);
}

// The rows of the panel until its own content is installed: a check box per layer and per part,
// the parts indented under their parents with an arrow where they have children.
void default_rows(UpdateContext& u, const document::Scene3d& scene, std::span<const CadItem> items, bool& changed) {
  CadVisibility& v = u.state.cad_visibility;
  for (const CadItem& item : items) {
    const bool layer = item.kind == Kind::layer;
    const std::string& name = layer ? scene.layers[item.index].name : scene.nodes[item.index].name;
    std::set<std::size_t>& hidden = layer ? v.hidden_layers : v.hidden_nodes;
    int depth = 0;
    if (!layer) {
      for (auto p = node_parent(scene, item.index); p; p = node_parent(scene, *p)) ++depth;
    }
    ImGui::PushID(layer ? "layer" : "node");
    ImGui::PushID(int(item.index));
    if (depth > 0) ImGui::Indent(float(depth) * 14);
    bool shown = !hidden.contains(item.index);
    if (ImGui::Checkbox("##shown", &shown)) {
      toggle(hidden, item.index);
      v.selected = item;
      changed = true;
    }
    ImGui::SameLine();
    const bool selected = v.selected == item;
    if (ImGui::Selectable(name.empty() ? "(unnamed)" : name.c_str(), selected)) v.selected = item;
    if (selected && v.scroll_to_selection) {
      ImGui::SetScrollHereY(0.5f);
      v.scroll_to_selection = false;
    }
    if (depth > 0) ImGui::Unindent(float(depth) * 14);
    ImGui::PopID();
    ImGui::PopID();
  }
}

}  // namespace

std::optional<std::size_t> node_parent(const document::Scene3d& scene, std::size_t node) {
  if (node >= scene.nodes.size()) return std::nullopt;
  const std::optional<std::uint32_t>& parent = scene.nodes[node].parent;
  if (!parent || *parent >= node) return std::nullopt;
  return *parent;
}

std::unordered_set<std::uint32_t> collect_hidden_solids(const document::Scene3d& scene,
                                                        const std::set<std::size_t>& hidden_nodes,
                                                        const std::set<std::size_t>& hidden_layers) {
  std::unordered_set<std::uint32_t> solids;
  const auto add = [&](const std::vector<std::uint32_t>& meshes) {
    for (std::uint32_t mesh : meshes) {
      if (mesh < scene.meshes.size()) solids.insert(mesh);
    }
  };
  std::vector<bool> hidden(scene.nodes.size(), false);
  for (std::size_t i = 0; i < scene.nodes.size(); ++i) {
    const std::optional<std::size_t> parent = node_parent(scene, i);
    hidden[i] = hidden_nodes.contains(i) || (parent && hidden[*parent]);
    if (hidden[i]) add(scene.nodes[i].meshes);
  }
  for (std::size_t layer : hidden_layers) {
    if (layer < scene.layers.size()) add(scene.layers[layer].meshes);
  }
  return solids;
}

std::vector<CadPartRow> cad_part_rows(const document::Scene3d& scene, const std::set<std::size_t>& expanded) {
  std::vector<std::vector<std::size_t>> children(scene.nodes.size());
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < scene.nodes.size(); ++i) {
    if (const auto parent = node_parent(scene, i)) {
      children[*parent].push_back(i);
    } else {
      roots.push_back(i);
    }
  }
  // Depth first without recursion: a deep assembly cannot exhaust the stack.
  std::vector<CadPartRow> rows;
  std::vector<CadPartRow> stack;
  for (auto root = roots.rbegin(); root != roots.rend(); ++root) stack.push_back({*root, 0, !children[*root].empty()});
  while (!stack.empty()) {
    const CadPartRow row = stack.back();
    stack.pop_back();
    rows.push_back(row);
    if (!expanded.contains(row.node)) continue;
    const std::vector<std::size_t>& below = children[row.node];
    for (auto child = below.rbegin(); child != below.rend(); ++child) {
      stack.push_back({*child, row.depth + 1, !children[*child].empty()});
    }
  }
  return rows;
}

std::vector<CadItem> visible_cad_items(const document::Scene3d& scene, const std::set<std::size_t>& expanded) {
  std::vector<CadItem> items;
  for (std::size_t i = 0; i < scene.layers.size(); ++i) items.push_back({Kind::layer, i});
  for (const CadPartRow& row : cad_part_rows(scene, expanded)) items.push_back({Kind::node, row.node});
  return items;
}

bool apply_cad_key(CadVisibility& v, const document::Scene3d& scene, std::span<const CadItem> visible, CadKey key) {
  const auto at = std::find(visible.begin(), visible.end(), v.selected);
  const bool shown = at != visible.end();
  switch (key) {
    case CadKey::down:
      if (visible.empty()) return false;
      v.selected = shown ? *std::min(at + 1, visible.end() - 1) : visible.front();
      v.scroll_to_selection = true;
      return false;
    case CadKey::up:
      if (visible.empty()) return false;
      v.selected = shown ? *(at == visible.begin() ? at : at - 1) : visible.back();
      v.scroll_to_selection = true;
      return false;
    case CadKey::left:
      if (v.selected.kind != Kind::node || v.selected.index >= scene.nodes.size()) return false;
      if (v.expanded_nodes.erase(v.selected.index) == 0) {
        if (const auto parent = node_parent(scene, v.selected.index)) {
          v.selected = {Kind::node, *parent};
          v.scroll_to_selection = true;
        }
      }
      return false;
    case CadKey::right:
      if (v.selected.kind == Kind::node && has_children(scene, v.selected.index)) {
        v.expanded_nodes.insert(v.selected.index);
      }
      return false;
    case CadKey::space:
      if (v.selected.kind == Kind::node && v.selected.index < scene.nodes.size()) {
        toggle(v.hidden_nodes, v.selected.index);
        return true;
      }
      if (v.selected.kind == Kind::layer && v.selected.index < scene.layers.size()) {
        toggle(v.hidden_layers, v.selected.index);
        return true;
      }
      return false;
  }
  return false;
}

void apply_hidden_solids(ViewerState& state, Clock::time_point now) {
  if (!state.model || !state.model->scene || !state.cad_scene_slot) return;
  const CadVisibility& v = state.cad_visibility;
  const std::unordered_set<std::uint32_t> hidden = collect_hidden_solids(*state.model->scene, v.hidden_nodes, v.hidden_layers);
  state.atlases = gpu_3d_renderer::transforms_with_hidden_solids(*state.cad_scene_slot, hidden);
  state.view_change_time = now;
}

void show_cad_panel(UpdateContext& u, const CadPanelContents& contents) {
  WindowState& w = u.window;
  const document::Scene3d* scene = u.state.model && u.state.model->scene ? &*u.state.model->scene : nullptr;
  static const document::Scene3d empty;
  const document::Scene3d& shown = scene ? *scene : empty;
  const std::vector<CadItem> items = visible_cad_items(shown, u.state.cad_visibility.expanded_nodes);
  bool changed = false;
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos({viewport->WorkPos.x + viewport->WorkSize.x - 310, viewport->WorkPos.y + 10}, ImGuiCond_Appearing);
  ImGui::SetNextWindowSize({300, 360}, ImGuiCond_Appearing);
  bool open = true;
  if (ImGui::Begin("CAD layers and parts###korvaine_cad_panel", &open, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse)) {
    if (contents) {
      changed = contents(u, shown);
    } else if (items.empty()) {
      ImGui::TextUnformatted("No CAD layers or parts in this model.");
    } else {
      default_rows(u, shown, items, changed);
    }
  }
  ImGui::End();
  w.cad_panel_open = open;
  if (!w.trash_prompt && w.open_window.none()) {
    const std::pair<SDL_Scancode, CadKey> keys[] = {{SDL_SCANCODE_UP, CadKey::up},
                                                    {SDL_SCANCODE_DOWN, CadKey::down},
                                                    {SDL_SCANCODE_LEFT, CadKey::left},
                                                    {SDL_SCANCODE_RIGHT, CadKey::right},
                                                    {SDL_SCANCODE_SPACE, CadKey::space}};
    for (const auto& [code, key] : keys) {
      if (!plain_press(u.frame, code)) continue;
      // The rows can change with each key (Right and Left expand and collapse).
      const std::vector<CadItem> now_visible = visible_cad_items(shown, u.state.cad_visibility.expanded_nodes);
      changed |= apply_cad_key(u.state.cad_visibility, shown, now_visible, key);
    }
  }
  if (changed) {
    apply_hidden_solids(u.state, u.now);
    u.context.request_repaint();
  }
}

void install_cad_panel_hook(UpdateHooks& hooks, CadPanelContents contents) {
  hooks.cad_panel = [contents = std::move(contents)](UpdateContext& u) { show_cad_panel(u, contents); };
}

}  // namespace korvaine::app::cad_visibility
