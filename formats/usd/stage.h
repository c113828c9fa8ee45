// A USD stage: the root layer stack (the root layer and its sublayers, strongest first) and
// every layer stack the composition arcs reach, composed into one prim tree. `Stage::open`
// reads the layers as the arcs need them and composes every prim once; the handles (Prim,
// Attribute, Relationship) are small views that stay valid while the stage lives. Reads after
// opening cannot fail: the layers were checked when they were read.
//
// Composition. Each prim has an index: a tree of sites (a layer stack and a path in it). The
// root site is the prim's own path in the root stack; arcs authored at a site add child sites:
// inherits and specializes (a class path in the same stack), variants (the selected variant of
// each variant set, the selection being the strongest one authored on the prim's sites from the
// root down to the site holding the set; no selection, no variant), references and payloads
// (a prim of another layer stack or, with an empty asset path, of the same stack; the target
// layer's defaultPrim when no prim path is given). List edits of every arc compose from the
// weakest layer of the stack up. Children of a prim get the sites of their parent's index
// extended by their name, plus the arcs authored there. Strength order: a site's own layers,
// then its arcs by kind (inherits, variants, references, payloads), arcs authored deeper in
// namespace first, then authored order, each depth first; specializes come after everything
// else. Payloads are always loaded. Asset paths resolve against the layer that authored the
// arc (inside the package for packaged layers).
//
// Namespace mapping: relationship targets and attribute connections authored at a site are
// mapped onto the composed prim's path through the arcs that led there (a binding inside a
// referenced asset finds the material under each referencing prim); a target outside the
// referenced prim's namespace is dropped for arcs into another layer stack and kept for arcs
// within one. Variant selections never appear in composed paths.
//
// Instancing: an instanceable prim with arcs is an instance. All instances whose indexes hold
// the same arcs share one prototype, composed once from those arcs (the instance's local
// opinions below it do not count). Each instance lists the prototype's prims as instance
// proxies under its own path; a proxy shares the prototype prim's opinions, so many instances
// stay cheap. The prototype's prims are not part of the namespace (traversal and prim_at do
// not see them); `Prim::prototype` reaches them.
//
// Within one layer stack (as before arcs existed): a prim is defined when its strongest def or
// class opinion exists (an over alone defines nothing) and its parent is defined; abstract when
// that opinion is a class or its parent is abstract; active unless its strongest `active` says
// false or its parent is inactive; type name, instanceable and other metadata from the strongest
// opinion; API schemas, targets and connections as list edits applied from the weakest opinion
// up; children as the union of the opinions' children in strength order, reordered by "reorder
// nameChildren". Each prim keeps its opinions as an ordered list of (layer, spec, mapping).
//
// Errors: a cycle of arcs fails the open with its chain ("USD reference cycle: </Chair> in
// chair.usda → </Seat> in seat.usda → </Chair> in chair.usda"), as do the limits (nested
// arcs, prims, arcs per prim, layers and bytes across all layer stacks). An arc whose asset
// cannot be read or whose prim does not exist contributes nothing and is listed in
// `composition_errors` ("USD reference @a.usda@</A> in b.usda: <why>"), as USD stages open
// with unresolved arcs. Not composed: relocates, value clips, variant fallbacks, time offsets of
// references and payloads (their samples are read as authored), payload unloading.
//
// Attribute values: the strongest opinion with a default or time samples wins (samples before
// the default within one opinion); a block ends the search and yields the schema fallback, if
// any. Between samples: linear for floating scalars, vectors and matrices (and their arrays
// of equal length), spherical for quaternions, held for every other type; clamped outside the
// sampled range. Times are stage time codes; sublayer offsets map them into each layer.
//
// One thread at a time uses a stage and its handles (debug builds assert it); the stage may
// move between threads between uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "formats/usd/asset_resolver.h"
#include "formats/usd/layer.h"
#include "formats/usd/usda_reader.h"

namespace korvaine::usd {

struct StageOptions {
  std::uint32_t max_layers = 256;
  std::uint64_t max_total_bytes = 4294967296ull;
  std::uint64_t max_layer_bytes = 1ull << 30;
  std::uint64_t max_package_entry_bytes = 1ull << 30;
  std::uint32_t max_nesting_levels = 512;
  // Arcs nested inside one another (a reference inside a referenced layer …).
  std::uint32_t max_arc_depth = 64;
  // Composed prims, instance proxies and prototypes included.
  std::uint64_t max_prims = 16000000;
  // Sites in one prim's index (guards against arcs that fan out exponentially).
  std::uint32_t max_arcs_per_prim = 100000;
};

// One layer of the stack, strongest first.
struct StageLayer {
  std::shared_ptr<const Layer> layer;
  AssetLocation location;
  LayerOffset offset;  // maps this layer's time codes to stage time codes
  std::uint32_t stack = 0;  // 0 for the root layer stack, else a stack an arc reached
};

// One opinion of a composed prim: the prim spec `spec` of layer `layer` (an index into
// Stage::layers), and the namespace mapping of the arcs that led to it (0: none).
struct PrimOpinion {
  std::uint32_t layer = 0;
  std::uint32_t spec = 0;
  std::uint32_t mapping = 0;
};

class Stage;
class Prim;

class Attribute {
 public:
  const std::string& name() const { return name_; }
  Path path() const;
  Prim prim() const;

