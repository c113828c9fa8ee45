/*
 * Answers queries on an already composed stage by combining, at call time, the layer specs that
 * contribute to a prim. Prim, Attribute and Relationship are light handles holding a stage
 * pointer, a prim index and, for properties, a name; they look up the stage's tables on use. A
 * prim's opinions run from strongest to weakest, so single values come from the first opinion that
 * has one, while list edits are applied in reverse. Authored paths pass through Stage::map_path
 * and layer times through the layer's offset before they reach the caller. Many entry points hold
 * a StageUse for the length of the call.
 */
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
  // Claims the stage for the current thread by swapping its id into an empty user_ slot. In builds
  // with NDEBUG nothing is claimed and owner_ stays null.
  explicit StageUse(const Stage& stage) {
#ifndef NDEBUG
    std::thread::id none{};
    const std::thread::id me = std::this_thread::get_id();
    if (stage.user_.compare_exchange_strong(none, me)) {
      owner_ = &stage;
    } else {
      // A failed exchange loads the current holder into `none`. If that is this thread the call is
      // nested, and owner_ stays null so that the inner guard doesn't release the outer one's
      // claim.
      assert(none == me && "a USD stage is used by two threads at once");
    }
#else
    (void)stage;
#endif
  }
  ~StageUse() {
    if (owner_ != nullptr) owner_->user_.store(std::thread::id{});
  }
  // A copy would carry owner_ along and release the claim a second time.
  StageUse(const StageUse&) = delete;
  StageUse& operator=(const StageUse&) = delete;

 private:
  // Set in the guard that made the claim, null in nested ones; the destructor releases through it.
  const Stage* owner_ = nullptr;
};

namespace {

// With scale 2 and offset 10, stage time 30 is layer time 10, and to_stage_time turns 10 back into
// 30.
double to_layer_time(const LayerOffset& offset, double stage_time) { return (stage_time - offset.offset) / offset.scale; }
double to_stage_time(const LayerOffset& offset, double layer_time) { return layer_time * offset.scale + offset.offset; }

// The value of a spec's samples at a layer time.
std::optional<Value> sample_value(const std::vector<TimeSample>& samples, double time) {
  // A block reads as no value, which lets value_at go on to the schema fallback.
  auto plain = [](const Value& v) -> std::optional<Value> {
    if (v.is_block()) return std::nullopt;
    return v;
  };
  // Times outside the sampled range hold the nearest end sample. The samples must be non-empty and
  // sorted by time; value_at checks the first before calling.
  if (time <= samples.front().time) return plain(samples.front().value);
  if (time >= samples.back().time) return plain(samples.back().value);
  // The two range tests above guarantee a sample on both sides, so upper is neither begin nor end
  // and stepping back one is valid. For samples at 0, 10 and 20 and time 15, hi is 20, lo is 10
  // and the fraction is 0.5.
  auto upper = std::upper_bound(samples.begin(), samples.end(), time,
                                [](double t, const TimeSample& s) { return t < s.time; });
  const TimeSample& hi = *upper;
  const TimeSample& lo = *(upper - 1);
  // An exact hit returns its sample without interpolation. Next to a block there is nothing to
  // blend with, so the earlier sample is held, or no value results when the earlier one is the
  // block.
  if (lo.time == time || lo.value.is_block() || hi.value.is_block()) return plain(lo.value);
  const double fraction = (time - lo.time) / (hi.time - lo.time);
  return interpolate_values(lo.value, hi.value, fraction);
}

}  // namespace

// ----- Stage -----

