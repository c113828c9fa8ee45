/*
 * Parses OBJ text in two stages and MTL text line by line. The OBJ text is cut into chunks, and
 * each is parsed on its own, possibly on several threads, into vertex data, face corners and
 * events for names and materials. The chunks' vertex counts then fix where each chunk's numbers
 * start, and a single pass in file order replays faces and events to build the models. This order
 * is needed because a corner may point to a vertex in another chunk. Material libraries are loaded
 * last and matched to the models by name.
 */
#include "formats/obj/obj_reader.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>

#include "libs/base/files.h"
#include "libs/base/parallel.h"
#include "libs/base/text.h"

namespace korvaine::obj {
namespace {

using base::make_error;
using base::Result;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// A face corner's index as written: absolute (1-based, converted to 0-based) or relative to
// the vertices read so far in this chunk (resolved once the chunks' counts are known).
struct RawIndex {
  // The defaults, -1 and not relative, mean absent. A relative value can be negative too: index -1
  // in a chunk that has read no vertices yet is stored as -1 and means the last vertex before the
  // chunk. That is why `present` looks at both fields.
  std::int64_t value = -1;
  bool relative = false;
  bool present() const { return relative || value >= 0; }
};

struct RawCorner {
  RawIndex p, t, n;
};

enum class EventKind { object, group, use_material };

struct Event {
  EventKind kind;
  // Events with the same number take effect in the order of the list.
  std::size_t face_index;  // faces of this chunk before the event
  std::string text;
};

// One piece of the text and what was parsed from it. Parsing writes to its own chunk alone, which
// is what lets chunks run in parallel. `text` is a view, so the caller's text must outlive the
// chunk.
struct Chunk {
  std::string_view text;
  // `colors` stays empty until a vertex with a colour turns up; from then on it holds three values
  // per position.
  std::vector<double> positions, colors, normals, texcoords;
  bool has_colors = false;
  std::vector<RawCorner> corners;
  // The corners of successive faces lie end to end in `corners`, so a face's start is the sum of
  // the arities before it.
  std::vector<std::uint32_t> arities;
  std::vector<Event> events;
  std::vector<std::string> libraries;
  std::optional<std::string> error;
  std::size_t error_line = 0;  // 1-based within the chunk
};

// Reads one statement, token by token. The parsing methods return a message on failure and nothing
// on success, so `if (auto e = ...)` is the error branch.
class LineParser {
 public:
  LineParser(Chunk& chunk, std::string_view line) : chunk_(chunk), rest_(line) {}

  // Returns an empty view at the end of the line, which callers use as their stop signal.
  std::string_view token() {
    while (!rest_.empty() && is_blank(rest_.front())) rest_.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest_.size() && !is_blank(rest_[end])) ++end;
    std::string_view t = rest_.substr(0, end);
    rest_.remove_prefix(end);
    return t;
  }

  // What follows the last token read, so the keyword must be taken first. Blanks inside a name
  // survive.
  std::string_view remainder() { return base::trim_ascii(rest_); }

  std::optional<std::string> parse_number(std::string_view t, double& out) {
    std::string_view digits = t;
    // from_chars accepts a minus sign but no plus, so a leading plus is dropped. A lone "+" is
    // kept and then fails.
    if (digits.size() > 1 && digits[0] == '+') digits.remove_prefix(1);
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // from_chars stops at the first character it cannot use: "1.2.3" gives 1.2 with ".3" left
    // over, so the whole token must have been consumed.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
      return "invalid number \"" + base::utf8_lossy(t) + "\"";
    }
    return std::nullopt;
  }

  // Reads up to `max` numbers; fails when fewer than `min` are present.
  std::optional<std::string> numbers(std::string_view keyword, double* out, int min, int max,
                                     int& count) {
    count = 0;
    for (;;) {
      std::string_view t = token();
      if (t.empty()) break;
      if (count == max) break;  // extra values (for example a weight) are ignored
      if (auto error = parse_number(t, out[count])) {
        return *error + " in " + std::string(keyword) + " statement";
      }
      ++count;
    }
    if (count < min) return std::string(keyword) + " statement needs " + std::to_string(min) +
                            " numbers";
    return std::nullopt;
  }

