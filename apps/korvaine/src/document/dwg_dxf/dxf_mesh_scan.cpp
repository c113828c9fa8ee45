#include "apps/korvaine/src/document/dwg_dxf/dxf_mesh_scan.h"

#include <optional>
#include <string>

#include "formats/dxf/group_reader.h"
#include "libs/base/text.h"

namespace korvaine::document {
namespace {

using dxf::GroupPair;
using dxf::GroupReader;

constexpr std::string_view cut_text = "DXF ends between a group code and its value";

// One pair at a time; a value cut off by the end of the data is the scan's own error.
class PairScanner {
 public:
  explicit PairScanner(std::string_view bytes) : reader_(bytes) {}

  // False at the end of the data, at the EOF record, or on an error (then `failed`).
  bool next(GroupPair& pair) {
    if (!reader_.next(pair)) {
      if (!reader_.error().empty()) {
        const bool cut = reader_.error().find("the data ends") != std::string::npos;
        error_ = cut ? std::string(cut_text) : reader_.error();
      }
      return false;
    }
    if (pair.code == 0 && GroupReader::trim(pair.text) == "EOF") return false;
    return true;
  }
  bool failed() const { return !error_.empty(); }
  base::Error error() const { return base::make_error(error_); }
  bool binary() const { return reader_.binary(); }

  std::string_view text(const GroupPair& pair) const { return GroupReader::trim(pair.text); }

  base::Result<double> coordinate(const GroupPair& pair, std::string_view label) const {
    return binary() ? parse_mesh_coordinate(pair.real, label) : parse_mesh_coordinate(text(pair), label);
  }
  base::Result<std::uint64_t> count(const GroupPair& pair, std::uint64_t limit, std::string_view label) const {
    return binary() ? parse_mesh_count(pair.integer, limit, label) : parse_mesh_count(text(pair), limit, label);
  }
  std::optional<std::int32_t> signed_32(const GroupPair& pair) const {
    if (!binary()) return parse_signed_32(text(pair));
    if (pair.integer < INT32_MIN || pair.integer > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(pair.integer);
  }
  // The value as written, for error texts.
  std::string written(const GroupPair& pair) const {
    return binary() ? std::to_string(pair.integer) : base::utf8_lossy(text(pair));
  }

 private:
  GroupReader reader_;
  std::string error_;
};

struct PolyfaceScan {
  std::vector<LargePolyface> kept;
  LargePolyface polyface;
  bool polyface_open = false;
  PolyfaceVertex vertex;
  bool vertex_open = false;