std::optional<Path> Stage::map_path(const Path& authored, std::uint32_t mapping, std::uint32_t prim) const {
  // Converts a path as written in a layer to the namespace of the composed prim in three steps:
  // through the chain of arc mappings, by removing variant selections, then from prototype to
  // instance. Nothing is returned when an arc drops the path or a rewritten path doesn't parse.
  Path path = authored;
  auto move_under = [&](const Path& from, const Path& to) -> bool {
    std::string rest = path.text().substr(from.text().size());
    // After a variant selection the child name follows without a slash: "/A{v=x}B" below "/A{v=x}"
    // leaves "B", which becomes "/B" so that it can be joined to a plain prim path.
    if (!rest.empty() && from.text().back() == '}' && rest[0] != '.' && rest[0] != '{') rest.insert(rest.begin(), '/');
    // The reverse case: a target ending in a selection or being the root takes no further slash,
    // so "/" and "/B" join as "/B", not "//B".
    if (!rest.empty() && rest[0] == '/' && (to.text().back() == '}' || to.is_absolute_root())) rest.erase(0, 1);
    auto moved = Path::parse(to.text() + rest);
    if (!moved.ok()) return false;
    path = std::move(moved).value();
    return true;
  };
  // Walks the mappings by parent until index 0, which ends the chain. Each step works on the path
  // the previous one produced, so the order matters.
  for (std::uint32_t m = mapping; m != 0; m = mappings_[m].parent) {
    const Mapping& map = mappings_[m];
    // A path outside the arc's source passes unchanged when keeps_outside is set and is dropped
    // otherwise.
    if (path.has_prefix(map.source)) {
      if (!move_under(map.source, map.target)) return std::nullopt;
    } else if (!map.keeps_outside) {
      return std::nullopt;
    }
  }
  if (path.text().find('{') != std::string::npos) {
    // Paths authored inside a variant name its prims without the selection.
    std::string out;
    const std::string& text = path.text();
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Braces are removed just in the prim part; once a '.' has been copied the rest is property
      // text and stays as it is.
      if (text[i] == '{' && out.find('.') == std::string::npos) {
        const std::size_t close = text.find('}', i);
        if (close == std::string::npos) return std::nullopt;
        i = close;
        // The selection stood where a separator belongs, so one is put back before a child name:
        // "/A{v=x}B.p" becomes "/A/B.p". Before a property, a slash or another selection none is
        // needed.
        if (i + 1 < text.size() && text[i + 1] != '.' && text[i + 1] != '{' && text[i + 1] != '/') out.push_back('/');
        continue;
      }
      out.push_back(text[i]);
    }
    auto stripped = Path::parse(out);
    if (!stripped.ok()) return std::nullopt;
    path = std::move(stripped).value();
  }
  // Instance proxies: the prototype's namespace onto the instance's, innermost first.
  std::vector<std::uint32_t> chain;
  // The links run from the outermost instance to the innermost, hence the reversed loop below: an
  // inner prototype path must be rewritten before the outer prototype can be recognised in it.
  for (std::uint32_t i = prims_[prim].instance; i != 0; i = instances_[i].inner) chain.push_back(i);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const InstanceMapping& map = instances_[*it];
    const Path& from = prims_[map.prototype].path;
    // With prototype "/P" and instance "/World/Car", "/P/Mesh" becomes "/World/Car/Mesh". A path
    // outside the prototype is left alone.
    if (path.has_prefix(from) && !move_under(from, prims_[map.instance].path)) return std::nullopt;
  }
  return path;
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
  // Without its own value the rate follows framesPerSecond, so a layer that authors just 30 frames
  // per second also has 30 time codes per second; 24 applies when neither is authored.
  if (meta.time_codes_per_second) return *meta.time_codes_per_second;
  return meta.frames_per_second.value_or(24.0);
}

// Reports what the root layer authors. An unauthored startTimeCode or framesPerSecond gives
// nothing here, whereas the dedicated getters substitute 0 or 24.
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
  // Searched from the back, so the last entry wins when a key is repeated.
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
  // Children occupy consecutive indices and are pushed last to first, so the stack pops them in
  // order: first child 5 with a count of 3 pushes 7, 6, 5 and visits 5 first.
  auto push_children = [&](std::uint32_t index) {
    const ComposedPrim& p = prims_[index];
    for (std::uint32_t i = p.child_count; i > 0; --i) pending.push_back(p.first_child + i - 1);
  };
  // Starts below the root, which is neither tested nor returned.
  push_children(0);
  while (!pending.empty()) {
    const std::uint32_t index = pending.back();
    pending.pop_back();
    const Prim prim(this, index);
    // A rejected prim's children aren't pushed, so the predicate prunes whole subtrees and a
    // matching descendant of a rejected prim isn't found.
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
// Index 0 is the stage root, which frees 0 to mean "no prototype".
bool Prim::is_instance() const { return stage_->prims_[index_].prototype != 0; }
bool Prim::is_instance_proxy() const { return stage_->prims_[index_].proxy; }

std::optional<Prim> Prim::prototype() const {
  const std::uint32_t proto = stage_->prims_[index_].prototype;
  if (proto == 0) return std::nullopt;
  return Prim(stage_, proto);
}

// A view into the stage's shared opinion array, strongest first, without a copy; it must not
// outlive the stage.
std::span<const PrimOpinion> Prim::opinions() const {
  const auto& p = stage_->prims_[index_];
  return {stage_->opinions_.data() + p.first_opinion, p.opinion_count};
}

const PrimSpec& Prim::spec(const PrimOpinion& opinion) const { return stage_->spec_of(opinion); }

std::vector<std::string> Prim::api_schemas() const {
  StageUse use(*stage_);
  std::vector<std::string> schemas;
  const auto ops = opinions();
  // Applied weakest first, so that stronger layers edit the list left by weaker ones and have the
  // last word.
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) spec(*it).api_schemas.apply(schemas);
  return schemas;
}

