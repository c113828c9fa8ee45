#include "formats/usd/shade.h"

#include <algorithm>

namespace korvaine::usd {
namespace {

// The attribute a connection names, or nothing.
std::optional<Attribute> connected_attribute(const Stage& stage, const Path& target) {
  if (!target.is_property()) return std::nullopt;
  auto prim = stage.prim_at(target.prim_path());
  if (!prim) return std::nullopt;
  return prim->attribute(target.name());
}

bool has_value(const Attribute& attribute) { return attribute.has_authored_value(); }

}  // namespace

base::Result<std::vector<Attribute>> value_producing_attributes(const Attribute& input) {
  const Stage& stage = input.prim().stage();
  std::vector<Attribute> out;
  std::vector<std::string> visited{input.path().text()};
  std::vector<Path> pending;
  {
    const std::vector<Path> connections = input.connections();
    if (connections.empty()) {
      if (has_value(input)) out.push_back(input);
      return out;
    }
    pending.assign(connections.rbegin(), connections.rend());
  }
  while (!pending.empty()) {
    const Path target = std::move(pending.back());
    pending.pop_back();
    if (std::find(visited.begin(), visited.end(), target.text()) != visited.end()) continue;
    visited.push_back(target.text());
    auto source = connected_attribute(stage, target);
    if (!source) return base::make_error("connection " + target.text() + " names no attribute");
    const Prim owner = source->prim();
    const bool is_output = source->name().starts_with("outputs:");
    if (owner.is_a("Shader") && is_output) {
      out.push_back(*source);
      continue;
    }
    const std::vector<Path> further = source->connections();
    if (!further.empty()) {
      for (auto it = further.rbegin(); it != further.rend(); ++it) pending.push_back(*it);
    } else if (!is_output && has_value(*source)) {
      out.push_back(*source);
    } else if (owner.is_a("Shader")) {
      // An unconnected shader input as a source: it produces what it holds, if anything.
      if (has_value(*source)) out.push_back(*source);
    }
  }
  return out;
}

base::Result<std::optional<std::string>> shader_id(const Prim& shader) {
  auto attribute = shader.attribute("info:id");
  if (!attribute) return std::optional<std::string>();
  auto value = attribute->value();
  if (!value) return std::optional<std::string>();
  auto text = value->as_text();
  if (!text.ok()) return base::make_error(attribute->path().text() + ": " + text.error());
  return std::optional<std::string>(std::string(*text));
}

std::optional<Path> bound_material(const Prim& prim) {
  std::optional<Path> bound;
  for (std::optional<Prim> p = prim; p && !p->is_pseudo_root(); p = p->parent()) {
    auto rel = p->relationship("material:binding");
    if (!rel) continue;
    const std::vector<Path> targets = rel->targets();
    if (targets.empty()) continue;
    if (!bound) {
      bound = targets.front();
      continue;
    }
    auto strength = rel->metadata("bindMaterialAs");
    if (strength) {
      auto text = strength->as_text();
      if (text.ok() && *text == "strongerThanDescendants") bound = targets.front();
    }
  }
  return bound;
}

base::Result<std::optional<PreviewSurface>> read_preview_surface(const Stage& stage, const Path& material) {
  auto prim = stage.prim_at(material);
  if (!prim || !prim->is_a("Material")) return std::optional<PreviewSurface>();
  auto surface = prim->attribute("outputs:surface");
  if (!surface) return std::optional<PreviewSurface>();
  auto producers = value_producing_attributes(*surface);
  if (!producers.ok()) return std::move(producers).take_error();
  std::optional<Prim> shader;
  for (const Attribute& producer : *producers) {
    const Prim owner = producer.prim();
    if (!owner.is_a("Shader")) continue;
    auto id = shader_id(owner);
    if (!id.ok()) return std::move(id).take_error();
    if (*id && **id == "UsdPreviewSurface") {
      shader = owner;
      break;
    }
  }
  if (!shader) return std::optional<PreviewSurface>();
  PreviewSurface result;
  result.shader = shader->path();
  for (std::size_t i = 0; i < preview_input_count; ++i) {
    const std::string name = preview_input_names[i];
    PreviewInput& record = result.inputs[i];
    auto input = shader->attribute("inputs:" + name);
    if (!input) continue;
    const bool is_vector = name == "diffuseColor" || name == "emissiveColor" || name == "specularColor" || name == "normal";
    auto sources = value_producing_attributes(*input);
    if (!sources.ok()) return std::move(sources).take_error();
    std::optional<Attribute> value_source;
    if (!sources->empty()) {
      const Attribute& first = sources->front();
      const Prim owner = first.prim();
      if (owner.is_a("Shader") && first.name().starts_with("outputs:")) {
        auto id = shader_id(owner);
        if (!id.ok()) return std::move(id).take_error();
        if (*id && **id == "UsdUVTexture") {
          record.kind = PreviewInput::Kind::texture;
          if (auto file = owner.attribute("inputs:file")) {
            auto files = value_producing_attributes(*file);
            if (!files.ok()) return std::move(files).take_error();
            for (const Attribute& f : *files) {
              auto v = f.value();
              if (v && v->as_text().ok()) {
                record.texture_file = std::string(*v->as_text());
                break;
              }
            }
          }
          continue;
        }
        // Any other shader counts as no connection: the input's own value, if authored.
        if (input->has_authored_value()) value_source = *input;
      } else {
        value_source = first;
      }
    } else if (input->has_authored_value()) {
      value_source = *input;
    }
    if (!value_source) continue;
    auto value = value_source->value();
    if (!value) continue;
    if (is_vector) {
      auto v = value->as_color3();
      if (!v.ok()) return base::make_error(value_source->path().text() + ": " + v.error());
      record.value = *v;
    } else {
      auto v = value->as_float();
      if (!v.ok()) return base::make_error(value_source->path().text() + ": " + v.error());
      record.value = {*v, 0.0f, 0.0f};
    }
    record.kind = PreviewInput::Kind::constant;
  }
  return std::optional<PreviewSurface>(std::move(result));
}

}  // namespace korvaine::usd