  // "point3f[]" etc.: the strongest declaration, or the schema fallback's type.
  std::string type_name() const;
  const ValueType* value_type() const;
  bool is_array() const;
  Variability variability() const;
  bool is_custom() const;
  bool has_authored_value() const;

  // The default value (time samples ignored), or the schema fallback when nothing is
  // authored or the default is blocked; nothing when neither exists.
  std::optional<Value> value() const;
  // The value at a stage time code.
  std::optional<Value> value_at(double time) const;
  // The time samples of the opinion that wins, in stage time codes (empty when a default wins).
  std::vector<TimeSample> time_samples() const;
  // More than one time sample in the winning opinion.
  bool might_vary() const;
  // Metadata of the strongest opinion that has it: "interpolation" (token), "elementSize"
  // (int), "custom" (bool), "doc" (string) or any other authored key.
  std::optional<Value> metadata(std::string_view key) const;
  // Composed connection targets (absolute property paths).
  std::vector<Path> connections() const;

  // The specs of this attribute, strongest first.
  std::vector<const AttributeSpec*> specs() const;

 private:
  friend class Prim;
  Attribute(const Stage* stage, std::uint32_t prim, std::string name)
      : stage_(stage), prim_(prim), name_(std::move(name)) {}
  // The strongest spec with a default or samples, with its stack layer; null when none.
  std::pair<const AttributeSpec*, std::uint32_t> winning_spec() const;
  const Value* fallback() const;

  const Stage* stage_;
  std::uint32_t prim_;
  std::string name_;
};

class Relationship {
 public:
  const std::string& name() const { return name_; }
  Path path() const;
  // Composed targets (absolute prim or property paths).
  std::vector<Path> targets() const;
  // Metadata of the strongest opinion that has it ("bindMaterialAs" …).
  std::optional<Value> metadata(std::string_view key) const;
  std::vector<const RelationshipSpec*> specs() const;

 private:
  friend class Prim;
  Relationship(const Stage* stage, std::uint32_t prim, std::string name)
      : stage_(stage), prim_(prim), name_(std::move(name)) {}
  const Stage* stage_;
  std::uint32_t prim_;
  std::string name_;
};

class Prim {
 public:
  const Path& path() const;
  std::string_view name() const;
  bool is_pseudo_root() const { return index_ == 0; }

  Specifier specifier() const;
  const std::string& type_name() const;  // empty when untyped
  bool is_active() const;
  bool is_loaded() const { return true; }  // payloads are always loaded
  bool is_defined() const;
  bool is_abstract() const;
  bool is_instanceable() const;
  // An instanceable prim with arcs: its children are proxies of a shared prototype.
  bool is_instance() const;
  // A prim below an instance, standing for a prim of the instance's prototype.
  bool is_instance_proxy() const;
  // The prototype root of an instance (its path is that of the first instance composed), or
  // nothing for any other prim. Equal for all instances that share it.
  std::optional<Prim> prototype() const;
  // Composed "apiSchemas".
  std::vector<std::string> api_schemas() const;
  // The typed-schema test (derived types pass) and the applied-API test (exact name).
  bool is_a(std::string_view schema) const;
  bool has_api(std::string_view schema) const;
  // Metadata of the strongest opinion that has it: "kind", "active", "instanceable",
  // "typeName", "specifier", "doc" or any other authored key.
  std::optional<Value> metadata(std::string_view key) const;

  std::optional<Prim> parent() const;
  // Every composed child, in composed order, whatever its status.
  std::vector<Prim> children() const;

  // An attribute authored in any opinion or declared with a fallback by the prim's schema.
  std::optional<Attribute> attribute(std::string_view name) const;
  // Attributes authored in any opinion, in strength order of first appearance.
  std::vector<Attribute> authored_attributes() const;
  std::optional<Relationship> relationship(std::string_view name) const;
  std::vector<Relationship> relationships() const;

  // The opinions, strongest first.
  std::span<const PrimOpinion> opinions() const;
  const PrimSpec& spec(const PrimOpinion& opinion) const;

  const Stage& stage() const { return *stage_; }
  friend bool operator==(const Prim& a, const Prim& b) { return a.stage_ == b.stage_ && a.index_ == b.index_; }

