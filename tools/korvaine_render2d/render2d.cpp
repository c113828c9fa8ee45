#include "tools/korvaine_render2d/render2d.h"

#include <png.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "apps/korvaine/src/app/loader/model_importers.h"
#include "apps/korvaine/src/app/vector/geometry_build.h"
#include "apps/korvaine/src/document/dispatch/model_dispatch.h"

namespace korvaine::render2d {

namespace {

constexpr const char* usage =
    "usage: korvaine-render2d FILE OUT.png [--size WxH] [--zoom Z] [--pan X,Y] --cpu";
constexpr std::uint32_t max_side = 16384;

bool parse_double(std::string_view text, double& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

bool parse_side(std::string_view text, std::uint32_t& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && out >= 1 && out <= max_side;
}

// Sample positions of the 4-sample grid inside a pixel.
constexpr float sample_offsets[4][2] = {{0.375f, 0.125f}, {0.875f, 0.375f}, {0.125f, 0.625f},
                                        {0.625f, 0.875f}};

}  // namespace

base::Result<Options> parse_arguments(const std::vector<std::string>& arguments) {
  Options options;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    auto value = [&]() -> const std::string* {
      return i + 1 < arguments.size() ? &arguments[++i] : nullptr;
    };
    if (a == "--cpu") {
      options.cpu = true;
    } else if (a == "--size") {
      const std::string* v = value();
      const std::size_t x = v ? v->find('x') : std::string::npos;
      if (x == std::string::npos || !parse_side(std::string_view(*v).substr(0, x), options.width) ||
          !parse_side(std::string_view(*v).substr(x + 1), options.height)) {
        return base::make_error("--size takes WxH with sides from 1 to 16384, for example 1100x760");
      }
    } else if (a == "--zoom") {
      const std::string* v = value();
      if (!v || !parse_double(*v, options.zoom) || !(options.zoom > 0)) {
        return base::make_error("--zoom takes a positive number");
      }
    } else if (a == "--pan") {
      const std::string* v = value();
      const std::size_t comma = v ? v->find(',') : std::string::npos;
      if (comma == std::string::npos ||
          !parse_double(std::string_view(*v).substr(0, comma), options.pan_x) ||
          !parse_double(std::string_view(*v).substr(comma + 1), options.pan_y)) {
        return base::make_error("--pan takes X,Y in screen pixels, for example 10,-5");
      }
    } else if (a.starts_with("--")) {
      return base::make_error("Unknown option \"" + a + "\"\n" + usage);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) return base::make_error(usage);
  if (!options.cpu) {
    return base::make_error("Only CPU rendering is available in this build: pass --cpu");
  }
  options.file = positional[0];
  options.output = positional[1];
  return options;
}

Image rasterise_vector_mesh(const app::vector::VectorMesh& mesh, std::uint32_t width,
                            std::uint32_t height, std::uint32_t background) {
  const float bg[4] = {static_cast<float>(background & 0xff) / 255.0f,
                       static_cast<float>((background >> 8) & 0xff) / 255.0f,
                       static_cast<float>((background >> 16) & 0xff) / 255.0f, 1.0f};
  std::vector<float> samples(static_cast<std::size_t>(width) * height * 4 * 4);
  for (std::size_t i = 0; i < samples.size(); i += 4) std::copy(bg, bg + 4, &samples[i]);
  const auto& v = mesh.vertices;
  for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
    const std::uint32_t ia = mesh.indices[t], ib = mesh.indices[t + 1], ic = mesh.indices[t + 2];
    if (ia >= v.size() || ib >= v.size() || ic >= v.size()) continue;
    const app::vector::VectorVertex* p[3] = {&v[ia], &v[ib], &v[ic]};
    const double x0 = p[0]->position[0], y0 = p[0]->position[1];
    const double x1 = p[1]->position[0], y1 = p[1]->position[1];
    const double x2 = p[2]->position[0], y2 = p[2]->position[1];
    const double area = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0);
    if (!(std::fabs(area) > 0)) continue;
    const double min_x = std::min({x0, x1, x2}), max_x = std::max({x0, x1, x2});
    const double min_y = std::min({y0, y1, y2}), max_y = std::max({y0, y1, y2});
    const long px0 = std::max(0L, static_cast<long>(std::floor(std::max(min_x, -1.0))));
    const long py0 = std::max(0L, static_cast<long>(std::floor(std::max(min_y, -1.0))));
    const long px1 = std::min<long>(width - 1, static_cast<long>(std::floor(std::min(max_x, 1e9))));
    const long py1 = std::min<long>(height - 1, static_cast<long>(std::floor(std::min(max_y, 1e9))));
    const double sign = area > 0 ? 1 : -1;
    // Edge functions with a top-left rule, so shared edges are covered once.
    auto edge = [&](double ax, double ay, double bx, double by, double x, double y) {
      const double w = sign * ((bx - ax) * (y - ay) - (by - ay) * (x - ax));
      if (w != 0) return w > 0 ? w : -1.0;
      const double dx = sign * (bx - ax), dy = sign * (by - ay);
      return (dy < 0 || (dy == 0 && dx > 0)) ? 0.0 : -1.0;
    };
    float colour[3][4];
    for (int k = 0; k < 3; ++k) {
      for (int c = 0; c < 4; ++c) colour[k][c] = p[k]->color[c] / 255.0f;
    }
    for (long py = py0; py <= py1; ++py) {
      for (long px = px0; px <= px1; ++px) {
        for (int s = 0; s < 4; ++s) {
          const double x = px + sample_offsets[s][0], y = py + sample_offsets[s][1];
          const double w0 = edge(x1, y1, x2, y2, x, y);
          const double w1 = edge(x2, y2, x0, y0, x, y);
          const double w2 = edge(x0, y0, x1, y1, x, y);
          if (w0 < 0 || w1 < 0 || w2 < 0) continue;
          const double total = std::fabs(area);
          const float b0 = static_cast<float>(w0 / total), b1 = static_cast<float>(w1 / total),
                      b2 = static_cast<float>(w2 / total);
          float* dst = &samples[((static_cast<std::size_t>(py) * width + px) * 4 + s) * 4];
          float src[4];
          for (int c = 0; c < 4; ++c) src[c] = b0 * colour[0][c] + b1 * colour[1][c] + b2 * colour[2][c];
          for (int c = 0; c < 4; ++c) dst[c] = src[c] + dst[c] * (1 - src[3]);
        }
      }
    }
  }
  Image image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
    for (int c = 0; c < 4; ++c) {
      float sum = 0;
      for (int s = 0; s < 4; ++s) sum += samples[(i * 4 + s) * 4 + c];
      image.rgba[i * 4 + c] =
          static_cast<std::uint8_t>(std::clamp(std::lround(sum / 4 * 255), 0L, 255L));
    }
  }
  return image;
}

