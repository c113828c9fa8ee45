// Stage::open: reading the layer stacks and composing the prim tree (see stage.h for the rules).
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "formats/usd/crate_reader.h"
#include "formats/usd/stage.h"

namespace korvaine::usd {
namespace {

// Texts of errors that end the open: cycles and limits.
bool is_fatal_layer_error(const std::string& error) {
  // Errors are plain text, so their kind is told by how they begin. The prefixes must match the
  // texts built in read_counted and add; a changed wording there would turn a fatal limit or cycle
  // into an arc that is reported and skipped.
  return error.starts_with("USD sublayer cycle") || error.starts_with("USD layer stack exceeds") ||
         error.starts_with("USD layers exceed");
}

// Reads layers for every stack of one open. The layers go into one flat vector, and a layer's
// position there is the number by which stacks and opinions refer to it.
struct StackLoader {
  const StageOptions& options;
  AssetReader reader;
  // Append-only, so layer numbers stay valid. When a load fails part way, the layers it already
  // added remain here, but no stack lists them.
  std::vector<StageLayer> layers;
  // Runs across all stacks of the open, not per stack. A package counts as a file and again for
  // the entry read from it: a 10 MB package with a 4 MB root layer adds 14 MB.
  std::uint64_t total_bytes = 0;

  base::Result<AssetReader::SharedBytes> read_counted(const AssetLocation& location) {
    auto bytes = reader.read_shared(location);
    if (!bytes.ok()) return std::move(bytes).take_error();
    // Added before the test, so a total exactly at the limit passes and the asset that goes over
    // it is refused after it has been read.
    total_bytes += bytes->data.size();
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
    if (looks_like_package(bytes->data)) {
      // A non-empty entry means these bytes already came out of a package, so this is a package
      // within a package. The test after the second read catches the same case for a package's
      // first entry.
      if (!location.entry.empty()) {
        return base::make_error("USDZ package " + location.entry + " inside a package is not supported");
      }
      // The package's bytes are read once: the archive is opened on them (a whole file is
      // read into a vector, which `owner` holds).
      reader.adopt_package(location.file, std::static_pointer_cast<const std::vector<std::uint8_t>>(bytes->owner));
      // Needs adopt_package to have run first; otherwise the reader would have to open the package
      // from the file again.
      auto root = reader.package_root(location.file);
      if (!root.ok()) return std::move(root).take_error();
      // From here on the location names the entry. The caller sees the change too: the cycle
      // chain, the layer's identifier and the anchor for its sublayers' relative paths all use the
      // entry, not the bare package.
      location = std::move(root).value();
      bytes = read_counted(location);
      if (!bytes.ok()) return std::move(bytes).take_error();
      if (looks_like_package(bytes->data)) {
        return base::make_error("USDZ package " + location.entry + " inside a package is not supported");
      }
    }
    const std::span<const std::uint8_t> data = bytes->data;
    if (looks_like_usdc(data)) {
      CrateOptions crate;
      crate.identifier = asset_identifier(location);
      // The crate reader gets just a view of the bytes, so it is also handed the owner that keeps
      // them alive.
      crate.owner = bytes->owner;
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
    // Counts the layers of every stack loaded so far, not just the current one. Each level of
    // recursion adds a layer before it descends, so this also bounds the recursion depth.
    if (layers.size() >= options.max_layers) {
      return base::make_error("USD layer stack exceeds the limit of " + std::to_string(options.max_layers) + " layers");
    }
    auto layer = read_layer(location);
    if (!layer.ok()) return std::move(layer).take_error();
    // A reference into `layers` would dangle once the recursive calls below make the vector grow;
    // this shared pointer keeps the layer and its sublayer list in place during the loop.
    std::shared_ptr<const Layer> shared = std::move(layer).value();
    // Adding the layer before visiting its sublayers gives the strength order. If A has sublayers
    // B and D, and B has sublayer C, the result is A, B, C, D.
    layers.push_back({shared, location, offset});
    chain.push_back(location);
    for (const SubLayer& sub : shared->metadata.sub_layers) {
      auto wrap = [&](const std::string& inner) {
        return base::make_error("USD sublayer " + sub.asset_path + " of " + asset_display_name(location) + ": " + inner);
      };
      auto resolved = resolve_asset_path(location, sub.asset_path);
      if (!resolved.ok()) return wrap(resolved.error());
      // The chain holds just the ancestors of the new layer, so two sibling sublayers may both
      // name the same file; that is no cycle. If the chain is a, b, c and c names b, the message
      // reads "b → c → b".
      if (std::find(chain.begin(), chain.end(), *resolved) != chain.end()) {
        std::string message = "USD sublayer cycle: ";
        auto first = std::find(chain.begin(), chain.end(), *resolved);
        for (auto it = first; it != chain.end(); ++it) message += asset_display_name(*it) + " → ";
        message += asset_display_name(*resolved);
        return base::make_error(std::move(message));
      }
      // Written as a negated comparison so that NaN is refused along with zero and negative
      // scales.
      if (!(sub.offset.scale > 0.0)) return wrap("time scale " + std::to_string(sub.offset.scale) + " is not positive");
      // Stage time = parent mapping of (sublayer time × scale + offset).
      const LayerOffset combined{offset.offset + sub.offset.offset * offset.scale, offset.scale * sub.offset.scale};
      auto added = add(*resolved, combined, chain);
      if (!added.ok()) {
        // Limits and cycles keep their own text; a sublayer's own failure names the sublayer.
        const std::string& error = added.error();
        // The first prefix also matches errors already wrapped one level down. A failure deep in
        // the stack therefore names the innermost sublayer once instead of gathering a prefix at
        // each level on the way up.
        if (error.starts_with("USD sublayer") || error.starts_with("USD layer stack exceeds") ||
            error.starts_with("USD layers exceed")) {
          return added;
        }
        return wrap(error);
      }
    }
    // Reached just on success. After a failure the chain is left as it is, because both callers
    // that start one then give it up.
    chain.pop_back();
    return {};
  }
};

// The order of the values is the strength order: strength_order sorts sibling arcs by comparing
// them, so moving a value changes which opinions win.
enum class ArcKind : std::uint8_t { root, inherit, variant, reference, payload, specialize };

// One site of a prim index.
struct Node {
  std::uint32_t stack = 0;
  Path path;                 // in the stack's namespace
  std::uint32_t mapping = 0; // from this site's namespace to the stage's
  ArcKind arc = ArcKind::root;
  // Stays the same when child_index copies the node for a deeper prim. An arc authored on /A/B
  // keeps 2 for /A/B/C, where an arc authored on /A/B/C itself gets 3 and sorts before it within
  // the same kind.
  std::uint32_t introduced_depth = 0;  // namespace depth of the prim the arc was authored on
  std::uint32_t sibling = 0;           // authored order among the arcs of its parent site
  std::int32_t parent = -1;
  std::uint32_t arc_depth = 0;  // arcs from the root site
  bool inert = false;           // an instance's own site inside its prototype: no opinions
  // Set by expand and cleared for each copied node in child_index, since a site that exists for a
  // prim need not exist for its child.
  bool has_specs = false;
};
using PrimIndex = std::vector<Node>;

// Counts the slashes: "/A/B" gives 2. A root prim such as "/A" gives 1, which is the value
// root_index passes directly.
std::uint32_t namespace_depth(const Path& path) {
  return static_cast<std::uint32_t>(std::count(path.text().begin(), path.text().end(), '/'));
}

}  // namespace

// Builds the prim tree into the stage. Failures take two routes: a bad arc goes through report and
// is skipped, while a limit or cycle sets `fatal` and makes the functions return false up to
// Stage::open. Whoever returns false should have set `fatal`, or the user sees just a general
// text.
struct Composer {
  Stage& stage;
  const StageOptions& options;
  StackLoader loader;
  // Layer stacks: layer indices, strongest first; stack 0 is the root stack.
  std::vector<std::vector<std::uint32_t>> stacks;
  // Stack by the identifier of its root layer (as named and as read), or the error of reading it.
  std::unordered_map<std::string, std::uint32_t> stack_by_identifier;
  // Remembering failures means that a broken file named by many prims is not read again for each
  // of them; the stored text goes into each arc's own report.
  std::unordered_map<std::string, std::string> failed_stacks;
  std::unordered_map<std::string, std::uint32_t> prototypes;  // instance key → prototype root
  // The same site can be reached while composing several prims, which would otherwise list the
  // same error text repeatedly.
  std::unordered_set<std::string> reported;
  std::optional<std::string> fatal;

