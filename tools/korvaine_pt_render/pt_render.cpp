#include "tools/korvaine_pt_render/pt_render.h"

#include <OpenEXR/ImfRgbaFile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "formats/images/image_codecs.h"
#include "formats/obj/obj_reader.h"
#include "native/korvaine_pt/backend.h"
#include "native/korvaine_pt/denoise.h"
#include "native/korvaine_pt/integrator.h"
#include "native/korvaine_pt/surface.h"

namespace korvaine::pt_render {
namespace {

using base::make_error;
using base::Result;
using namespace korvaine::pt;

Vertex vertex(Vec3 p, Vec3 n, Vec3 color, float roughness = 0.5f) {
  Vertex v{};
  std::memcpy(v.position, &p, 12);
  std::memcpy(v.normal, &n, 12);
  v.color[0] = color.x;
  v.color[1] = color.y;
  v.color[2] = color.z;
  v.color[3] = 1;
  v.roughness = roughness;
  v.ior = 1.5f;
  v.specular[0] = v.specular[1] = v.specular[2] = 0.04f;
  return v;
}

void place(MeshData& m, Vec3 at, float scale = 1) {
  const float t[12] = {scale, 0, 0, at.x, 0, scale, 0, at.y, 0, 0, scale, at.z};
  m.transforms.insert(m.transforms.end(), t, t + 12);
}

MeshData sphere(float radius, int rings, Vec3 color, float roughness) {
  MeshData m;
  const int segments = 2 * rings;
  for (int r = 0; r <= rings; ++r) {
    const float theta = kPi * r / rings;
    for (int s = 0; s <= segments; ++s) {
      const float phi = 2 * kPi * s / segments;
      Vec3 n = {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
      m.vertices.push_back(vertex(n * radius, n, color, roughness));
    }
  }
  for (int r = 0; r < rings; ++r) {
    for (int s = 0; s < segments; ++s) {
      uint32_t a = r * (segments + 1) + s, b = a + segments + 1;
      m.indices.insert(m.indices.end(), {a, b, a + 1, a + 1, b, b + 1});
    }
  }
  return m;
}

// A rectangle spanned by u and v around centre, facing n.
MeshData rectangle(Vec3 centre, Vec3 u, Vec3 v, Vec3 color) {
  MeshData m;
  Vec3 n = normalize(cross(u, v));
  for (Vec3 corner : {centre - u - v, centre + u - v, centre + u + v, centre - u + v}) {
    m.vertices.push_back(vertex(corner, n, color));
  }
  m.indices = {0, 1, 2, 0, 2, 3};
  place(m, {});
  return m;
}

Frame camera(uint32_t w, uint32_t h, Vec3 eye, Vec3 target, float tan_half_fov) {
  Frame f{};
  Vec3 forward = normalize(target - eye);
  Vec3 right = normalize(cross(forward, {0, 0, 1}));
  Vec3 up = cross(right, forward);
  const float p[4] = {eye.x, eye.y, eye.z, 0}, r[4] = {right.x, right.y, right.z, tan_half_fov},
              u[4] = {up.x, up.y, up.z, float(w) / float(h)},
              fw[4] = {forward.x, forward.y, forward.z, length(target - eye)};
  std::memcpy(f.position, p, 16);
  std::memcpy(f.right, r, 16);
  std::memcpy(f.up, u, 16);
  std::memcpy(f.forward, fw, 16);
  f.offset[3] = 1e-4f;
  f.width = w;
  f.height = h;
  return f;
}

void key_light(Frame& f) {
  const float d[4] = {0.4f, -0.5f, 0.8f, 0}, c[4] = {3, 3, 3, 0.05f};
  std::memcpy(f.key_direction, d, 16);
  std::memcpy(f.key_color, c, 16);
}

void uniform_sky(Frame& f, float level) {
  for (int k = 0; k < 3; ++k) f.ambient_low[k] = f.ambient_high[k] = level;
  f.ambient_high[3] = 1;
  f.background[3] = 2;
}

Result<SceneData> synthetic(const std::string& name, uint32_t w, uint32_t h) {
  SceneData s;
  s.frame = camera(w, h, {0, -4, 0}, {0, 0, 0}, 0.4f);
  if (name == "furnace" || name == "lambert-sphere") {
    MeshData ball = sphere(1, 48, name == "furnace" ? splat(1) : splat(0.5f), 1);
    for (Vertex& v : ball.vertices) v.specular[0] = v.specular[1] = v.specular[2] = 0;
    place(ball, {});
    s.meshes.push_back(ball);
    uniform_sky(s.frame, 1);
  } else if (name == "emitter-floor") {
    s.meshes.push_back(rectangle({0, 0, 0}, {400, 0, 0}, {0, 400, 0}, splat(0.5f)));
    MeshData ceiling = rectangle({0, 0, 1}, {400, 0, 0}, {0, -400, 0}, {});
    for (Vertex& v : ceiling.vertices) v.emission[0] = v.emission[1] = v.emission[2] = 1;
    s.meshes.push_back(ceiling);
    s.frame = camera(w, h, {0, -0.3f, 0.5f}, {0, 0.3f, 0}, 0.5f);
  } else if (name == "cornell") {
    const Vec3 white = splat(0.73f), red = {0.65f, 0.05f, 0.05f}, green = {0.12f, 0.45f, 0.15f};
    s.meshes.push_back(rectangle({0, 0, -1}, {1, 0, 0}, {0, 1, 0}, white));
    s.meshes.push_back(rectangle({0, 0, 1}, {1, 0, 0}, {0, -1, 0}, white));
    s.meshes.push_back(rectangle({0, 1, 0}, {1, 0, 0}, {0, 0, -1}, white));
    s.meshes.push_back(rectangle({-1, 0, 0}, {0, 1, 0}, {0, 0, 1}, red));
    s.meshes.push_back(rectangle({1, 0, 0}, {0, 0, 1}, {0, 1, 0}, green));
    MeshData lamp = rectangle({0, 0, 0.99f}, {0.25f, 0, 0}, {0, -0.25f, 0}, {});
    for (Vertex& v : lamp.vertices) v.emission[0] = v.emission[1] = v.emission[2] = 15;
    s.meshes.push_back(lamp);
    MeshData ball = sphere(0.35f, 32, white, 0.3f);
    place(ball, {0.3f, 0.2f, -0.65f});
    s.meshes.push_back(ball);
    s.frame = camera(w, h, {0, -3.4f, 0}, {0, 0, 0}, 0.33f);
  } else if (name == "alpha-stack") {
    for (int i = 0; i < 8; ++i) {
      MeshData pane = rectangle({0, -1.5f + 0.3f * i, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0.5f, 0.2f});
      for (Vertex& v : pane.vertices) v.color[3] = 0.2f;
      s.meshes.push_back(pane);
    }
    uniform_sky(s.frame, 0.5f);
    key_light(s.frame);
  } else if (name == "materials") {
    struct Look {
      float metallic, roughness, transmission, sheen, coat;
    };
    const Look looks[] = {{0, 0.5f, 0, 0, 0}, {1, 0.3f, 0, 0, 0}, {0, 0.05f, 1, 0, 0}, {0, 0.8f, 0, 1, 0},
                          {0, 0.5f, 0, 0, 1}};
    for (int i = 0; i < 5; ++i) {
      MeshData ball = sphere(0.4f, 32, {0.8f, 0.5f, 0.3f}, looks[i].roughness);
      for (Vertex& v : ball.vertices) {
        v.metallic = looks[i].metallic;
        v.transmission = looks[i].transmission;
        v.thickness = looks[i].transmission > 0 ? 1.0f : 0.0f;
        v.sheen[0] = v.sheen[1] = v.sheen[2] = looks[i].sheen;
        v.sheen[3] = 0.5f;
        v.clearcoat = looks[i].coat;
        v.coat_roughness = 0.1f;
      }
      place(ball, {-2.0f + i, 0, 0});
      s.meshes.push_back(ball);
    }
    s.meshes.push_back(rectangle({0, 0, -0.4f}, {20, 0, 0}, {0, 20, 0}, splat(0.5f)));
    s.frame = camera(w, h, {0, -5, 1}, {0, 0, 0}, 0.45f);
    uniform_sky(s.frame, 0.7f);
    key_light(s.frame);
  } else if (name.rfind("mesh-", 0) == 0) {
    long triangles = std::strtol(name.c_str() + 5, nullptr, 10);
    if (triangles < 8 || triangles > 100000000) return make_error("synthetic:mesh-N needs N from 8 to 100000000");
    MeshData ball = sphere(1, std::max(2, int(std::sqrt(triangles / 4.0))), splat(0.7f), 0.4f);
    place(ball, {});
    s.meshes.push_back(ball);
    uniform_sky(s.frame, 1);
    key_light(s.frame);
  } else {
    return make_error("Unknown synthetic scene \"" + name +
                      "\" (furnace, lambert-sphere, emitter-floor, cornell, alpha-stack, materials, mesh-N)");
  }
  return s;
}

// Flat-shaded geometry of an OBJ or STL file, fitted into the view.
Result<SceneData> from_file(const std::string& path, uint32_t w, uint32_t h) {
  std::vector<Vec3> positions;
  const bool stl = path.size() > 4 && (path.substr(path.size() - 4) == ".stl" || path.substr(path.size() - 4) == ".STL");
  if (stl) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return make_error("Cannot read " + path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint32_t count = 0;
    if (bytes.size() >= 84) std::memcpy(&count, bytes.data() + 80, 4);
    if (bytes.size() >= 84 && uint64_t(count) * 50 + 84 == bytes.size()) {
      for (uint32_t t = 0; t < count; ++t) {
        for (int c = 0; c < 3; ++c) {
          float p[3];
          std::memcpy(p, bytes.data() + 84 + size_t(t) * 50 + 12 + c * 12, 12);
          positions.push_back({p[0], p[1], p[2]});
        }
      }
    } else {
      std::istringstream text(bytes);
      std::string word;
      while (text >> word) {
        if (word != "vertex") continue;
        Vec3 p;
        if (!(text >> p.x >> p.y >> p.z)) return make_error("STL " + path + ": a vertex without three numbers");
        positions.push_back(p);
      }
      if (positions.size() % 3 != 0) return make_error("STL " + path + ": facets without three vertices");
    }
  } else {
    auto document = obj::read_obj_file(path);
    if (!document) return std::move(document).take_error();
    for (const obj::ObjModel& model : document->models) {
      size_t corner = 0;
      for (uint32_t arity : model.face_arities) {
        for (uint32_t k = 1; k + 1 < arity; ++k) {
          for (uint32_t c : {0u, k, k + 1}) {
            uint32_t index = model.indices[corner + c];
            if (index == obj::obj_missing_index || size_t(index) * 3 + 2 >= model.positions.size()) continue;
            positions.push_back({float(model.positions[index * 3]), float(model.positions[index * 3 + 1]),
                                 float(model.positions[index * 3 + 2])});
          }
        }
        corner += arity;
      }
    }
    positions.resize(positions.size() / 3 * 3);
  }
  if (positions.empty()) return make_error(path + " holds no triangles");
  Vec3 lo = positions[0], hi = positions[0];
  for (Vec3 p : positions) {
    lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
    hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
  }
  MeshData mesh;
  for (size_t t = 0; t < positions.size(); t += 3) {
    Vec3 n = safe_normal(cross(positions[t + 1] - positions[t], positions[t + 2] - positions[t]));
    for (int c = 0; c < 3; ++c) {
      mesh.vertices.push_back(vertex(positions[t + c], n, splat(0.7f)));
      mesh.indices.push_back(uint32_t(mesh.indices.size()));
    }
  }
  place(mesh, {});
  SceneData s;
  s.meshes.push_back(std::move(mesh));
  Vec3 centre = (lo + hi) * 0.5f;
  float radius = std::max(length(hi - lo) * 0.5f, 1e-3f);
  s.frame = camera(w, h, centre + Vec3{0.6f, -2.2f, 1.0f} * radius, centre, 0.45f);
  s.frame.forward[3] = 2.5f * radius;
  s.frame.offset[3] = 1e-4f * radius;
  uniform_sky(s.frame, 0.4f);
  key_light(s.frame);
  return s;
}

Result<void> write_exr(const std::string& path, const std::vector<uint16_t>& halves, uint32_t w, uint32_t h) {
  try {
    std::vector<Imf::Rgba> pixels(size_t(w) * h);
    for (size_t i = 0; i < pixels.size(); ++i) {
      pixels[i].r.setBits(halves[i * 4]);
      pixels[i].g.setBits(halves[i * 4 + 1]);
      pixels[i].b.setBits(halves[i * 4 + 2]);
      pixels[i].a.setBits(halves[i * 4 + 3]);
    }
    Imf::RgbaOutputFile file(path.c_str(), int(w), int(h), Imf::WRITE_RGBA);
    file.setFrameBuffer(pixels.data(), 1, w);
    file.writePixels(int(h));
  } catch (const std::exception& e) {
    return make_error(std::string("Cannot write ") + path + ": " + e.what());
  }
  return {};
}

uint8_t srgb_byte(float linear) {
  float c = std::clamp(linear, 0.0f, 1.0f);
  c = c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
  return uint8_t(std::lround(c * 255.0f));
}

Result<void> write_png(const std::string& path, const std::vector<uint16_t>& halves, uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgba(size_t(w) * h * 4);
  for (size_t i = 0; i < rgba.size(); ++i) {
    float v = from_half(halves[i]);
    rgba[i] = i % 4 == 3 ? uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)) : srgb_byte(v);
  }
  return korvaine::images::write_png_rgba8(rgba, w, h, path);
}

void print_stage(uint32_t stage, void* user) { *static_cast<std::ostream*>(user) << "stage " << stage << "\n"; }

const char* kUsage =
    "usage: korvaine-pt-render SCENE [--size WxH] [--frames N] [--bounces B] [--denoise off|spatial|temporal]\n"
    "                          [--out F.exr|F.png] [--stats]\n"
    "       korvaine-pt-render --probe\n"
    "SCENE: synthetic:NAME (furnace, lambert-sphere, emitter-floor, cornell, alpha-stack, materials, mesh-N)\n"
    "       or an OBJ or STL file\n";

}  // namespace

