#include "formats/usd/stage.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <unordered_map>

#include "formats/usd/crate_reader.h"
#include "formats/usd/schema.h"
#include "libs/base/files.h"

namespace korvaine::usd {

// Debug builds check that no two threads use a stage at the same time; nested calls from the
// thread that holds it are fine.
struct StageUse {
  explicit StageUse(const Stage& stage) {
#ifndef NDEBUG
    std::thread::id none{};
    const std::thread::id me = std::this_thread::get_id();
    if (stage.user_.compare_exchange_strong(none, me)) {
      owner_ = &stage;
    } else {
      assert(none == me && "a USD stage is used by two threads at once");
    }
#else
    (void)stage;
#endif
  }
  ~StageUse() {
    if (owner_ != nullptr) owner_->user_.store(std::thread::id{});
  }
  StageUse(const StageUse&) = delete;
  StageUse& operator=(const StageUse&) = delete;

 private:
  const Stage* owner_ = nullptr;
};

namespace {

// ----- layer stack -----

struct StackLoader {
  const StageOptions& options;
  AssetReader reader;
  std::vector<StageLayer> layers;
  std::uint64_t total_bytes = 0;

  base::Result<std::vector<std::uint8_t>> read_counted(const AssetLocation& location) {
    auto bytes = reader.read(location);
    if (!bytes.ok()) return std::move(bytes).take_error();
    total_bytes += bytes->size();
    if (total_bytes > options.max_total_bytes) {
      return base::make_error("USD layers exceed the limit of " + std::to_string(options.max_total_bytes) +
                              " bytes in total");
    }
    return bytes;
  }

  // Reads the layer at `location`; a package stands for its first entry, so `location` may
  // change to that entry.
  base::Result<std::shared_ptr<const Layer>> read_layer(AssetLocation& location) {
    auto bytes = read_counted(location);
    if (!bytes.ok()) return std::move(bytes).take_error();
    if (looks_like_package(*bytes)) {
      if (!location.entry.empty()) {
        return base::make_error("USDZ package " + location.entry + " inside a package is not supported");
      }
      auto root = reader.package_root(location.file);
      if (!root.ok()) return std::move(root).take_error();
      location = std::move(root).value();
      bytes = read_counted(location);
      if (!bytes.ok()) return std::move(bytes).take_error();
      if (looks_like_package(*bytes)) {
        return base::make_error("USDZ package " + location.entry + " inside a package is not supported");
      }
    }
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes).value());
    const std::span<const std::uint8_t> data(*shared);
    if (looks_like_usdc(data)) {
      CrateOptions crate;
      crate.identifier = asset_identifier(location);
      crate.owner = shared;
      auto layer = read_usdc(data, crate);
      if (!layer.ok()) return std::move(layer).take_error();
      return std::shared_ptr<const Layer>(std::make_shared<Layer>(std::move(layer).value()));
    }
    if (!looks_like_usda(data)) {
      return base::make_error("USD layer " + asset_display_name(location) +
                              " is neither USDA text, a USDC crate nor a USDZ package");
    }
    UsdaOptions usda;
    usda.max_nesting_levels = options.max_nesting_levels;
    usda.identifier = asset_identifier(location);
    auto layer = read_usda(data, usda);
    if (!layer.ok()) return std::move(layer).take_error();
    return std::shared_ptr<const Layer>(std::make_shared<Layer>(std::move(layer).value()));
  }