  Composer(Stage& s, const StageOptions& o)
      : stage(s), options(o),
        loader{o, AssetReader({.max_file_bytes = o.max_layer_bytes, .max_package_entry_bytes = o.max_package_entry_bytes}),
               {}, 0} {}

  void report(std::string error) {
    if (reported.insert(error).second) stage.composition_errors_.push_back(std::move(error));
  }

  // The reference goes to the Layer object behind the shared pointer, not into the `layers`
  // vector. Specs and strings taken from it therefore stay valid when loading a reference adds
  // more layers.
  const Layer& layer(std::uint32_t index) const { return *loader.layers[index].layer; }
  const PrimSpec& spec_of(const PrimOpinion& opinion) const { return layer(opinion.layer).prims[opinion.spec]; }

  // ----- layer stacks -----

  base::Result<std::uint32_t> load_stack(const AssetLocation& location) {
    // A file must map to one stack number, and not just to save reading: the cycle test in
    // add_site compares stack numbers, so a second copy of a file under a new number would not be
    // recognised.
    const std::string identifier = asset_identifier(location);
    if (auto it = stack_by_identifier.find(identifier); it != stack_by_identifier.end()) return it->second;
    if (auto it = failed_stacks.find(identifier); it != failed_stacks.end()) return base::make_error(it->second);
    const auto start = static_cast<std::uint32_t>(loader.layers.size());
    std::vector<AssetLocation> chain;
    auto added = loader.add(location, LayerOffset{}, chain);
    if (!added.ok()) {
      // Besides being returned, a limit or cycle error is put in `fatal`, so that expand ends the
      // open rather than reporting the arc and going on.
      if (is_fatal_layer_error(added.error())) fatal = added.error();
      failed_stacks.emplace(identifier, added.error());
      return std::move(added).take_error();
    }
    const auto index = static_cast<std::uint32_t>(stacks.size());
    std::vector<std::uint32_t> members;
    // The new stack is the run of layers that add appended since `start`, which is already in
    // strength order.
    for (auto l = start; l < loader.layers.size(); ++l) {
      loader.layers[l].stack = index;
      members.push_back(l);
    }
    stacks.push_back(std::move(members));
    stack_by_identifier.emplace(identifier, index);
    // For a package the location has changed to its first entry, so "a.usdz" and "a.usdz[entry]"
    // both lead to this stack. For a plain file the two names agree and the second emplace does
    // nothing.
    stack_by_identifier.emplace(asset_identifier(loader.layers[start].location), index);
    return index;
  }