bool Prim::is_a(std::string_view schema) const { return schema_is_a(type_name(), schema); }

bool Prim::has_api(std::string_view schema) const {
  const std::vector<std::string> schemas = api_schemas();
  // Compares whole names, so a schema applied with an instance suffix has to be asked for with
  // that suffix.
  return std::find(schemas.begin(), schemas.end(), schema) != schemas.end();
}

std::optional<Value> Prim::metadata(std::string_view key) const {
  StageUse use(*stage_);
  const auto& p = stage_->prims_[index_];
  // These four keys come from the composed prim, not from single specs, so they agree with the
  // accessors above.
  if (key == "active") return Value::of_bool(p.active);
  if (key == "instanceable") return Value::of_bool(p.instanceable);
  if (key == "typeName") return p.type_name->empty() ? std::nullopt : std::optional<Value>(Value::of_token(*p.type_name));
  if (key == "specifier") return Value::of_token(std::string(specifier_name(p.specifier)));
  // Searches strongest first and, within one spec, the dedicated field before the free-form
  // entries. A weaker spec is consulted just when the stronger ones have nothing for the key.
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
  // An attribute known from the prim type's schema exists even if no layer mentions it. Having an
  // attribute therefore doesn't imply an authored value.
  if (schema_fallback(type_name(), attribute_name) != nullptr) return Attribute(stage_, index_, std::string(attribute_name));
  return std::nullopt;
}

// Leaves out attributes known just from the schema. Names keep the order of first appearance, with
// those of the strongest opinion first.
std::vector<Attribute> Prim::authored_attributes() const {
  StageUse use(*stage_);
  std::vector<Attribute> out;
  std::vector<std::string_view> seen;
  for (const PrimOpinion& opinion : opinions()) {
    for (const AttributeSpec& attribute : spec(opinion).attributes) {
      // A name authored in several layers gives one handle, since the handle gathers the specs
      // again when queried. The views point at names held by the specs, so nothing is copied for
      // the comparison.
      if (std::find(seen.begin(), seen.end(), attribute.name) != seen.end()) continue;
      seen.push_back(attribute.name);
      out.push_back(Attribute(stage_, index_, attribute.name));
    }
  }
  return out;
}

// Unlike attribute(), this has no schema fallback: a relationship exists just when some opinion
// authors it.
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

// Strongest first, so callers take front() for properties that a single spec decides, such as the
// type.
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

// Without any spec the attribute counts as varying.
Variability Attribute::variability() const {
  const auto all = specs();
  return all.empty() ? Variability::varying : all.front()->variability;
}

bool Attribute::is_custom() const {
  const auto all = specs();
  return !all.empty() && all.front()->custom;
}

// Finds the strongest spec with a default or samples, and the layer whose offset applies to its
// times. Specs that carry just connections or metadata are passed over. A blocked default still
// wins and hides weaker values. A stronger default also beats weaker time samples.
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
  // winning_spec returns a spec with samples or a default, so with no samples the default can be
  // dereferenced. A blocked default counts as no value.
  return spec != nullptr && !(spec->time_samples.empty() && spec->default_value->is_block());
}