  // Adds the layer at `location` and, after it, its sublayers (each with theirs), strongest
  // first. `chain` holds the layers from the root down to this one, for the cycle test.
  base::Result<void> add(AssetLocation location, LayerOffset offset, std::vector<AssetLocation>& chain) {
    if (layers.size() >= options.max_layers) {
      return base::make_error("USD layer stack exceeds the limit of " + std::to_string(options.max_layers) + " layers");
    }
    auto layer = read_layer(location);
    if (!layer.ok()) return std::move(layer).take_error();
    std::shared_ptr<const Layer> shared = std::move(layer).value();
    layers.push_back({shared, location, offset});
    chain.push_back(location);
    for (const SubLayer& sub : shared->metadata.sub_layers) {
      auto wrap = [&](const std::string& inner) {
        return base::make_error("USD sublayer " + sub.asset_path + " of " + asset_display_name(location) + ": " + inner);
      };
      auto resolved = resolve_asset_path(location, sub.asset_path);
      if (!resolved.ok()) return wrap(resolved.error());
      if (std::find(chain.begin(), chain.end(), *resolved) != chain.end()) {
        std::string message = "USD sublayer cycle: ";
        auto first = std::find(chain.begin(), chain.end(), *resolved);
        for (auto it = first; it != chain.end(); ++it) message += asset_display_name(*it) + " → ";
        message += asset_display_name(*resolved);
        return base::make_error(std::move(message));
      }
      if (!(sub.offset.scale > 0.0)) return wrap("time scale " + std::to_string(sub.offset.scale) + " is not positive");
      // Stage time = parent mapping of (sublayer time × scale + offset).
      const LayerOffset combined{offset.offset + sub.offset.offset * offset.scale, offset.scale * sub.offset.scale};
      auto added = add(*resolved, combined, chain);
      if (!added.ok()) {
        // Limits and cycles keep their own text; a sublayer's own failure names the sublayer.
        const std::string& error = added.error();
        if (error.starts_with("USD sublayer") || error.starts_with("USD layer stack exceeds") ||
            error.starts_with("USD layers exceed")) {
          return added;
        }
        return wrap(error);
      }
    }
    chain.pop_back();
    return {};
  }
};

double to_layer_time(const LayerOffset& offset, double stage_time) { return (stage_time - offset.offset) / offset.scale; }
double to_stage_time(const LayerOffset& offset, double layer_time) { return layer_time * offset.scale + offset.offset; }

// The value of a spec's samples at a layer time.
std::optional<Value> sample_value(const std::vector<TimeSample>& samples, double time) {
  auto plain = [](const Value& v) -> std::optional<Value> {
    if (v.is_block()) return std::nullopt;
    return v;
  };
  if (time <= samples.front().time) return plain(samples.front().value);
  if (time >= samples.back().time) return plain(samples.back().value);
  auto upper = std::upper_bound(samples.begin(), samples.end(), time,
                                [](double t, const TimeSample& s) { return t < s.time; });
  const TimeSample& hi = *upper;
  const TimeSample& lo = *(upper - 1);
  if (lo.time == time || lo.value.is_block() || hi.value.is_block()) return plain(lo.value);
  const double fraction = (time - lo.time) / (hi.time - lo.time);
  return interpolate_values(lo.value, hi.value, fraction);
}

}  // namespace

// ----- Stage -----

base::Result<std::shared_ptr<Stage>> Stage::open(const std::filesystem::path& path, const StageOptions& options) {
  StackLoader loader{options, AssetReader({.max_file_bytes = options.max_layer_bytes,
                                           .max_package_entry_bytes = options.max_package_entry_bytes}),
                     {}, 0};
  std::vector<AssetLocation> chain;
  // An absolute, normal root path, so that a sublayer naming the root is seen as a cycle.
  std::error_code ignored;
  std::filesystem::path root = std::filesystem::absolute(path, ignored);
  if (root.empty()) root = path;
  auto loaded = loader.add(AssetLocation{root.lexically_normal()}, LayerOffset{}, chain);
  if (!loaded.ok()) return std::move(loaded).take_error();
  std::shared_ptr<Stage> stage(new Stage());
  stage->layers_ = std::move(loader.layers);
  stage->compose();
  return stage;
}

void Stage::compose() {
  ComposedPrim root;
  root.path = Path::absolute_root();
  root.defined = true;
  prims_.push_back(std::move(root));
  for (std::uint32_t i = 0; i < prims_.size(); ++i) compose_children(i);
  index_.reserve(prims_.size());
  for (std::uint32_t i = 0; i < prims_.size(); ++i) index_.emplace(prims_[i].path.text(), i);
}