  std::string stack_name(std::uint32_t stack) const {
    return asset_display_name(loader.layers[stacks[stack].front()].location);
  }

  // The specs at `path` in a stack, strongest first, with their layers.
  std::vector<std::pair<std::uint32_t, const PrimSpec*>> specs_at(std::uint32_t stack, const Path& path) const {
    std::vector<std::pair<std::uint32_t, const PrimSpec*>> out;
    for (std::uint32_t l : stacks[stack]) {
      if (const PrimSpec* spec = layer(l).find_prim(path)) out.emplace_back(l, spec);
    }
    return out;
  }
  bool has_specs(std::uint32_t stack, const Path& path) const {
    for (std::uint32_t l : stacks[stack]) {
      if (layer(l).find_prim(path) != nullptr) return true;
    }
    return false;
  }

  // A list-edited arc field composed over a stack's specs, each item with the strongest layer
  // that authored it.
  template <class T>
  static std::vector<std::pair<T, std::uint32_t>> compose_list(
      const std::vector<std::pair<std::uint32_t, const PrimSpec*>>& specs, ListOp<T> PrimSpec::*field) {
    // The edits are applied from the weakest spec to the strongest, so a stronger layer can
    // reorder, remove or replace what weaker ones listed.
    std::vector<T> items;
    for (auto it = specs.rbegin(); it != specs.rend(); ++it) (it->second->*field).apply(items);
    std::vector<std::pair<T, std::uint32_t>> out;
    for (T& item : items) {
      // The layer matters for references and payloads, whose relative asset paths are resolved
      // from the folder of the layer that wrote them. The first spec is a fallback; it exists
      // whenever there are items, because items come from specs.
      std::uint32_t authored = specs.front().first;
      for (const auto& [l, spec] : specs) {
        const auto& entries = (spec->*field).entries;
        // A delete entry mentions the item without contributing it, so it does not make its layer
        // the author.
        if (std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first != ListOpKind::deleted && e.second == item; })) {
          authored = l;
          break;
        }
      }
      out.emplace_back(std::move(item), authored);
    }
    return out;
  }

  // ----- prim indexes -----

