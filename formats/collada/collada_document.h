// The typed COLLADA document: plain data read from a COLLADA file by read_collada
// (collada_reader.h), holding what the importer reads of the asset, geometries, controllers,
// effects, materials, images, nodes, visual scenes, animations and the scene element.
//
// Nothing here points into the XML: the parser is gone once the document exists. References
// (urls, symbols, sids) stay as written, for the importer to resolve with its own texts.
// Numbers are parsed (float_array items as f32; `p`, `vcount` as unsigned 32-bit; `v` as signed
// 64-bit, since a joint index of -1 names the bind shape). Element order is document order
// throughout. A plain value: move it between threads, share it read-only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvaine::collada {

enum class UpAxis : std::uint8_t { X = 0, Y = 1, Z = 2 };

struct Asset {
  std::optional<float> unit_meter;  // meters per unit
  std::optional<UpAxis> up_axis;
};

// The data arrays of a source, with their kind as written.
enum class ArrayKind : std::uint8_t { None, Float, Name, Idref, Int, Bool };

struct Param {
  std::string name;  // empty when the param has none
  std::string type;
};

struct Accessor {
  std::uint64_t count = 0;
  std::uint64_t offset = 0;
  std::uint64_t stride = 1;
  std::vector<Param> params;
};

struct Source {
  std::string id;
  ArrayKind kind = ArrayKind::None;
  std::vector<float> floats;       // float_array
  std::vector<std::string> names;  // Name_array and IDREF_array
  std::optional<Accessor> accessor;  // of technique_common
};

struct Input {
  std::string semantic;
  std::string source;  // url as written ("#id")
  std::uint64_t offset = 0;
  std::optional<std::uint32_t> set;
};

enum class PrimitiveKind : std::uint8_t { Lines, Linestrips, Polygons, Polylist, Triangles, Trifans, Tristrips };

struct Primitive {
  PrimitiveKind kind = PrimitiveKind::Triangles;
  std::optional<std::string> material;  // the symbol
  std::uint64_t count = 0;
  std::vector<Input> inputs;
  // One list per `p` element in order (lines, polylist and triangles hold at most one); for
  // polygons the `p` of each `ph` follows in document order too.
  std::vector<std::vector<std::uint32_t>> p;
  std::vector<std::uint32_t> vcount;  // polylist
  std::uint64_t holes = 0;            // `h` elements inside `ph` (polygons)
};

struct Vertices {
  std::string id;
  std::vector<Input> inputs;
};

struct Mesh {
  std::vector<Source> sources;
  std::optional<Vertices> vertices;
  std::vector<Primitive> primitives;
};

struct Geometry {
  std::string id;
  std::string name;
  std::optional<Mesh> mesh;  // none for convex_mesh, spline and the rest
};

struct VertexWeights {
  std::vector<Input> inputs;
  std::vector<std::uint32_t> vcount;
  std::vector<std::int64_t> v;
};

struct Skin {
  std::string source;  // url of the geometry
  std::optional<std::array<float, 16>> bind_shape_matrix;  // row-major as written
  std::vector<Source> sources;
  std::vector<Input> joints;
  VertexWeights vertex_weights;
};

struct Controller {
  std::string id;
  std::string name;
  std::optional<Skin> skin;  // none for morph
  bool morph = false;
  std::string morph_source;  // url of the morph's base geometry
};

// A colour or texture child of a shading element.
struct ColorOrTexture {
  enum class Kind : std::uint8_t { Color, Param, Texture, Empty } kind = Kind::Empty;
  std::array<float, 4> color{};  // valid only when `color_valid`
  bool color_valid = false;      // four finite numbers were given
  std::string param;             // the referenced newparam sid
  std::string texture;           // the sampler newparam sid
  std::string texcoord;
};

// A float child of a shading element.
struct FloatOrParam {
  std::optional<float> value;
  std::optional<std::string> param;
};

enum class ShadingKind : std::uint8_t { Constant, Lambert, Phong, Blinn };

struct Shading {
  ShadingKind kind = ShadingKind::Phong;
  std::optional<ColorOrTexture> emission;
  std::optional<ColorOrTexture> diffuse;
  std::optional<ColorOrTexture> specular;
  std::optional<FloatOrParam> shininess;
  std::optional<ColorOrTexture> transparent;
  std::optional<FloatOrParam> transparency;
  std::optional<FloatOrParam> index_of_refraction;
};

struct NewParam {
  enum class Kind : std::uint8_t { Float, Float4, Sampler2d, Surface, Other } kind = Kind::Other;
  std::string sid;
  float value = 0.0f;
  std::array<float, 4> value4{};
  std::string sampler_source;                  // sampler2D: the surface sid
  std::optional<std::string> surface_init_from;  // surface: the image id
  std::uint64_t surface_mip = 0;
};

struct Image {
  std::string id;
  std::string name;
  std::optional<std::string> file;  // init_from text (1.4.1) or its `ref` (1.5)
};

struct CommonProfile {
  std::vector<NewParam> newparams;
  std::vector<Image> images;  // of the profile and its technique
  std::optional<Shading> shading;
};

struct Effect {
  std::string id;
  std::string name;
  std::optional<CommonProfile> common;
};

struct Material {
  std::string id;
  std::string name;
  std::optional<std::string> instance_effect;  // url
};

enum class TransformKind : std::uint8_t { Matrix, Rotate, Scale, Translate, Lookat, Skew };

struct Transform {
  TransformKind kind = TransformKind::Matrix;
  std::vector<float> values;  // 16 (matrix, row-major), 4 (rotate), 3, 9 (lookat), 7 (skew)
};

struct BindVertexInput {
  std::string semantic;
  std::string input_semantic;
  std::optional<std::uint32_t> input_set;
};

struct InstanceMaterial {
  std::string symbol;
  std::string target;  // url
  std::vector<BindVertexInput> bindings;
};

struct BindMaterial {
  std::vector<InstanceMaterial> instance_materials;  // of technique_common
};

struct Instance {
  std::string url;
  std::optional<BindMaterial> bind_material;
};

struct Node {
  std::optional<std::string> id;
  std::optional<std::string> sid;
  std::optional<std::string> name;
  std::vector<Transform> transforms;
  std::vector<Instance> instance_geometries;
  std::vector<Instance> instance_controllers;
  std::vector<Node> children;
  std::vector<std::string> instance_nodes;  // urls
};

struct VisualScene {
  std::string id;
  std::vector<Node> nodes;
};

struct Sampler {
  std::string id;
  std::vector<Input> inputs;  // semantic and source; offsets unused
};

struct Channel {
  std::string source;  // url of the sampler
  std::string target;
};

struct Animation {
  std::string id;
  std::vector<Source> sources;
  std::vector<Sampler> samplers;
  std::vector<Channel> channels;
};

struct Document {
  Asset asset;
  std::vector<Geometry> geometries;      // of every library_geometries
  std::vector<Controller> controllers;   // of every library_controllers
  std::vector<Effect> effects;
  std::vector<Material> materials;
  std::vector<Image> images;             // of library_images
  std::vector<Node> library_nodes;       // the top nodes of every library_nodes (nested ones are their children)
  std::vector<VisualScene> visual_scenes;
  std::vector<Animation> animations;     // animations directly inside library_animations
  bool has_scene = false;
  std::optional<std::string> instance_visual_scene;  // url of the scene's instance
};

}  // namespace korvaine::collada