void Stage::compose_children(std::uint32_t parent) {
  struct Child {
    std::string_view name;
    std::vector<PrimOpinion> opinions;
  };
  std::vector<Child> gathered;
  std::unordered_map<std::string_view, std::size_t> by_name;
  const std::uint32_t parent_opinions = parent == 0 ? static_cast<std::uint32_t>(layers_.size())
                                                    : prims_[parent].opinion_count;
  const bool dedupe = parent_opinions > 1;
  auto gather = [&](std::uint32_t layer, std::uint32_t spec) {
    const std::string_view name = layers_[layer].layer->prims[spec].name;
    if (dedupe) {
      auto [it, inserted] = by_name.emplace(name, gathered.size());
      if (!inserted) {
        gathered[it->second].opinions.push_back({layer, spec});
        return;
      }
    }
    gathered.push_back({name, {{layer, spec}}});
  };
  // Reorder statements apply from the weakest opinion to the strongest.
  std::vector<const std::vector<std::string>*> orders;
  if (parent == 0) {
    for (std::uint32_t l = 0; l < layers_.size(); ++l) {
      for (std::uint32_t spec : layers_[l].layer->root_prims) gather(l, spec);
      if (layers_[l].layer->root_order) orders.push_back(&*layers_[l].layer->root_order);
    }
  } else {
    const ComposedPrim& p = prims_[parent];
    for (std::uint32_t o = 0; o < p.opinion_count; ++o) {
      const PrimOpinion opinion = opinions_[p.first_opinion + o];
      const PrimSpec& spec = spec_of(opinion);
      for (std::uint32_t child : spec.children) gather(opinion.layer, child);
      if (spec.child_order) orders.push_back(&*spec.child_order);
    }
  }
  if (gathered.empty()) return;
  for (auto it = orders.rbegin(); it != orders.rend(); ++it) {
    std::vector<std::string_view> names;
    names.reserve(gathered.size());
    for (const Child& child : gathered) names.push_back(child.name);
    ListOp<std::string_view> reorder;
    reorder.set(ListOpKind::ordered, std::vector<std::string_view>((*it)->begin(), (*it)->end()));
    reorder.apply(names);
    std::vector<Child> sorted;
    sorted.reserve(gathered.size());
    for (std::string_view name : names) {
      auto found = std::find_if(gathered.begin(), gathered.end(), [&](const Child& c) { return c.name == name; });
      sorted.push_back(std::move(*found));
    }
    gathered = std::move(sorted);
  }

  const auto first = static_cast<std::uint32_t>(prims_.size());
  prims_[parent].first_child = first;
  prims_[parent].child_count = static_cast<std::uint32_t>(gathered.size());
  for (Child& child : gathered) {
    const ComposedPrim& p = prims_[parent];
    ComposedPrim c;
    c.parent = parent;
    c.first_opinion = static_cast<std::uint32_t>(opinions_.size());
    c.opinion_count = static_cast<std::uint32_t>(child.opinions.size());
    const PrimSpec& strongest = spec_of(child.opinions.front());
    c.path = strongest.path;
    bool have_specifier = false, have_active = false, have_instanceable = false;
    static const std::string empty_type;
    c.type_name = &empty_type;
    for (const PrimOpinion& opinion : child.opinions) {
      const PrimSpec& spec = spec_of(opinion);
      if (!have_specifier && spec.specifier != Specifier::over) {
        c.specifier = spec.specifier;
        have_specifier = true;
      }
      if (c.type_name->empty() && !spec.type_name.empty()) c.type_name = &spec.type_name;
      if (!have_active && spec.active) {
        c.active = *spec.active;
        have_active = true;
      }
      if (!have_instanceable && spec.instanceable) {
        c.instanceable = *spec.instanceable;
        have_instanceable = true;
      }
      opinions_.push_back(opinion);
    }
    c.defined = p.defined && c.specifier != Specifier::over;
    c.abstract = p.abstract || c.specifier == Specifier::class_;
    c.active = p.active && c.active;
    prims_.push_back(std::move(c));
  }
}

double Stage::start_time_code() const {
  StageUse use(*this);
  return root_layer().metadata.start_time_code.value_or(0.0);
}

double Stage::end_time_code() const {
  StageUse use(*this);
  return root_layer().metadata.end_time_code.value_or(0.0);
}

double Stage::frames_per_second() const {
  StageUse use(*this);
  return root_layer().metadata.frames_per_second.value_or(24.0);
}