// Looks at defaults alone, so a spec with nothing but samples is passed over in favour of a weaker
// default. For such an attribute value_at answers from the samples and can differ.
std::optional<Value> Attribute::value() const {
  StageUse use(*stage_);
  const Prim owner(stage_, prim_);
  for (const PrimOpinion& opinion : owner.opinions()) {
    const AttributeSpec* spec = owner.spec(opinion).find_attribute(name_);
    if (spec == nullptr || !spec->default_value) continue;
    // A block ends the search instead of skipping one spec: weaker defaults stay hidden and the
    // schema fallback below is used.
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
    // Within the winning spec, samples take precedence over its default. If the sample is blocked,
    // neither that default nor a weaker spec is tried, and the schema fallback answers.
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

// Gives the winning spec's samples in stage time, blocks included. An attribute with just a
// default gives an empty list.
std::vector<TimeSample> Attribute::time_samples() const {
  StageUse use(*stage_);
  const auto [spec, layer] = winning_spec();
  if (spec == nullptr) return {};
  // Works on a copy, because the times are rewritten and the spec must keep its layer times.
  std::vector<TimeSample> out = spec->time_samples;
  for (TimeSample& sample : out) sample.time = to_stage_time(stage_->layers_[layer].offset, sample.time);
  return out;
}

bool Attribute::might_vary() const {
  StageUse use(*stage_);
  const auto [spec, layer] = winning_spec();
  // A single sample is held at all times by sample_value, so it takes at least two for the value
  // to change.
  return spec != nullptr && spec->time_samples.size() > 1;
}

std::optional<Value> Attribute::metadata(std::string_view key) const {
  StageUse use(*stage_);
  for (const AttributeSpec* spec : specs()) {
    if (key == "interpolation" && spec->interpolation) return Value::of_token(*spec->interpolation);
    if (key == "elementSize" && spec->element_size) return Value::of_int(*spec->element_size);
    // Every spec has this flag, so the strongest one answers. Without any spec nothing is
    // returned, even for an attribute the schema knows.
    if (key == "custom") return Value::of_bool(spec->custom);
    if (key == "doc" && !spec->doc.empty()) return Value::of_string(spec->doc);
    for (auto it = spec->other.rbegin(); it != spec->other.rend(); ++it) {
      if (it->key == key) return it->value;
    }
  }
  return std::nullopt;
}

namespace {

// A list op of authored paths mapped onto the composed prim; paths the arcs drop go.
// The composed paths of one property's path lists (`list_of` gives a spec's list op, or null),
// each opinion's paths mapped onto the prim first and dropped where its arcs drop them; edits
// apply from the weakest opinion up.
template <class ListOf>
std::vector<Path> composed_paths(const Stage& stage, const Prim& owner, ListOf list_of,
                                 std::optional<Path> (Stage::*map)(const Path&, std::uint32_t, std::uint32_t) const,
                                 std::uint32_t prim) {
  std::vector<Path> out;
  // Opinions are visited from weakest to strongest, each with its own mapping, since the same
  // authored path can mean different prims in different arcs.
  const auto ops = owner.opinions();
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    const ListOp<Path>* op = list_of(owner.spec(*it));
    if (op == nullptr || !op->has_opinion()) continue;
    ListOp<Path> mapped;
    // Kept even when all paths of the op are dropped below, so that an explicit list remains
    // explicit after mapping.
    mapped.is_explicit = op->is_explicit;
    for (const auto& [kind, path] : op->entries) {
      // Mapping comes before applying because edits compare paths: a deletion in one layer matches
      // an addition in another just when both are in the composed namespace.
      if (auto moved = (stage.*map)(path, it->mapping, prim)) mapped.entries.emplace_back(kind, std::move(*moved));
    }
    mapped.apply(out);
  }
  return out;
}

}  // namespace

std::vector<Path> Attribute::connections() const {
  StageUse use(*stage_);
  // Null for a spec without this attribute makes composed_paths skip that opinion.
  auto list_of = [&](const PrimSpec& spec) -> const ListOp<Path>* {
    const AttributeSpec* attribute = spec.find_attribute(name_);
    return attribute != nullptr ? &attribute->connections : nullptr;
  };
  return composed_paths(*stage_, Prim(stage_, prim_), list_of, &Stage::map_path, prim_);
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

// Relationships have no dedicated fields to query here, so the free-form entries are searched,
// strongest spec first and last entry first within a spec.
std::optional<Value> Relationship::metadata(std::string_view key) const {
  StageUse use(*stage_);
  for (const RelationshipSpec* spec : specs()) {
    for (auto it = spec->other.rbegin(); it != spec->other.rend(); ++it) {
      if (it->key == key) return it->value;
    }
  }
  return std::nullopt;
}

// Returns composed paths without checking that a prim exists there; callers look them up with
// prim_at.
std::vector<Path> Relationship::targets() const {
  StageUse use(*stage_);
  auto list_of = [&](const PrimSpec& spec) -> const ListOp<Path>* {
    const RelationshipSpec* relationship = spec.find_relationship(name_);
    return relationship != nullptr ? &relationship->targets : nullptr;
  };
  return composed_paths(*stage_, Prim(stage_, prim_), list_of, &Stage::map_path, prim_);
}

}  // namespace korvaine::usd