 private:
  friend class Stage;
  friend class Attribute;
  friend class Relationship;
  Prim(const Stage* stage, std::uint32_t index) : stage_(stage), index_(index) {}
  const Stage* stage_;
  std::uint32_t index_;
};

// Decides for one prim whether a traversal lists it and descends into it.
using PrimPredicate = std::function<bool(const Prim&)>;
// Active, loaded, defined and not abstract.
bool default_prim_predicate(const Prim& prim);

class Stage {
 public:
  // Reads the root layer (USDA text, USDC crate or USDZ package, recognised by content), its
  // sublayers and the layers the arcs reach, and composes. Errors: the cycle and limit texts
  // above ("USD composition exceeds the limit of 64 nested arcs", "USD stage exceeds the limit
  // of 16000000 prims"), the layer reader's text, "USD sublayer cycle: a.usda → b.usda → a.usda",
  // "USD layer stack exceeds the limit of 256 layers", "USD layers exceed the limit of
  // 4294967296 bytes in total", the package texts of AssetReader, and a sublayer's own error as
  // "USD sublayer <asset> of <layer>: <error>".
  static base::Result<std::shared_ptr<Stage>> open(const std::filesystem::path& path, const StageOptions& options = {});

  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  const std::vector<StageLayer>& layers() const { return layers_; }
  const Layer& root_layer() const { return *layers_.front().layer; }
  // Arcs that could not be composed, each once, in the order found.
  const std::vector<std::string>& composition_errors() const { return composition_errors_; }
  // Prototypes composed for instances.
  std::size_t prototype_count() const { return prototype_count_; }

  // From the root layer: 0 when not authored.
  double start_time_code() const;
  double end_time_code() const;
  // timeCodesPerSecond, else framesPerSecond, else 24.
  double time_codes_per_second() const;
  // framesPerSecond, else 24.
  double frames_per_second() const;
  // Root-layer metadata by key ("upAxis" and "defaultPrim" as tokens, the time codes and
  // metersPerUnit as doubles, "doc" as a string, any other authored key as read).
  std::optional<Value> metadata(std::string_view key) const;

  Prim pseudo_root() const { return Prim(this, 0); }
  std::optional<Prim> prim_at(const Path& path) const;
  // Prims of the namespace (the pseudo-root and instance proxies included, prototypes not).
  std::size_t prim_count() const { return prims_.size() - prototype_prim_count_; }

  // Depth first, pre-order, from the pseudo-root (not listed); a prim the predicate refuses
  // is neither listed nor descended into.
  std::vector<Prim> traverse(const PrimPredicate& predicate = default_prim_predicate) const;

 private:
  friend class Prim;
  friend class Attribute;
  friend class Relationship;
  friend struct StageUse;
  friend struct Composer;

  struct ComposedPrim {
    Path path;
    std::uint32_t parent = 0;
    std::uint32_t first_child = 0;
    std::uint32_t child_count = 0;
    std::uint32_t first_opinion = 0;
    std::uint32_t opinion_count = 0;
    const std::string* type_name = nullptr;
    Specifier specifier = Specifier::over;
    bool active = true;
    bool defined = false;
    bool abstract = false;
    bool instanceable = false;
    bool proxy = false;
    std::uint32_t prototype = 0;  // for an instance: its prototype's root prim
    std::uint32_t instance = 0;   // for a proxy: the mapping from prototype to instance paths
  };

  // Maps paths of a site's namespace towards the stage's: a path under `source` moves under
  // `target`, then the `parent` mapping applies; a path outside `source` stays (arcs within
  // one layer stack) or is dropped.
  struct Mapping {
    Path source;
    Path target;
    std::uint32_t parent = 0;
    bool keeps_outside = true;
  };
  // Maps a prototype prim's paths onto one instance: paths under the prototype root's path
  // move under the instance's; `inner` applies first (nested instances).
  struct InstanceMapping {
    std::uint32_t prototype = 0;  // prim indices
    std::uint32_t instance = 0;
    std::uint32_t inner = 0;
  };

  Stage() = default;
  const PrimSpec& spec_of(const PrimOpinion& opinion) const {
    return layers_[opinion.layer].layer->prims[opinion.spec];
  }
  // A path authored in an opinion, mapped onto prim `prim`'s namespace; nothing when the
  // arcs drop it.
  std::optional<Path> map_path(const Path& path, std::uint32_t mapping, std::uint32_t prim) const;

  std::vector<StageLayer> layers_;
  std::vector<ComposedPrim> prims_;
  std::vector<PrimOpinion> opinions_;
  std::vector<std::uint32_t> children_;  // composed child indices, per prim a contiguous run
  // Path text → prim; the keys view the paths in prims_, which never change after opening.
  std::unordered_map<std::string_view, std::uint32_t> index_;
  std::vector<Mapping> mappings_{Mapping{}};
  std::vector<InstanceMapping> instances_{InstanceMapping{}};
  std::vector<std::string> composition_errors_;
  std::size_t prototype_count_ = 0;
  std::size_t prototype_prim_count_ = 0;
  mutable std::atomic<std::thread::id> user_{};
};

}  // namespace korvaine::usd