double Stage::time_codes_per_second() const {
  StageUse use(*this);
  const LayerMetadata& meta = root_layer().metadata;
  if (meta.time_codes_per_second) return *meta.time_codes_per_second;
  return meta.frames_per_second.value_or(24.0);
}

std::optional<Value> Stage::metadata(std::string_view key) const {
  StageUse use(*this);
  const LayerMetadata& meta = root_layer().metadata;
  auto number = [](const std::optional<double>& v) -> std::optional<Value> {
    if (!v) return std::nullopt;
    return Value::of_double(*v);
  };
  if (key == "upAxis") return meta.up_axis ? std::optional<Value>(Value::of_token(*meta.up_axis)) : std::nullopt;
  if (key == "defaultPrim") {
    return meta.default_prim ? std::optional<Value>(Value::of_token(*meta.default_prim)) : std::nullopt;
  }
  if (key == "startTimeCode") return number(meta.start_time_code);
  if (key == "endTimeCode") return number(meta.end_time_code);
  if (key == "timeCodesPerSecond") return number(meta.time_codes_per_second);
  if (key == "framesPerSecond") return number(meta.frames_per_second);
  if (key == "metersPerUnit") return number(meta.meters_per_unit);
  if (key == "doc") return meta.doc.empty() ? std::nullopt : std::optional<Value>(Value::of_string(meta.doc));
  for (auto it = meta.other.rbegin(); it != meta.other.rend(); ++it) {
    if (it->key == key) return it->value;
  }
  return std::nullopt;
}

std::optional<Prim> Stage::prim_at(const Path& path) const {
  StageUse use(*this);
  auto it = index_.find(path.text());
  if (it == index_.end()) return std::nullopt;
  return Prim(this, it->second);
}

std::vector<Prim> Stage::traverse(const PrimPredicate& predicate) const {
  StageUse use(*this);
  std::vector<Prim> out;
  std::vector<std::uint32_t> pending;
  auto push_children = [&](std::uint32_t index) {
    const ComposedPrim& p = prims_[index];
    for (std::uint32_t i = p.child_count; i > 0; --i) pending.push_back(p.first_child + i - 1);
  };
  push_children(0);
  while (!pending.empty()) {
    const std::uint32_t index = pending.back();
    pending.pop_back();
    const Prim prim(this, index);
    if (!predicate(prim)) continue;
    out.push_back(prim);
    push_children(index);
  }
  return out;
}

bool default_prim_predicate(const Prim& prim) {
  return prim.is_active() && prim.is_loaded() && prim.is_defined() && !prim.is_abstract();
}

// ----- Prim -----

const Path& Prim::path() const { return stage_->prims_[index_].path; }
std::string_view Prim::name() const { return stage_->prims_[index_].path.name(); }
Specifier Prim::specifier() const { return stage_->prims_[index_].specifier; }
const std::string& Prim::type_name() const { return *stage_->prims_[index_].type_name; }
bool Prim::is_active() const { return stage_->prims_[index_].active; }
bool Prim::is_defined() const { return stage_->prims_[index_].defined; }
bool Prim::is_abstract() const { return stage_->prims_[index_].abstract; }
bool Prim::is_instanceable() const { return stage_->prims_[index_].instanceable; }

std::span<const PrimOpinion> Prim::opinions() const {
  const auto& p = stage_->prims_[index_];
  return {stage_->opinions_.data() + p.first_opinion, p.opinion_count};
}

const PrimSpec& Prim::spec(const PrimOpinion& opinion) const { return stage_->spec_of(opinion); }

std::vector<std::string> Prim::api_schemas() const {
  StageUse use(*stage_);
  std::vector<std::string> schemas;
  const auto ops = opinions();
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) spec(*it).api_schemas.apply(schemas);
  return schemas;
}

bool Prim::is_a(std::string_view schema) const { return schema_is_a(type_name(), schema); }

bool Prim::has_api(std::string_view schema) const {
  const std::vector<std::string> schemas = api_schemas();
  return std::find(schemas.begin(), schemas.end(), schema) != schemas.end();
}