Result<SceneData> load_scene(const std::string& scene, uint32_t w, uint32_t h) {
  return scene.rfind("synthetic:", 0) == 0 ? synthetic(scene.substr(10), w, h) : from_file(scene, w, h);
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() == 1 && args[0] == "--probe") {
    auto backend = create_backend(KORV_PT_ABI_VERSION, &print_stage, &out);
    if (!backend) {
      err << backend.error() << "\n";
      return 1;
    }
    out << "created\n";
    return 0;
  }
  if (args.empty() || args[0].rfind("--", 0) == 0) {
    err << kUsage;
    return 2;
  }
  uint32_t w = 640, h = 480, frames = 16, bounces = 0;
  std::string output, denoise = "spatial";
  bool stats = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    const std::string* v = nullptr;
    if (a == "--stats") {
      stats = true;
    } else if (a == "--size" && (v = value()) && std::sscanf(v->c_str(), "%ux%u", &w, &h) == 2 && w > 0 && h > 0) {
    } else if (a == "--frames" && (v = value()) && std::sscanf(v->c_str(), "%u", &frames) == 1 && frames > 0) {
    } else if (a == "--bounces" && (v = value()) && std::sscanf(v->c_str(), "%u", &bounces) == 1) {
    } else if (a == "--denoise" && (v = value()) && (*v == "off" || *v == "spatial" || *v == "temporal")) {
      denoise = *v;
    } else if (a == "--out" && (v = value())) {
      output = *v;
    } else {
      err << "Bad argument \"" << a << "\"\n" << kUsage;
      return 2;
    }
  }
  if (uint64_t(w) * h > kMaxFramePixels) {
    err << "The frame exceeds the limit of " << kMaxFramePixels << " pixels\n";
    return 2;
  }
  auto scene = load_scene(args[0], w, h);
  if (!scene) {
    err << scene.error() << "\n";
    return 1;
  }
  setenv("KORVAINE_METAL_DENOISE", denoise.c_str(), 1);
  auto backend = create_backend(KORV_PT_ABI_VERSION, nullptr, nullptr);
  if (!backend) {
    err << backend.error() << "\n";
    return 1;
  }
  std::vector<Mesh> meshes;
  for (const MeshData& m : scene->meshes) {
    meshes.push_back({m.vertices.data(), uint32_t(m.vertices.size()), m.indices.data(), uint32_t(m.indices.size()),
                      m.transforms.data(), uint32_t(m.transforms.size() / 12)});
  }
  static const uint8_t white[4] = {255, 255, 255, 255};
  Texture maps[KORV_PT_MAP_COUNT];
  for (Texture& t : maps) t = Texture{white, 1, 1, 1, nullptr, 0};
  Backend& b = **backend;
  if (auto uploaded = b.arena->execute([&] { return b.scenes->upload(meshes.data(), meshes.size(), maps); });
      !uploaded) {
    err << uploaded.error() << "\n";
    return 1;
  }
  scene->frame.max_bounces = bounces;
  std::vector<uint16_t> pixels(size_t(w) * h * 4);
  for (uint32_t i = 0; i < frames; ++i) {
    reset_ray_counts();
    auto start = std::chrono::steady_clock::now();
    if (auto rendered = render_cpu(b, scene->frame, pixels.data(), pixels.size()); !rendered) {
      err << rendered.error() << "\n";
      return 1;
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (stats) {
      RayCounts c = ray_counts();
      out << "{\"frame\": " << i << ", \"ms\": " << ms << ", \"camera_rays\": " << c.camera
          << ", \"bounce_rays\": " << c.bounce << ", \"shadow_rays\": " << c.shadow
          << ", \"rays_per_sample\": " << double(c.camera + c.bounce + c.shadow) / (double(w) * h) << "}\n";
    }
  }
  if (!output.empty()) {
    const bool exr = output.size() > 4 && output.substr(output.size() - 4) == ".exr";
    const bool png = output.size() > 4 && output.substr(output.size() - 4) == ".png";
    if (!exr && !png) {
      err << "The output must end in .exr or .png\n";
      return 2;
    }
    auto written = exr ? write_exr(output, pixels, w, h) : write_png(output, pixels, w, h);
    if (!written) {
      err << written.error() << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace korvaine::pt_render