  base::Result<void> close_vertex() {
    if (!vertex_open) return {};
    vertex_open = false;
    return polyface_open ? record_polyface_vertex(polyface, vertex) : base::Result<void>{};
  }
  void close_polyface() {
    if (polyface_open) keep_large_polyface(kept, std::move(polyface));
    polyface = LargePolyface{};
    polyface_open = false;
  }
  void open_polyface() {
    close_polyface();
    polyface_open = true;
  }
  void open_vertex() {
    vertex = PolyfaceVertex{};
    vertex_open = true;
  }
};

}  // namespace

base::Result<std::vector<LargePolyface>> scan_large_polyfaces(std::string_view bytes) {
  PairScanner scanner(bytes);
  PolyfaceScan scan;
  std::string section;
  bool section_name_next = false;
  std::size_t polyline_position = 0;
  GroupPair pair;
  while (scanner.next(pair)) {
    if (pair.code == 0) {
      section_name_next = false;
      if (auto closed = scan.close_vertex(); !closed) return std::move(closed).take_error();
      const std::string_view written = scanner.text(pair);
      const std::string value = base::ascii_uppercase(written);
      if (value == "SECTION") {
        scan.close_polyface();
        section_name_next = true;
      } else if (value == "ENDSEC") {
        scan.close_polyface();
        section.clear();
      } else if (value == "POLYLINE" && section == "ENTITIES") {
        scan.open_polyface();
        // The drawing reader lists exactly the records written "POLYLINE" as POLYLINE entities.
        if (written == "POLYLINE") scan.polyface.polyline_position = polyline_position++;
      } else if (value == "VERTEX" && scan.polyface_open) {
        scan.open_vertex();
      } else {
        scan.close_polyface();
      }
      continue;
    }
    if (pair.code == 2 && section_name_next) {
      section = base::ascii_uppercase(scanner.text(pair));
      section_name_next = false;
    } else if (pair.code == 8 && scan.polyface_open && !scan.vertex_open) {
      scan.polyface.layer = base::utf8_lossy(scanner.text(pair));
    } else if ((pair.code == 10 || pair.code == 20 || pair.code == 30) && scan.vertex_open) {
      static constexpr std::string_view labels[] = {"polyface vertex X", "polyface vertex Y", "polyface vertex Z"};
      const int axis = pair.code / 10 - 1;
      auto value = scanner.coordinate(pair, labels[axis]);
      if (!value) return std::move(value).take_error();
      scan.vertex.location[axis] = *value;
    } else if (pair.code >= 71 && pair.code <= 74 && scan.vertex_open) {
      auto number = scanner.signed_32(pair);
      if (!number) return base::make_error("DXF polyface has invalid vertex index " + scanner.written(pair));
      scan.vertex.face[pair.code - 71] = *number;
    }
  }
  if (scanner.failed()) return scanner.error();
  if (auto closed = scan.close_vertex(); !closed) return std::move(closed).take_error();
  scan.close_polyface();
  return std::move(scan.kept);
}

base::Result<std::uint64_t> scan_mesh_entities(std::string_view bytes, const DxfConversionContext& context,
                                               DxfSceneContent& scene) {
  PairScanner scanner(bytes);
  std::optional<MeshRecord> mesh;
  // The x and y of the vertex being read, once given.
  Vec3d point{0, 0, 0};
  bool has_x = false, has_y = false;
  std::uint64_t converted = 0;
  auto finish = [&]() -> base::Result<void> {
    if (!mesh) return {};
    auto done = convert_dxf_mesh(*mesh, context, scene);
    mesh.reset();
    if (!done) return done;
    ++converted;
    return {};
  };
  GroupPair pair;
  while (scanner.next(pair)) {
    if (pair.code == 0) {
      if (auto done = finish(); !done) return std::move(done).take_error();
      if (scene.over_limit()) return converted;
      if (base::ascii_iequals(scanner.text(pair), "MESH")) {
        mesh.emplace();
        has_x = has_y = false;
      }
      continue;
    }
    if (!mesh) continue;
    MeshRecord& m = *mesh;
    if (pair.code == 8) {
      m.layer = base::utf8_lossy(scanner.text(pair));
      continue;
    }
    if (pair.code == 100 && scanner.text(pair) == "AcDbSubDMesh") {
      m.subclass_seen = true;
      continue;
    }
    if (!m.subclass_seen) continue;
    const bool vertex_wanted = m.vertex_count && m.vertices.size() < *m.vertex_count;
    switch (pair.code) {
      case 92: {
        auto count = scanner.count(pair, dxf_mesh_vertex_limit, "vertices");
        if (!count) return std::move(count).take_error();
        m.vertex_count = *count;
        break;
      }
      case 10:
      case 20:
        if (vertex_wanted) {
          auto value = scanner.coordinate(pair, pair.code == 10 ? "mesh vertex X" : "mesh vertex Y");
          if (!value) return std::move(value).take_error();
          point[pair.code == 10 ? 0 : 1] = *value;
          (pair.code == 10 ? has_x : has_y) = true;
        }
        break;
      case 30:
        if (vertex_wanted) {
          if (!has_x || !has_y) return base::make_error("DXF MESH vertex has incomplete coordinates");
          auto z = scanner.coordinate(pair, "mesh vertex Z");
          if (!z) return std::move(z).take_error();
          m.vertices.push_back({point[0], point[1], *z});
          has_x = has_y = false;
        }
        break;
      case 93: {
        auto count = scanner.count(pair, dxf_mesh_face_value_limit, "face values");
        if (!count) return std::move(count).take_error();
        m.face_value_count = *count;
        break;
      }
      case 90:
        if (m.face_value_count && m.face_values.size() < *m.face_value_count) {
          auto value = scanner.signed_32(pair);
          if (!value) return base::make_error("DXF MESH has invalid face value " + scanner.written(pair));
          m.face_values.push_back(*value);
        }
        break;
      default:
        break;
    }
  }
  if (scanner.failed()) return scanner.error();
  if (auto done = finish(); !done) return std::move(done).take_error();
  return converted;
}

}  // namespace korvaine::document