std::optional<Value> Prim::metadata(std::string_view key) const {
  StageUse use(*stage_);
  const auto& p = stage_->prims_[index_];
  if (key == "active") return Value::of_bool(p.active);
  if (key == "instanceable") return Value::of_bool(p.instanceable);
  if (key == "typeName") return p.type_name->empty() ? std::nullopt : std::optional<Value>(Value::of_token(*p.type_name));
  if (key == "specifier") return Value::of_token(std::string(specifier_name(p.specifier)));
  for (const PrimOpinion& opinion : opinions()) {
    const PrimSpec& s = spec(opinion);
    if (key == "kind" && s.kind) return Value::of_token(*s.kind);
    if (key == "doc" && !s.doc.empty()) return Value::of_string(s.doc);
    for (auto it = s.other.rbegin(); it != s.other.rend(); ++it) {
      if (it->key == key) return it->value;
    }
  }
  return std::nullopt;
}

std::optional<Prim> Prim::parent() const {
  if (index_ == 0) return std::nullopt;
  return Prim(stage_, stage_->prims_[index_].parent);
}

std::vector<Prim> Prim::children() const {
  StageUse use(*stage_);
  const auto& p = stage_->prims_[index_];
  std::vector<Prim> out;
  out.reserve(p.child_count);
  for (std::uint32_t i = 0; i < p.child_count; ++i) out.push_back(Prim(stage_, p.first_child + i));
  return out;
}

std::optional<Attribute> Prim::attribute(std::string_view attribute_name) const {
  StageUse use(*stage_);
  for (const PrimOpinion& opinion : opinions()) {
    if (spec(opinion).find_attribute(attribute_name) != nullptr) return Attribute(stage_, index_, std::string(attribute_name));
  }
  if (schema_fallback(type_name(), attribute_name) != nullptr) return Attribute(stage_, index_, std::string(attribute_name));
  return std::nullopt;
}

std::vector<Attribute> Prim::authored_attributes() const {
  StageUse use(*stage_);
  std::vector<Attribute> out;
  std::vector<std::string_view> seen;
  for (const PrimOpinion& opinion : opinions()) {
    for (const AttributeSpec& attribute : spec(opinion).attributes) {
      if (std::find(seen.begin(), seen.end(), attribute.name) != seen.end()) continue;
      seen.push_back(attribute.name);
      out.push_back(Attribute(stage_, index_, attribute.name));
    }
  }
  return out;
}

std::optional<Relationship> Prim::relationship(std::string_view relationship_name) const {
  StageUse use(*stage_);
  for (const PrimOpinion& opinion : opinions()) {
    if (spec(opinion).find_relationship(relationship_name) != nullptr) {
      return Relationship(stage_, index_, std::string(relationship_name));
    }
  }
  return std::nullopt;
}

std::vector<Relationship> Prim::relationships() const {
  StageUse use(*stage_);
  std::vector<Relationship> out;
  std::vector<std::string_view> seen;
  for (const PrimOpinion& opinion : opinions()) {
    for (const RelationshipSpec& rel : spec(opinion).relationships) {
      if (std::find(seen.begin(), seen.end(), rel.name) != seen.end()) continue;
      seen.push_back(rel.name);
      out.push_back(Relationship(stage_, index_, rel.name));
    }
  }
  return out;
}

// ----- Attribute -----

Path Attribute::path() const { return stage_->prims_[prim_].path.append_property(name_); }
Prim Attribute::prim() const { return Prim(stage_, prim_); }

std::vector<const AttributeSpec*> Attribute::specs() const {
  std::vector<const AttributeSpec*> out;
  const Prim owner(stage_, prim_);
  for (const PrimOpinion& opinion : owner.opinions()) {
    if (const AttributeSpec* spec = owner.spec(opinion).find_attribute(name_)) out.push_back(spec);
  }
  return out;
}

const Value* Attribute::fallback() const { return schema_fallback(*stage_->prims_[prim_].type_name, name_); }

std::string Attribute::type_name() const {
  StageUse use(*stage_);
  const auto all = specs();
  if (!all.empty()) return all.front()->type_name();
  const Value* f = fallback();
  return f != nullptr ? f->type_name() : std::string();
}

const ValueType* Attribute::value_type() const {
  const auto all = specs();
  if (!all.empty()) return all.front()->type;
  const Value* f = fallback();
  return f != nullptr ? f->type() : nullptr;
}

bool Attribute::is_array() const {
  const auto all = specs();
  return !all.empty() && all.front()->is_array;
}