  std::optional<std::string> index(std::string_view t, std::size_t count, RawIndex& out) {
    if (t.empty()) return std::nullopt;  // absent
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value);
    // OBJ numbers start at 1, so 0 names no vertex in either form.
    if (error != std::errc() || end != t.data() + t.size() || value == 0) {
      return "invalid vertex index \"" + base::utf8_lossy(t) + "\"";
    }
    if (value > 0) {
      out = {value - 1, false};
    } else {
      // With 4 entries read in this chunk, -1 gives 3, the newest one. A result below zero reaches
      // into earlier chunks.
      out = {static_cast<std::int64_t>(count) + value, true};
    }
    return std::nullopt;
  }

  std::optional<std::string> element(std::string_view keyword, bool line_element) {
    std::vector<RawCorner>& corners = chunk_.corners;
    std::size_t first = corners.size();
    for (std::string_view t = token(); !t.empty(); t = token()) {
      RawCorner corner;
      // "1/2/3" fills all three parts, "1//3" leaves `tex` empty, and "1" leaves both `tex` and
      // `nor` empty, since a search in the empty `rest` finds nothing.
      std::size_t slash1 = t.find('/');
      std::string_view p = t.substr(0, slash1), rest;
      if (slash1 != std::string_view::npos) rest = t.substr(slash1 + 1);
      std::size_t slash2 = rest.find('/');
      std::string_view tex = rest.substr(0, slash2), nor;
      if (slash2 != std::string_view::npos) nor = rest.substr(slash2 + 1);
      if (p.empty()) return "missing vertex index in " + std::string(keyword) + " statement";
      // The counts are taken at this statement, so a relative index counts back from here and not
      // from the end of the chunk.
      if (auto e = index(p, chunk_.positions.size() / 3, corner.p)) return e;
      if (auto e = index(tex, chunk_.texcoords.size() / 2, corner.t)) return e;
      if (auto e = index(nor, chunk_.normals.size() / 3, corner.n)) return e;
      corners.push_back(corner);
    }
    std::size_t count = corners.size() - first;
    if (!line_element) {
      chunk_.arities.push_back(static_cast<std::uint32_t>(count));
      return std::nullopt;
    }
    // Each segment of a line element is a face of two corners.
    if (count < 2) {
      // The lone corner has no arity, so leaving it in would shift the corners of each later face.
      corners.resize(first);
      return std::nullopt;
    }
    // The segments are written over the same range, so the points are copied out first. "l 1 2 3"
    // becomes corners 1 2 2 3 with arities 2 2.
    std::vector<RawCorner> points(corners.begin() + static_cast<std::ptrdiff_t>(first), corners.end());
    corners.resize(first);
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
      corners.push_back(points[i]);
      corners.push_back(points[i + 1]);
      chunk_.arities.push_back(2);
    }
    return std::nullopt;
  }

  std::optional<std::string> run() {
    std::string_view keyword = token();
    if (keyword.empty() || keyword.front() == '#') return std::nullopt;
    double values[6];
    int count = 0;
    if (keyword == "v") {
      // With four or five numbers, those after the third are read but not used; a colour needs all
      // six.
      if (auto e = numbers(keyword, values, 3, 6, count)) return e;
      chunk_.positions.insert(chunk_.positions.end(), values, values + 3);
      if (count == 6 && !chunk_.has_colors) {
        chunk_.has_colors = true;
        // The new vertex is already in `positions`, hence the minus 3. If the third vertex is the
        // first with a colour, `positions` holds 9 values and 6 ones are filled in, making the
        // first two vertices white.
        chunk_.colors.assign(chunk_.positions.size() - 3, 1.0);
      }
      if (chunk_.has_colors) {
        if (count == 6) {
          chunk_.colors.insert(chunk_.colors.end(), values + 3, values + 6);
        } else {
          chunk_.colors.insert(chunk_.colors.end(), {1.0, 1.0, 1.0});
        }
      }
    } else if (keyword == "vn") {
      if (auto e = numbers(keyword, values, 3, 3, count)) return e;
      chunk_.normals.insert(chunk_.normals.end(), values, values + 3);
    } else if (keyword == "vt") {
      if (auto e = numbers(keyword, values, 1, 3, count)) return e;
      chunk_.texcoords.push_back(values[0]);
      // Entries are two values wide: a missing second number becomes 0 and a third is dropped.
      chunk_.texcoords.push_back(count >= 2 ? values[1] : 0.0);
    } else if (keyword == "f") {
      return element(keyword, false);
    } else if (keyword == "l") {
      return element(keyword, true);
    } else if (keyword == "o" || keyword == "g") {
      std::string name(remainder());
      // The arity count is the event's place among the faces, so a line element counts once per
      // segment.
      chunk_.events.push_back({keyword == "o" ? EventKind::object : EventKind::group,
                               chunk_.arities.size(), std::move(name)});
    } else if (keyword == "usemtl") {
      chunk_.events.push_back(
          {EventKind::use_material, chunk_.arities.size(), std::string(remainder())});
    } else if (keyword == "mtllib") {
      for (std::string_view t = token(); !t.empty(); t = token()) {
        chunk_.libraries.emplace_back(t);
      }
    }
    // p, s, mg, curves and every other statement are skipped.
    return std::nullopt;
  }

 private:
  Chunk& chunk_;
  std::string_view rest_;
};