Image render_items(const std::vector<geometry2d::DrawingItem>& items,
                   const document::Extents2d& extents, std::uint32_t background,
                   const Options& options) {
  namespace vector = app::vector;
  const double cx = (extents.min_x + extents.max_x) / 2, cy = (extents.min_y + extents.max_y) / 2;
  const float w = static_cast<float>(options.width), h = static_cast<float>(options.height);
  const float fit = vector::fit_scale(w, h, extents.width(), extents.height());
  // The loader builds at the fit scale, centred; the view then prepares for its own scale.
  vector::PreparedVectorDrawing prepared;
  vector::build_vector_geometry(items, prepared, true, fit, w / 2, h / 2, cx, cy);
  const float scale = static_cast<float>(fit * options.zoom);
  const float origin_x = static_cast<float>(w / 2 + options.pan_x);
  const float origin_y = static_cast<float>(h / 2 + options.pan_y);
  vector::build_vector_geometry(items, prepared, true, scale, origin_x, origin_y, cx, cy);
  const vector::CombinedVectorMesh combined =
      vector::new_vector_mesh(prepared.item_meshes, scale, origin_x, origin_y);
  return rasterise_vector_mesh(*combined.mesh, options.width, options.height, background);
}

base::Result<void> write_png(const Image& image, const std::filesystem::path& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  if (!png_image_write_to_file(&png, path.c_str(), 0, image.rgba.data(), 0, nullptr)) {
    return base::make_error("Could not write " + path.string() + ": " + png.message);
  }
  return {};
}

int run(const Options& options, std::ostream& err) {
  const document::LoadedModel model = document::load_drawing_file(options.file, app::loader::model_importers());
  if (model.failed()) {
    err << model.error << "\n";
    return 1;
  }
  const Image image = render_items(model.items, model.view_extents, model.adapted_background, options);
  if (auto written = write_png(image, options.output); !written.ok()) {
    err << written.error() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace korvaine::render2d