  // Adds a site under node `n` and the arcs authored there. False once the open has failed.
  bool add_site(PrimIndex& index, std::uint32_t n, std::uint32_t stack, const Path& path, ArcKind arc,
                std::uint32_t introduced_depth, std::uint32_t sibling, bool keeps_outside) {
    // This reference points into `index` and dies at the push_back below, so everything needed
    // from the parent node is read before that.
    const Node& from = index[n];
    // A site that is, or is an ancestor of, a site on the way here composes itself forever.
    for (std::int32_t a = static_cast<std::int32_t>(n); a >= 0; a = index[a].parent) {
      // If /A/B inherits /A, then /A brings along its own child B, which inherits /A again without
      // end. Inheriting the sibling /A/C is allowed, since /A/C is not a prefix of /A/B.
      if (index[a].stack == stack && index[a].path.has_prefix(path)) {
        std::vector<std::uint32_t> chain;
        for (std::int32_t b = static_cast<std::int32_t>(n); b != a; b = index[b].parent) chain.push_back(b);
        chain.push_back(a);
        std::string message = "USD reference cycle: ";
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
          message += "<" + index[*it].path.text() + "> in " + stack_name(index[*it].stack) + " → ";
        }
        message += "<" + path.text() + "> in " + stack_name(stack);
        fatal = std::move(message);
        return false;
      }
    }
    if (from.arc_depth + 1 > options.max_arc_depth) {
      fatal = "USD composition exceeds the limit of " + std::to_string(options.max_arc_depth) + " nested arcs";
      return false;
    }
    // The count is taken before pruning, so the root site, sites copied from the parent prim and
    // sites that turn out to hold no spec all use up the limit.
    if (index.size() >= options.max_arcs_per_prim) {
      fatal = "USD composition of <" + index[0].path.text() + "> exceeds the limit of " +
              std::to_string(options.max_arcs_per_prim) + " arcs";
      return false;
    }
    Node node;
    node.stack = stack;
    node.path = path;
    node.arc = arc;
    node.introduced_depth = introduced_depth;
    node.sibling = sibling;
    node.parent = static_cast<std::int32_t>(n);
    node.arc_depth = from.arc_depth + 1;
    const bool same_stack = stack == from.stack;
    // One link of a chain: from the new site's path to its parent's path, then onwards through the
    // parent's mapping. A reference from /World/Chair to /Model links /Model to /World/Chair. The
    // last value is true just when the arc stays in the same stack.
    stage.mappings_.push_back({path, from.path, from.mapping, keeps_outside && same_stack});
    node.mapping = static_cast<std::uint32_t>(stage.mappings_.size() - 1);
    index.push_back(std::move(node));
    // Expands the new site at once, so its nested arcs follow it in the index. They take the same
    // depth, that of the prim being composed, even though they are authored elsewhere.
    return expand(index, static_cast<std::uint32_t>(index.size() - 1), introduced_depth);
  }

  // The variant selected for `set` on the prim: the strongest selection on the sites from the
  // root down to node `n`.
  std::optional<std::string> find_selection(const PrimIndex& index, std::uint32_t n, const std::string& set) const {
    // Searching from the root site down lets the referencing side win: if an asset selects "red"
    // and the prim that references it selects "blue", the result is "blue". Just the ancestors of
    // `n` are searched, not sibling arcs. An empty selection also counts as found, and so hides
    // weaker ones.
    std::vector<std::uint32_t> chain;
    for (std::int32_t a = static_cast<std::int32_t>(n); a >= 0; a = index[a].parent) chain.push_back(a);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      for (const auto& [l, spec] : specs_at(index[*it].stack, index[*it].path)) {
        for (const auto& [s, variant] : spec->variant_selections) {
          if (s == set) return variant;
        }
      }
    }
    return std::nullopt;
  }

  // Resolves a reference or payload authored in layer `authoring` to a site.
  base::Result<std::pair<std::uint32_t, Path>> resolve_reference(const Reference& ref, std::uint32_t authoring,
                                                                 std::uint32_t stack) {
    std::uint32_t target = stack;
    if (!ref.asset_path.empty()) {
      // Anchored at the layer that authored the arc, which may be a sublayer in another folder
      // than the stack's root layer.
      auto location = resolve_asset_path(loader.layers[authoring].location, ref.asset_path);
      if (!location.ok()) return std::move(location).take_error();
      auto loaded = load_stack(*location);
      if (!loaded.ok()) return std::move(loaded).take_error();
      target = *loaded;
    }
    Path path = ref.prim_path;
    const std::string name = stack_name(target);
    if (path.is_empty()) {
      // Used when the arc names no prim. It is read from the target stack's root layer alone, not
      // from its sublayers, and may be a bare name or a path: "Chair" becomes "/Chair".
      const auto& default_prim = layer(stacks[target].front()).metadata.default_prim;
      if (!default_prim || default_prim->empty()) return base::make_error(name + " has no defaultPrim");
      auto parsed = Path::parse(default_prim->front() == '/' ? *default_prim : "/" + *default_prim);
      if (!parsed.ok() || !parsed->is_prim()) return base::make_error(name + " has an invalid defaultPrim " + *default_prim);
      path = std::move(parsed).value();
    }
    if (!path.is_prim() || !path.is_absolute()) return base::make_error("<" + path.text() + "> is not a prim path");
    // A missing target is an error for references and payloads. Inherits and specializes do not
    // pass through here; a target of theirs without specs is dropped quietly by prune.
    if (!has_specs(target, path)) return base::make_error(name + " has no prim <" + path.text() + ">");
    return std::make_pair(target, std::move(path));
  }

  // Adds the arcs authored at node `n`'s site, each with the arcs at its own site.
  bool expand(PrimIndex& index, std::uint32_t n, std::uint32_t depth) {
    if (index[n].inert) return true;
    const std::uint32_t stack = index[n].stack;
    // The path is copied, as the recursion below grows `index` and would invalidate a reference
    // into it. The specs can be kept as pointers because they live in the layers.
    const Path path = index[n].path;
    const auto specs = specs_at(stack, path);
    if (specs.empty()) return true;
    index[n].has_specs = true;
    // One counter runs through all arc kinds of the site. Gaps between kinds do no harm, since
    // strength_order compares it just among arcs of the same kind and depth.
    std::uint32_t sibling = 0;
    for (const auto& [inherit, l] : compose_list(specs, &PrimSpec::inherits)) {
      if (!inherit.is_prim() || !inherit.is_absolute()) continue;
      if (!add_site(index, n, stack, inherit, ArcKind::inherit, depth, sibling++, true)) return false;
    }
    std::vector<std::string> sets;
    for (const auto& [name, l] : compose_list(specs, &PrimSpec::variant_set_names)) sets.push_back(name);
    // Variant sets that have specs but are not in the composed list of names are added after the
    // listed ones, so they still take part.
    for (const auto& [l, spec] : specs) {
      for (const VariantSetSpec& set : spec->variant_sets) {
        if (std::find(sets.begin(), sets.end(), set.name) == sets.end()) sets.push_back(set.name);
      }
    }
    for (const std::string& set : sets) {
      const auto selection = find_selection(index, n, set);
      if (!selection || selection->empty()) continue;
      const Path site = path.append_variant_selection(set, *selection);
      // A selection that names a variant with no spec in this stack is passed over without a
      // report.
      if (!has_specs(stack, site)) continue;
      if (!add_site(index, n, stack, site, ArcKind::variant, depth, sibling++, true)) return false;
    }
    for (const ArcKind kind : {ArcKind::reference, ArcKind::payload}) {
      const auto refs = compose_list(specs, kind == ArcKind::reference ? &PrimSpec::references : &PrimSpec::payload);
      for (const auto& [ref, l] : refs) {
        auto target = resolve_reference(ref, l, stack);
        // Must come before the test of `target`: a fatal load also returns an error there, and the
        // branch below would report it and carry on.
        if (fatal) return false;
        if (!target.ok()) {
          std::string what = ref.asset_path.empty() ? std::string() : "@" + ref.asset_path + "@";
          if (!ref.prim_path.is_empty()) what += "<" + ref.prim_path.text() + ">";
          report(std::string(kind == ArcKind::reference ? "USD reference " : "USD payload ") + what + " in " +
                 asset_display_name(loader.layers[l].location) + ": " + target.error());
          continue;
        }
        if (!add_site(index, n, target->first, target->second, kind, depth, sibling++, true)) return false;
      }
    }
    for (const auto& [special, l] : compose_list(specs, &PrimSpec::specializes)) {
      if (!special.is_prim() || !special.is_absolute()) continue;
      if (!add_site(index, n, stack, special, ArcKind::specialize, depth, sibling++, true)) return false;
    }
    return true;
  }

  // Drops the sites whose subtree holds no spec (the root site stays).
  static void prune(PrimIndex& index) {
    // Works backwards, so a child has marked its parent before the parent is looked at. With 0 ← 1
    // ← 2, where just 2 has specs, site 1 is kept as the link between them.
    std::vector<char> keep(index.size(), 0);
    for (std::size_t i = index.size(); i-- > 0;) {
      if (index[i].has_specs) keep[i] = 1;
      if (keep[i] && index[i].parent >= 0) keep[index[i].parent] = 1;
    }
    keep[0] = 1;
    if (std::all_of(keep.begin(), keep.end(), [](char k) { return k != 0; })) return;
    std::vector<std::int32_t> renumber(index.size(), -1);
    PrimIndex out;
    for (std::size_t i = 0; i < index.size(); ++i) {
      if (!keep[i]) continue;
      renumber[i] = static_cast<std::int32_t>(out.size());
      Node node = std::move(index[i]);
      // The parent comes earlier and was kept because of this child, so its new number is already
      // known.
      if (node.parent >= 0) node.parent = renumber[node.parent];
      out.push_back(std::move(node));
    }
    index = std::move(out);
  }

  // The index of a root prim.
  std::optional<PrimIndex> root_index(const Path& path) {
    PrimIndex index(1);
    index[0].path = path;
    if (!expand(index, 0, 1)) return std::nullopt;
    prune(index);
    return index;
  }

  // The index of child `name` of the prim whose index is `parent`.
  std::optional<PrimIndex> child_index(const PrimIndex& parent, std::string_view name) {
    PrimIndex index;
    index.reserve(parent.size());
    for (const Node& node : parent) {
      // The copy carries over arc, parent, mapping and depth, so the arcs of the parent prim also
      // bring in its child. `inert` is carried over as well, which silences an instance's own site
      // for the whole subtree of its prototype.
      Node child = node;
      child.path = node.path.append_child(name);
      child.has_specs = false;
      index.push_back(std::move(child));
    }
    const std::uint32_t depth = namespace_depth(index[0].path);
    // Fixed before the loop because expand appends sites that add_site has already expanded;
    // running on into those would add their arcs twice.
    const auto count = static_cast<std::uint32_t>(index.size());
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!expand(index, i, depth)) return std::nullopt;
    }
    prune(index);
    return index;
  }

  // Sites in strength order: depth first, children by kind, then deeper-authored first, then
  // authored order; specializes after everything else.
  static std::vector<std::uint32_t> strength_order(const PrimIndex& index) {
    std::vector<std::vector<std::uint32_t>> children(index.size());
    for (std::uint32_t i = 1; i < index.size(); ++i) children[index[i].parent].push_back(i);
    for (auto& list : children) {
      std::stable_sort(list.begin(), list.end(), [&](std::uint32_t a, std::uint32_t b) {
        const Node& x = index[a];
        const Node& y = index[b];
        // Arc kind decides first, then the deeper-authored arc, then authored order. A reference
        // on /A/B thus beats one inherited from /A, while an inherit on /A still beats a reference
        // on /A/B.
        if (x.arc != y.arc) return x.arc < y.arc;
        if (x.introduced_depth != y.introduced_depth) return x.introduced_depth > y.introduced_depth;
        return x.sibling < y.sibling;
      });
    }
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> deferred;
    std::vector<std::uint32_t> pending{0};
    auto walk = [&](bool defer) {
      while (!pending.empty()) {
        const std::uint32_t n = pending.back();
        pending.pop_back();
        order.push_back(n);
        // Pushed in reverse so that the strongest child is popped next and its whole subtree is
        // listed before the next child.
        for (auto it = children[n].rbegin(); it != children[n].rend(); ++it) {
          // The first walk sets specializes aside together with everything below them, which
          // places them after all other sites.
          if (defer && index[*it].arc == ArcKind::specialize) {
            deferred.push_back(*it);
          } else {
            pending.push_back(*it);
          }
        }
      }
    };
    walk(true);
    // Specializes found first (strongest) stay first.
    std::reverse(deferred.begin(), deferred.end());
    // Here the subtree is walked without deferring, so a specialize nested in it is listed at its
    // place inside that subtree.
    for (std::uint32_t d : deferred) {
      pending.push_back(d);
      walk(false);
    }
    return order;
  }

  // Flattens the index into a strongest-first list: sites in strength order and, within each site,
  // the layers of its stack. A later reader can take the first opinion that holds a value.
  std::vector<PrimOpinion> opinions_of(const PrimIndex& index) const {
    std::vector<PrimOpinion> out;
    for (std::uint32_t n : strength_order(index)) {
      const Node& node = index[n];
      if (node.inert || !node.has_specs) continue;
      for (std::uint32_t l : stacks[node.stack]) {
        const Layer& lay = layer(l);
        if (const PrimSpec* spec = lay.find_prim(node.path)) {
          // The spec's number is its position in the layer's `prims`, worked out from its address;
          // spec_of turns it back into the spec.
          out.push_back({l, static_cast<std::uint32_t>(spec - lay.prims.data()), node.mapping});
        }
      }
    }
    return out;
  }

  // Fills a composed prim's fields from its opinions.
  Stage::ComposedPrim make_prim(std::uint32_t parent, Path path, const std::vector<PrimOpinion>& opinions) {
    static const std::string empty_type;
    Stage::ComposedPrim c;
    c.parent = parent;
    c.path = std::move(path);
    c.first_opinion = static_cast<std::uint32_t>(stage.opinions_.size());
    c.opinion_count = static_cast<std::uint32_t>(opinions.size());
    // Points at an empty string rather than null, and later at a string inside a layer. Those
    // strings stay in place when the layers are handed to the stage.
    c.type_name = &empty_type;
    bool have_specifier = false, have_active = false, have_instanceable = false;
    for (const PrimOpinion& opinion : opinions) {
      const PrimSpec& spec = spec_of(opinion);
      // An `over` does not settle the specifier: the strongest opinion that is not an over does,
      // so a strong over leaves a weaker def in force.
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
      stage.opinions_.push_back(opinion);
    }
    const Stage::ComposedPrim& p = stage.prims_[parent];
    // These three flags also depend on the parent, so the parent must be finished first; once a
    // parent is inactive, for example, its descendants are inactive too.
    c.defined = p.defined && c.specifier != Specifier::over;
    c.abstract = p.abstract || c.specifier == Specifier::class_;
    c.active = p.active && c.active;
    return c;
  }

  // To be called before each addition to the stage. Prototype prims and the proxies listed below
  // instances count as well, so many instances of a large prototype can reach the limit.
  bool count_prim() {
    if (stage.prims_.size() >= options.max_prims) {
      fatal = "USD stage exceeds the limit of " + std::to_string(options.max_prims) + " prims";
      return false;
    }
    return true;
  }

  // Child names from the opinions, in strength order, reordered weakest first.
  std::vector<std::string_view> child_names(std::span<const PrimOpinion> opinions) const {
    // The names are views into the layers' specs and stay valid while prims and opinions are
    // added. The first opinion that mentions a child fixes its initial place; duplicates are
    // ignored.
    std::vector<std::string_view> names;
    std::unordered_set<std::string_view> seen;
    std::vector<const std::vector<std::string>*> orders;
    for (const PrimOpinion& opinion : opinions) {
      const PrimSpec& spec = spec_of(opinion);
      for (std::uint32_t child : spec.children) {
        const std::string_view name = layer(opinion.layer).prims[child].name;
        if (seen.insert(name).second) names.push_back(name);
      }
      if (spec.child_order) orders.push_back(&*spec.child_order);
    }
    // Applied weakest first, so the strongest order statement has the last word.
    for (auto it = orders.rbegin(); it != orders.rend(); ++it) {
      ListOp<std::string_view> reorder;
      reorder.set(ListOpKind::ordered, std::vector<std::string_view>((*it)->begin(), (*it)->end()));
      reorder.apply(names);
    }
    return names;
  }

  // ----- the tree -----

  struct Work {
    std::uint32_t prim;
    PrimIndex index;
  };

  // Composes the prims below `root` (whose index is given), depth first.
  bool compose_below(std::uint32_t root, PrimIndex root_index) {
    std::vector<Work> pending;
    pending.push_back({root, std::move(root_index)});
    while (!pending.empty()) {
      Work work = std::move(pending.back());
      pending.pop_back();
      // An instanceable prim with no arcs left after pruning has nothing to share and is composed
      // like any other.
      if (stage.prims_[work.prim].instanceable && work.index.size() > 1) {
        if (!instance(work.prim, std::move(work.index))) return false;
        continue;
      }
      const Stage::ComposedPrim& p = stage.prims_[work.prim];
      const std::span<const PrimOpinion> own(stage.opinions_.data() + p.first_opinion, p.opinion_count);
      // Must be done before the loop: `p` and `own` point into the stage's vectors, which grow
      // there. The names do not, so they can be used throughout.
      const std::vector<std::string_view> names = child_names(own);
      if (names.empty()) continue;
      std::vector<Work> children;
      const auto first = static_cast<std::uint32_t>(stage.prims_.size());
      for (std::string_view name : names) {
        auto index = child_index(work.index, name);
        if (!index) return false;
        if (!count_prim()) return false;
        const Path path = stage.prims_[work.prim].path.append_child(name);
        // All siblings are added before any of their descendants, which is what lets first_child
        // and child_count describe them as one range. Composing below them has to wait for the
        // work list.
        stage.prims_.push_back(make_prim(work.prim, path, opinions_of(*index)));
        children.push_back({static_cast<std::uint32_t>(stage.prims_.size() - 1), std::move(*index)});
      }
      stage.prims_[work.prim].first_child = first;
      stage.prims_[work.prim].child_count = static_cast<std::uint32_t>(names.size());
      // Pushed in reverse so that the first child is composed next.
      for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(std::move(*it));
    }
    return true;
  }

  // The key of an instance: its sites other than its own, which all instances of one prototype share.
  static std::string instance_key(const PrimIndex& index) {
    std::string key;
    // One reference to /Chair in stack 2 gives "3:0:2:/Chair". Node 0 is left out, as its path
    // differs from one instance to the next.
    for (std::size_t i = 1; i < index.size(); ++i) {
      const Node& n = index[i];
      key += std::to_string(static_cast<int>(n.arc)) + ":" + std::to_string(n.parent) + ":" + std::to_string(n.stack) +
             ":" + n.path.text() + "\n";
    }
    return key;
  }

  // Makes `prim` an instance of the prototype of its arcs, composing the prototype when it is
  // the first, and lists the prototype's prims below it as proxies.
  bool instance(std::uint32_t prim, PrimIndex index) {
    const std::string key = instance_key(index);
    std::uint32_t proto = 0;
    if (auto it = prototypes.find(key); it != prototypes.end()) {
      proto = it->second;
    } else {
      // Silences the instance's own site, so opinions authored there or below it do not get into a
      // prototype that other instances share.
      index[0].inert = true;
      if (!count_prim()) return false;
      // The parent is the stage root, so the flags do not depend on where the first instance
      // happens to sit. The root's child range does not include the prototype, which keeps it out
      // of the walk over the namespace.
      Stage::ComposedPrim root = make_prim(0, stage.prims_[prim].path, opinions_of(index));
      root.instanceable = false;  // the prototype itself is no instance
      proto = static_cast<std::uint32_t>(stage.prims_.size());
      stage.prims_.push_back(std::move(root));
      prototypes.emplace(key, proto);
      ++stage.prototype_count_;
      // Everything composed from here on belongs to the prototype, nested prototypes included.
      const std::size_t before = stage.prims_.size();
      const std::size_t hidden_before = stage.prototype_prim_count_;
      if (!compose_below(proto, std::move(index))) return false;
      // Assigned from the saved count rather than added to, since a nested prototype has already
      // raised the count and its prims are in the size difference too. With 0 before and 5 prims
      // added below the root, the result is 6.
      stage.prototype_prim_count_ = hidden_before + 1 + (stage.prims_.size() - before);
    }
    stage.prims_[prim].prototype = proto;
    return copy_prototype(prim, proto);
  }

  // Lists the prims below prototype root `proto` below instance `prim`, breadth first so that
  // every prim's children stay contiguous.
  bool copy_prototype(std::uint32_t prim, std::uint32_t proto) {
    const Path from = stage.prims_[proto].path;
    const Path to = stage.prims_[prim].path;
    // True for the first instance, whose path the prototype took over. Its paths already match, so
    // the mappings are used unchanged.
    const bool same = from == to;
    std::unordered_map<std::uint32_t, std::uint32_t> chains;  // inner mapping → this instance's
    auto chain = [&](std::uint32_t inner) -> std::uint32_t {
      if (same) return inner;
      auto [it, inserted] = chains.emplace(inner, 0);
      // One record is made per distinct inner mapping, so proxies below this instance that share a
      // mapping also share the record.
      if (inserted) {
        stage.instances_.push_back({proto, prim, inner});
        it->second = static_cast<std::uint32_t>(stage.instances_.size() - 1);
      }
      return it->second;
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> queue{{proto, prim}};
    for (std::size_t q = 0; q < queue.size(); ++q) {
      // Copied out of the queue because emplace_back below may move its elements.
      const auto [source, target] = queue[q];
      const std::uint32_t count = stage.prims_[source].child_count;
      if (count == 0) continue;
      const std::uint32_t first = stage.prims_[source].first_child;
      const auto copies = static_cast<std::uint32_t>(stage.prims_.size());
      for (std::uint32_t i = 0; i < count; ++i) {
        if (!count_prim()) return false;
        // The copy keeps the prototype prim's opinion range, so proxies add no opinions of their
        // own.
        Stage::ComposedPrim copy = stage.prims_[first + i];
        const Stage::ComposedPrim& parent = stage.prims_[target];
        copy.path = parent.path.append_child(copy.path.name());
        copy.parent = target;
        // Cleared so that the proxy does not point at the prototype's children. If it has
        // children, the range is filled in when its turn in the queue comes.
        copy.first_child = 0;
        copy.child_count = 0;
        copy.proxy = true;
        copy.instance = chain(copy.instance);
        // Worked out again from the proxy's own parent, because the instance may sit below an
        // undefined or abstract prim while the prototype was composed under the root.
        copy.defined = parent.defined && copy.specifier != Specifier::over;
        copy.abstract = parent.abstract || copy.specifier == Specifier::class_;
        const Stage::ComposedPrim& original = stage.prims_[first + i];
        copy.active = parent.active && original.active;
        stage.prims_.push_back(std::move(copy));
        queue.emplace_back(first + i, copies + i);
      }
      stage.prims_[target].first_child = copies;
      stage.prims_[target].child_count = count;
    }
    return true;
  }

  bool compose() {
    Stage::ComposedPrim root;
    root.path = Path::absolute_root();
    root.defined = true;
    stage.prims_.push_back(std::move(root));
    // Root prims: the root stack's root prims by name, reordered by "reorder rootPrims".
    std::vector<std::string_view> names;
    std::unordered_set<std::string_view> seen;
    for (std::uint32_t l : stacks[0]) {
      for (std::uint32_t spec : layer(l).root_prims) {
        const std::string_view name = layer(l).prims[spec].name;
        if (seen.insert(name).second) names.push_back(name);
      }
    }
    for (auto it = stacks[0].rbegin(); it != stacks[0].rend(); ++it) {
      if (const auto& order = layer(*it).root_order) {
        ListOp<std::string_view> reorder;
        reorder.set(ListOpKind::ordered, std::vector<std::string_view>(order->begin(), order->end()));
        reorder.apply(names);
      }
    }
    std::vector<Work> children;
    for (std::string_view name : names) {
      auto index = root_index(Path::absolute_root().append_child(name));
      if (!index) return false;
      if (!count_prim()) return false;
      stage.prims_.push_back(make_prim(0, index->front().path, opinions_of(*index)));
      children.push_back({static_cast<std::uint32_t>(stage.prims_.size() - 1), std::move(*index)});
    }
    // Root prims directly follow the stage root at 0, so their range starts at 1. This holds
    // because nothing is composed below them until they have all been added.
    stage.prims_[0].first_child = 1;
    stage.prims_[0].child_count = static_cast<std::uint32_t>(names.size());
    for (Work& child : children) {
      if (!compose_below(child.prim, std::move(child.index))) return false;
    }
    return true;
  }
};