// Stops at the first error and leaves the rest of the chunk unread, since read_obj then rejects
// the whole text.
void parse_chunk(Chunk& chunk) {
  std::string_view text = chunk.text;
  std::size_t line_number = 0;
  std::string joined;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_number;
    // An error in a continued statement is reported at the line where the statement begins.
    std::size_t first_line = line_number;
    // A backslash at the end of a line continues the statement on the next line.
    auto continued = [](std::string_view l) {
      while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      return !l.empty() && l.back() == '\\';
    };
    if (continued(line)) {
      joined.clear();
      for (;;) {
        std::string_view part = line;
        while (!part.empty() && part.back() == '\r') part.remove_suffix(1);
        if (continued(line)) {
          part.remove_suffix(1);
          joined.append(part);
          // The blank stands in for the line end: "f 1 2\" followed by "3" becomes "f 1 2 3" and
          // not "f 1 23".
          joined.push_back(' ');
          // A backslash on the last line has nothing to continue, so what was joined so far is
          // parsed as it is.
          if (text.empty()) break;
          end = text.find('\n');
          line = text.substr(0, end);
          text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
          ++line_number;
        } else {
          joined.append(part);
          break;
        }
      }
      // The line now points into `joined`, which stays unchanged until the parser is done. Names
      // the parser keeps are copied into strings.
      line = joined;
    }
    if (auto error = LineParser(chunk, line).run()) {
      chunk.error = std::move(error);
      chunk.error_line = first_line;
      return;
    }
  }
}