Variability Attribute::variability() const {
  const auto all = specs();
  return all.empty() ? Variability::varying : all.front()->variability;
}

bool Attribute::is_custom() const {
  const auto all = specs();
  return !all.empty() && all.front()->custom;
}

std::pair<const AttributeSpec*, std::uint32_t> Attribute::winning_spec() const {
  const Prim owner(stage_, prim_);
  for (const PrimOpinion& opinion : owner.opinions()) {
    const AttributeSpec* spec = owner.spec(opinion).find_attribute(name_);
    if (spec != nullptr && (spec->default_value || !spec->time_samples.empty())) return {spec, opinion.layer};
  }
  return {nullptr, 0};
}

bool Attribute::has_authored_value() const {
  StageUse use(*stage_);
  const auto [spec, layer] = winning_spec();
  return spec != nullptr && !(spec->time_samples.empty() && spec->default_value->is_block());
}

std::optional<Value> Attribute::value() const {
  StageUse use(*stage_);
  const Prim owner(stage_, prim_);
  for (const PrimOpinion& opinion : owner.opinions()) {
    const AttributeSpec* spec = owner.spec(opinion).find_attribute(name_);
    if (spec == nullptr || !spec->default_value) continue;
    if (spec->default_value->is_block()) break;
    return *spec->default_value;
  }
  if (const Value* f = fallback()) return *f;
  return std::nullopt;
}

std::optional<Value> Attribute::value_at(double time) const {
  StageUse use(*stage_);
  const auto [spec, layer] = winning_spec();
  if (spec != nullptr) {
    if (!spec->time_samples.empty()) {
      auto v = sample_value(spec->time_samples, to_layer_time(stage_->layers_[layer].offset, time));
      if (v) return v;
    } else if (!spec->default_value->is_block()) {
      return *spec->default_value;
    }
  }
  if (const Value* f = fallback()) return *f;
  return std::nullopt;
}

std::vector<TimeSample> Attribute::time_samples() const {
  StageUse use(*stage_);
  const auto [spec, layer] = winning_spec();
  if (spec == nullptr) return {};
  std::vector<TimeSample> out = spec->time_samples;
  for (TimeSample& sample : out) sample.time = to_stage_time(stage_->layers_[layer].offset, sample.time);
  return out;
}

bool Attribute::might_vary() const {
  StageUse use(*stage_);
  const auto [spec, layer] = winning_spec();
  return spec != nullptr && spec->time_samples.size() > 1;
}

std::optional<Value> Attribute::metadata(std::string_view key) const {
  StageUse use(*stage_);
  for (const AttributeSpec* spec : specs()) {
    if (key == "interpolation" && spec->interpolation) return Value::of_token(*spec->interpolation);
    if (key == "elementSize" && spec->element_size) return Value::of_int(*spec->element_size);
    if (key == "custom") return Value::of_bool(spec->custom);
    if (key == "doc" && !spec->doc.empty()) return Value::of_string(spec->doc);
    for (auto it = spec->other.rbegin(); it != spec->other.rend(); ++it) {
      if (it->key == key) return it->value;
    }
  }
  return std::nullopt;
}

std::vector<Path> Attribute::connections() const {
  StageUse use(*stage_);
  std::vector<Path> out;
  const auto all = specs();
  for (auto it = all.rbegin(); it != all.rend(); ++it) (*it)->connections.apply(out);
  return out;
}

// ----- Relationship -----

Path Relationship::path() const { return stage_->prims_[prim_].path.append_property(name_); }

std::vector<const RelationshipSpec*> Relationship::specs() const {
  std::vector<const RelationshipSpec*> out;
  const Prim owner(stage_, prim_);
  for (const PrimOpinion& opinion : owner.opinions()) {
    if (const RelationshipSpec* spec = owner.spec(opinion).find_relationship(name_)) out.push_back(spec);
  }
  return out;
}

std::vector<Path> Relationship::targets() const {
  StageUse use(*stage_);
  std::vector<Path> out;
  const auto all = specs();
  for (auto it = all.rbegin(); it != all.rend(); ++it) (*it)->targets.apply(out);
  return out;
}

}  // namespace korvaine::usd