// Fails just when the root stack cannot be read or composition hits a limit or cycle. Arcs that
// could not be resolved leave their texts in the stage, and the open still succeeds.
base::Result<std::shared_ptr<Stage>> Stage::open(const std::filesystem::path& path, const StageOptions& options) {
  std::shared_ptr<Stage> stage(new Stage());
  Composer composer(*stage, options);
  // An absolute, normal root path, so that a sublayer naming the root is seen as a cycle.
  std::error_code ignored;
  std::filesystem::path root = std::filesystem::absolute(path, ignored);
  // If the absolute path cannot be worked out, the path is used as given.
  if (root.empty()) root = path;
  std::vector<AssetLocation> chain;
  const AssetLocation location{root.lexically_normal()};
  auto loaded = composer.loader.add(location, LayerOffset{}, chain);
  if (!loaded.ok()) return std::move(loaded).take_error();
  std::vector<std::uint32_t> members;
  for (std::uint32_t l = 0; l < composer.loader.layers.size(); ++l) members.push_back(l);
  composer.stacks.push_back(std::move(members));
  // Registers the root as stack 0 under both its names, so an arc back to the root file finds this
  // stack instead of loading it again, and add_site can recognise a cycle through it.
  composer.stack_by_identifier.emplace(asset_identifier(location), 0);
  composer.stack_by_identifier.emplace(asset_identifier(composer.loader.layers[0].location), 0);
  // Layers are shared with the composer while it runs; the stage takes them over at the end.
  const bool composed = composer.compose();
  if (!composed || composer.fatal) return base::make_error(composer.fatal.value_or("USD composition failed"));
  // Done after composing, because the composer reads specs through its loader up to the end.
  // Moving the vector leaves the Layer objects where they are, so the prims' type names stay
  // valid.
  stage->layers_ = std::move(composer.loader.layers);
  stage->index_.reserve(stage->prims_.size());
  // The namespace: every prim but the prototypes' (which sit past their instances' parents).
  std::vector<std::uint32_t> pending{0};
  while (!pending.empty()) {
    const std::uint32_t i = pending.back();
    pending.pop_back();
    const ComposedPrim& p = stage->prims_[i];
    // Follows child ranges from the root, which do not lead to prototype prims. A prototype has
    // the same paths as its first instance, so indexing it as well would put two prims under one
    // path.
    stage->index_.emplace(p.path.text(), i);
    for (std::uint32_t c = 0; c < p.child_count; ++c) pending.push_back(p.first_child + c);
  }
  return stage;
}

}  // namespace korvaine::usd