// Splits the text at line ends that do not continue a statement.
std::vector<std::string_view> split_chunks(std::string_view text, std::size_t chunk_bytes) {
  std::vector<std::string_view> chunks;
  while (!text.empty()) {
    // The search for a line end starts at this offset, so a piece is at least the wanted size
    // unless the text runs out. With 10 bytes wanted and the next line end at offset 14, the piece
    // takes 15 bytes, line end included.
    std::size_t cut = std::min(std::max<std::size_t>(chunk_bytes, 1), text.size());
    while (cut < text.size()) {
      std::size_t nl = text.find('\n', cut);
      if (nl == std::string_view::npos) {
        cut = text.size();
        break;
      }
      std::size_t k = nl;
      while (k > 0 && text[k - 1] == '\r') --k;
      cut = nl + 1;
      // Cutting after a backslash would leave half a statement in each of two chunks, so the
      // search goes on to the next line end. Carriage returns are skipped first, as in
      // parse_chunk.
      if (k == 0 || text[k - 1] != '\\') break;
    }
    chunks.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  return chunks;
}

// Maps file-wide vertex numbers to one model's own vertex numbers, first use first.
class Compactor {
 public:
  // `owner_` tells which model last numbered an entry, and `local_` counts only for that model, so
  // a new model needs no clearing of the tables. UINT32_MAX stands for no model yet. Models must
  // be handled one after another: going back to an earlier one would give its entries new numbers.
  explicit Compactor(std::size_t total) : owner_(total, UINT32_MAX), local_(total, 0) {}
  // A model that uses entries 7, 3, 7 gets the numbers 0, 1, 0, with `added` true for the first
  // two. The caller must then append that entry's data at once, so that its place matches its
  // number.
  std::uint32_t map(std::int64_t global, std::uint32_t model, std::size_t& next_local,
                    bool& added) {
    added = false;
    if (global < 0 || static_cast<std::uint64_t>(global) >= owner_.size()) return obj_missing_index;
    auto g = static_cast<std::size_t>(global);
    if (owner_[g] != model) {
      owner_[g] = model;
      local_[g] = static_cast<std::uint32_t>(next_local++);
      added = true;
    }
    return local_[g];
  }

 private:
  std::vector<std::uint32_t> owner_;
  std::vector<std::uint32_t> local_;
};

struct Totals {
  std::size_t positions = 0, normals = 0, texcoords = 0;
};

class ModelBuilder {
 public:
  ModelBuilder(const std::vector<Chunk>& chunks, const Totals& totals)
      : chunks_(chunks), positions_(totals.positions), normals_(totals.normals),
        texcoords_(totals.texcoords) {
    for (const Chunk& c : chunks) any_colors_ = any_colors_ || c.has_colors;
    // File-wide vertex numbers run through the chunks in order; each chunk's first numbers.
    Base next{0, 0, 0};
    // Chunks with 4, 0 and 6 positions get the first numbers 0, 4 and 4.
    for (const Chunk& c : chunks) {
      bases_.push_back(next);
      next.positions += c.positions.size() / 3;
      next.normals += c.normals.size() / 3;
      next.texcoords += c.texcoords.size() / 2;
    }
  }

  // Walks the chunks in file order. The current name, the material and an open model carry over
  // from one chunk to the next, so a chunk border does not split a model. The results are moved
  // out at the end, so a builder serves for one call.
  std::vector<ObjModel> build(std::vector<std::string>& material_names) {
    for (std::size_t ci = 0; ci < chunks_.size(); ++ci) {
      const Chunk& chunk = chunks_[ci];
      std::size_t event = 0, corner = 0;
      // Runs one step past the last face, so that events after it still apply to the faces of the
      // next chunk.
      for (std::size_t face = 0; face <= chunk.arities.size(); ++face) {
        while (event < chunk.events.size() && chunk.events[event].face_index == face) {
          apply(chunk.events[event++]);
        }
        if (face == chunk.arities.size()) break;
        std::uint32_t arity = chunk.arities[face];
        add_face(ci, std::span(chunk.corners).subspan(corner, arity));
        corner += arity;
      }
    }
    finish();
    material_names = std::move(material_names_);
    return std::move(models_);
  }

 private:
  struct Base {
    std::size_t positions, normals, texcoords;
  };

  // The chunk holding file-wide entry `g` of the attribute whose first numbers `first` gives.
  template <class First>
  std::size_t chunk_of(std::size_t g, First first) const {
    // Binary search for the last chunk whose first number is not above `g`. An empty chunk shares
    // its number with the next one, so taking the last matters: with first numbers 0, 4, 4, entry
    // 4 lies in the third chunk and not in the empty second.
    std::size_t lo = 0, hi = bases_.size();
    while (hi - lo > 1) {
      std::size_t mid = (lo + hi) / 2;
      if (first(bases_[mid]) <= g) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  void append_position(std::size_t g) {
    std::size_t c = chunk_of(g, [](const Base& b) { return b.positions; });
    std::size_t local = g - bases_[c].positions;
    const Chunk& chunk = chunks_[c];
    current_.positions.insert(current_.positions.end(), chunk.positions.begin() + 3 * local,
                              chunk.positions.begin() + 3 * local + 3);
    // Once one chunk has colours, vertices from chunks without them get white, so that colours and
    // positions stay in step.
    if (!any_colors_) return;
    if (chunk.has_colors) {
      current_.vertex_colors.insert(current_.vertex_colors.end(), chunk.colors.begin() + 3 * local,
                                    chunk.colors.begin() + 3 * local + 3);
    } else {
      current_.vertex_colors.insert(current_.vertex_colors.end(), {1.0, 1.0, 1.0});
    }
  }

  void append_normal(std::size_t g) {
    std::size_t c = chunk_of(g, [](const Base& b) { return b.normals; });
    std::size_t local = g - bases_[c].normals;
    const std::vector<double>& from = chunks_[c].normals;
    current_.normals.insert(current_.normals.end(), from.begin() + 3 * local,
                            from.begin() + 3 * local + 3);
  }

  void append_texcoord(std::size_t g) {
    std::size_t c = chunk_of(g, [](const Base& b) { return b.texcoords; });
    std::size_t local = g - bases_[c].texcoords;
    const std::vector<double>& from = chunks_[c].texcoords;
    current_.texcoords.insert(current_.texcoords.end(), from.begin() + 2 * local,
                              from.begin() + 2 * local + 2);
  }

  static std::int64_t resolve(const RawIndex& index, std::size_t base) {
    // With a base of 100, a relative -1 gives 99. A result below zero is passed on, and
    // Compactor::map turns it into obj_missing_index.
    return index.relative ? static_cast<std::int64_t>(base) + index.value : index.value;
  }

  void apply(const Event& event) {
    if (event.kind == EventKind::use_material) {
      // Naming the current material again does not split the model.
      if (event.text == material_) return;
      // `finish` records `material_` for the model it closes, so it must run before the new value
      // is set.
      finish();
      material_ = event.text;
    } else {
      // Objects and groups have the same effect: the newer name replaces the older. Coming back to
      // an earlier name starts another model instead of reopening the first.
      std::string name = event.text.empty() ? "default" : event.text;
      if (name == name_) return;
      finish();
      name_ = std::move(name);
    }
  }

  void add_face(std::size_t chunk_index, std::span<const RawCorner> corners) {
    // A model opens with its first face, so a name or material without faces yields no model.
    if (!open_) {
      open_ = true;
      current_ = ObjModel{};
      current_.name = name_;
      normals_complete_ = texcoords_complete_ = true;
      next_position_ = next_normal_ = next_texcoord_ = 0;
    }
    const Base& base = bases_[chunk_index];
    // `models_` grows only in `finish`, so this number is the same for each face of the open model
    // and differs from that of earlier models.
    std::uint32_t id = static_cast<std::uint32_t>(models_.size());
    for (const RawCorner& c : corners) {
      bool added = false;
      std::uint32_t p = positions_.map(resolve(c.p, base.positions), id, next_position_, added);
      // A number out of range leaves `added` false, so the append methods see only entries that
      // exist.
      if (added) {
        append_position(static_cast<std::size_t>(resolve(c.p, base.positions)));
      }
      current_.indices.push_back(p);
      if (c.n.present()) {
        std::uint32_t n = normals_.map(resolve(c.n, base.normals), id, next_normal_, added);
        if (added) {
          append_normal(static_cast<std::size_t>(resolve(c.n, base.normals)));
        }
        current_.normal_indices.push_back(n);
      } else {
        // From here on the normal indices no longer line up with the corners, and `finish` drops
        // them. An index that is present but out of range does not count as a gap.
        normals_complete_ = false;
      }
      if (c.t.present()) {
        std::uint32_t t = texcoords_.map(resolve(c.t, base.texcoords), id, next_texcoord_, added);
        if (added) {
          append_texcoord(static_cast<std::size_t>(resolve(c.t, base.texcoords)));
        }
        current_.texcoord_indices.push_back(t);
      } else {
        texcoords_complete_ = false;
      }
    }
    current_.face_arities.push_back(static_cast<std::uint32_t>(corners.size()));
  }

  void finish() {
    // Doing nothing without an open model lets several events follow each other with no face
    // between them.
    if (!open_) return;
    open_ = false;
    // A model carries normal or texture-coordinate indices only when every corner has one.
    if (!normals_complete_) {
      current_.normal_indices.clear();
      current_.normals.clear();
    }
    if (!texcoords_complete_) {
      current_.texcoord_indices.clear();
      current_.texcoords.clear();
    }
    // Pushed together with the model, so that both lists share one numbering.
    material_names_.push_back(material_);
    models_.push_back(std::move(current_));
  }

  const std::vector<Chunk>& chunks_;
  std::vector<Base> bases_;
  bool any_colors_ = false;
  Compactor positions_, normals_, texcoords_;
  std::vector<ObjModel> models_;
  std::vector<std::string> material_names_;
  ObjModel current_;
  bool open_ = false, normals_complete_ = true, texcoords_complete_ = true;
  std::size_t next_position_ = 0, next_normal_ = 0, next_texcoord_ = 0;
  std::string name_ = "default";
  std::string material_;
};

// Each chunk but the last ends with a line end, so the sum over the earlier chunks is the number
// of lines before the current one.
std::size_t count_lines(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Reads up to three numbers and stops at the first token that is not one. A single number is used
// for all three channels, so 0.5 gives 0.5 0.5 0.5; none or two give no colour.
std::optional<Rgb> parse_rgb(LineParser& parser) {
  double values[3];
  int count = 0;
  for (; count < 3; ++count) {
    std::string_view t = parser.token();
    if (t.empty() || parser.parse_number(t, values[count])) break;
  }
  if (count == 1) return Rgb{values[0], values[0], values[0]};
  if (count == 3) return Rgb{values[0], values[1], values[2]};
  return std::nullopt;
}

}  // namespace

Result<std::vector<MtlMaterial>> read_mtl(std::string_view text) {
  std::vector<MtlMaterial> materials;
  // LineParser needs a chunk, but the methods used here do not touch it.
  Chunk scratch;
  std::size_t line_number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_number;
    LineParser parser(scratch, line);
    std::string_view keyword = parser.token();
    if (keyword.empty() || keyword.front() == '#') continue;
    if (keyword == "newmtl") {
      materials.emplace_back();
      materials.back().name = std::string(parser.remainder());
      continue;
    }
    if (materials.empty()) continue;  // statements before the first material belong to none
    MtlMaterial& m = materials.back();
    auto scalar = [&](std::optional<double>& out) {
      double value = 0;
      std::string_view t = parser.token();
      // An unreadable number keeps the earlier value, whereas an unreadable colour statement
      // empties its field.
      if (!t.empty() && !parser.parse_number(t, value)) out = value;
    };
    // Takes the whole rest of the line, so options written before a file name stay in the string.
    auto map = [&](std::optional<std::string>& out) { out = std::string(parser.remainder()); };
    if (keyword == "Ka") {
      m.ka = parse_rgb(parser);
    } else if (keyword == "Kd") {
      m.kd = parse_rgb(parser);
    } else if (keyword == "Ks") {
      m.ks = parse_rgb(parser);
    } else if (keyword == "Ke") {
      m.ke = parse_rgb(parser);
    } else if (keyword == "Ns") {
      scalar(m.ns);
    } else if (keyword == "d") {
      scalar(m.d);
    } else if (keyword == "Ni") {
      scalar(m.ni);
    } else if (keyword == "illum") {
      std::string_view t = parser.token();
      unsigned value = 0;
      auto [ptr, error] = std::from_chars(t.data(), t.data() + t.size(), value);
      // The range is checked before narrowing to eight bits, where 300 would turn into 44.
      if (error == std::errc() && ptr == t.data() + t.size() && !t.empty() && value <= 255) {
        m.illum = static_cast<std::uint8_t>(value);
      }
    } else if (keyword == "map_Ka") {
      map(m.map_ka);
    } else if (keyword == "map_Kd") {
      map(m.map_kd);
    } else if (keyword == "map_Ks") {
      map(m.map_ks);
    } else if (keyword == "map_Bump" || keyword == "map_bump" || keyword == "bump") {
      map(m.bump);
    } else if (keyword == "map_Ns" || keyword == "map_ns" || keyword == "map_NS") {
      map(m.map_ns);
    } else if (keyword == "map_d") {
      map(m.map_d);
    } else {
      m.extra.insert_or_assign(std::string(keyword), std::string(parser.remainder()));
    }
  }
  return materials;
}

Result<ObjDocument> read_obj(std::string_view text, const ObjReadOptions& options) {
  std::vector<std::string_view> pieces = split_chunks(text, options.chunk_bytes);
  // Sized before parsing starts, so each task fills its own element and none of them moves.
  std::vector<Chunk> chunks(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) chunks[i].text = pieces[i];

  std::atomic<std::uint64_t> parsed{0};
  auto parse_one = [&](std::size_t i) {
    parse_chunk(chunks[i]);
    std::uint64_t total = parsed.fetch_add(chunks[i].text.size()) + chunks[i].text.size();
    if (options.progress) options.progress(total);
  };
  // About 3 ns a byte of OBJ text on one core, for the choice of the pool.
  constexpr double text_byte_ns = 3;
  if (options.parallel && chunks.size() > 1 &&
      base::parallel_pays(double(text.size()) * text_byte_ns)) {
    // Progress from several threads must stay monotonic for the caller: report serially.
    std::mutex progress_mutex;
    base::for_each_on_pool(chunks.size(), [&](std::size_t i) {
      parse_chunk(chunks[i]);
      // Adding and reporting happen under one lock; otherwise a thread could add first and report
      // after one with a larger total.
      std::lock_guard lock(progress_mutex);
      std::uint64_t total = parsed.fetch_add(chunks[i].text.size()) + chunks[i].text.size();
      if (options.progress) options.progress(total);
    });
  } else {
    for (std::size_t i = 0; i < chunks.size(); ++i) parse_one(i);
  }

  std::size_t lines_before = 0;
  for (const Chunk& chunk : chunks) {
    if (chunk.error) {
      return make_error("line " + std::to_string(lines_before + chunk.error_line) + ": " +
                        *chunk.error);
    }
    lines_before += count_lines(chunk.text);
  }

  Totals totals;
  for (const Chunk& c : chunks) {
    totals.positions += c.positions.size() / 3;
    totals.normals += c.normals.size() / 3;
    totals.texcoords += c.texcoords.size() / 2;
  }
  // A model's own numbers stay below these totals, so none of them can equal obj_missing_index.
  if (totals.positions >= obj_missing_index || totals.normals >= obj_missing_index ||
      totals.texcoords >= obj_missing_index) {
    return make_error("OBJ file holds more vertices than 32-bit indices can address");
  }

  ObjDocument document;
  std::vector<std::string> material_names;
  document.models = ModelBuilder(chunks, totals).build(material_names);

  if (options.load_material_library) {
    for (const Chunk& c : chunks) {
      for (const std::string& library : c.libraries) {
        auto library_text = options.load_material_library(library);
        if (!library_text) {
          // A library that fails does not fail the read: the models are still returned, and a
          // later failure replaces this message.
          document.material_error = library_text.error();
          continue;
        }
        auto materials = read_mtl(*library_text);
        if (!materials) {
          document.material_error = materials.error();
          continue;
        }
        for (MtlMaterial& m : *materials) document.materials.push_back(std::move(m));
      }
    }
  }
  for (std::size_t i = 0; i < document.models.size(); ++i) {
    const std::string& wanted = material_names[i];
    if (wanted.empty()) continue;
    // The first material with the name wins, across libraries too. A name without a match leaves
    // `material_index` empty.
    for (std::size_t m = 0; m < document.materials.size(); ++m) {
      if (document.materials[m].name == wanted) {
        document.models[i].material_index = static_cast<std::uint32_t>(m);
        break;
      }
    }
  }
  return document;
}

Result<ObjDocument> read_obj_file(const std::filesystem::path& path, ObjReadOptions options,
                                  std::uint64_t max_bytes) {
  auto text = base::read_text_file(path, max_bytes);
  if (!text) return std::move(text).take_error();
  if (!options.load_material_library) {
    std::filesystem::path folder = path.parent_path();
    // The folder is captured by value because it goes out of scope before read_obj calls the
    // loader.
    options.load_material_library = [folder](std::string_view name) -> Result<std::string> {
      return base::read_text_file(folder.empty() ? std::filesystem::path(name) : folder / name,
                                  1ull << 30);
    };
  }
  // The chunks point into `text` while this call runs; the returned document holds its own copies.
  return read_obj(*text, options);
}

}  // namespace korvaine::obj
