// SVG documents drawn by korvaine-render2d on the GPU, as the window draws them (lavapipe, the
// validation layer on), and by librsvg's rsvg-convert at the same size on the same white page:
// ImageMagick's `compare -fuzz 10% -metric AE` may find at most 2 % of the pixels differing
// (edges antialias differently). Each document holds features the importer and the 2D view
// cover; text is left out (its layout is simpler than librsvg's), as are inner glows. On failure
// both renderings stay in the temporary folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "tests/support/temp_folder.h"
#include "tools/korvaine_render2d/render2d.h"

namespace korvaine::render2d {
namespace {

// The output of a shell command, or nothing when it could not run or failed.
std::optional<std::string> command_output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[512];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
  const int status = pclose(pipe.release());
  // compare exits 1 when the images differ; that is a result, not a failure.
  if (status != 0 && command.rfind("compare", 0) != 0) return std::nullopt;
  return out;
}

struct Case {
  const char* name;
  const char* body;
};

// Every document is 200 x 100 user units on a 200 x 100 viewBox.
const Case cases[] = {
    {"shapes",
     "<rect x='10' y='10' width='60' height='40' fill='red'/><circle cx='120' cy='50' r='30' fill='blue'/>"
     "<ellipse cx='170' cy='60' rx='20' ry='10' fill='green'/><polygon points='20,90 60,60 80,90' fill='orange'/>"
     "<path d='M100 90 Q120 70 140 90 A10 10 0 0 1 100 90 Z' fill='purple'/>"},
    {"transforms",
     "<g transform='translate(100 50) rotate(30)'><rect x='-40' y='-15' width='80' height='30' fill='teal'/></g>"
     "<rect x='10' y='10' width='20' height='20' fill='navy' transform='skewX(20) scale(1.5 1)'/>"
     "<circle r='10' fill='maroon' transform='matrix(1 0 0 2 170 40)'/>"},
    {"view_box", ""},  // a root with preserveAspectRatio, below
    {"strokes",
     "<rect x='20' y='20' width='60' height='60' fill='none' stroke='black' stroke-width='4'/>"
     "<line x1='100' y1='20' x2='180' y2='80' stroke='red' stroke-width='3'/>"
     "<circle cx='150' cy='40' r='15' fill='yellow' stroke='blue' stroke-width='2'/>"},
    {"gradients",
     "<defs><linearGradient id='l' x1='0' x2='1'><stop offset='0' stop-color='red'/><stop offset='1' stop-color='blue'/>"
     "</linearGradient><radialGradient id='r'><stop offset='0' stop-color='white'/><stop offset='1' stop-color='green'/>"
     "</radialGradient></defs><rect x='10' y='10' width='80' height='80' fill='url(#l)'/>"
     "<circle cx='150' cy='50' r='40' fill='url(#r)'/>"},
    {"clip_paths",
     "<defs><clipPath id='c'><circle cx='60' cy='50' r='35'/></clipPath></defs>"
     "<rect x='10' y='10' width='100' height='80' fill='crimson' clip-path='url(#c)'/>"
     "<rect x='130' y='20' width='50' height='60' fill='gray'/>"},
    {"symbol_use",
     "<defs><symbol id='s' viewBox='0 0 10 10'><rect width='10' height='5' fill='darkblue'/>"
     "<circle cx='5' cy='7' r='3' fill='gold'/></symbol></defs>"
     "<use href='#s' x='20' y='10' width='80' height='80'/><use href='#s' x='120' y='30' width='40' height='40'/>"},
    // A use of a symbol without a size fills the viewport; percentages count against it.
    {"symbol_viewport_size",
     "<symbol id='s' viewBox='0 0 10 10' preserveAspectRatio='xMaxYMid meet'><rect width='10' height='10' "
     "fill='teal'/><circle cx='5' cy='5' r='4' fill='orange'/></symbol><use href='#s'/>"
     "<use href='#s' x='10' y='10' width='25%' height='40%'/>"},
    {"translucency",
     "<rect x='10' y='10' width='120' height='60' fill='green' fill-opacity='0.5'/>"
     "<circle cx='120' cy='50' r='40' fill='blue' opacity='0.4'/>"
     "<path d='M20 90 L180 20' stroke='black' stroke-width='0.7' stroke-opacity='0.6'/>"
     "<g opacity='0.5'><rect x='150' y='60' width='40' height='30' fill='red'/></g>"},
    {"markers_stay_undrawn",
     "<defs><marker id='m' markerWidth='10' markerHeight='10'><circle cx='5' cy='5' r='5' fill='red'/></marker>"
     "</defs><marker id='n' markerWidth='10' markerHeight='10'><rect width='10' height='10' fill='blue'/></marker>"
     "<polyline points='20,80 100,20 180,80' fill='none' stroke='black' stroke-width='2'/>"},
    {"clip_path_transforms",
     "<clipPath id='moved' transform='translate(10 10) rotate(10)'><rect width='60' height='50'/></clipPath>"
     "<rect width='100' height='100' fill='green' clip-path='url(#moved)'/>"
     "<clipPath id='box' clipPathUnits='objectBoundingBox' transform='translate(0.5 0)'>"
     "<circle cx='0.25' cy='0.5' r='0.25'/></clipPath>"
     "<rect x='100' y='10' width='80' height='80' fill='navy' clip-path='url(#box)'/>"},
    {"gaussian_blur",
     "<defs><filter id='b'><feGaussianBlur stdDeviation='4'/></filter>"
     "<filter id='wide'><feGaussianBlur stdDeviation='60'/></filter></defs>"
     "<rect x='20' y='20' width='60' height='60' fill='blue' filter='url(#b)'/>"
     "<rect x='120' y='20' width='60' height='60' fill='red' filter='url(#wide)'/>"},
};

std::string document_for(const Case& c) {
  if (std::string(c.name) == "view_box") {
    // A square viewBox fitted into the wide page: meet at the left, slice does not apply.
    return "<svg xmlns='http://www.w3.org/2000/svg' width='200' height='100' viewBox='0 0 50 50' "
           "preserveAspectRatio='xMinYMid meet'><rect x='5' y='5' width='40' height='40' fill='purple'/>"
           "<circle cx='25' cy='25' r='15' fill='white'/></svg>";
  }
  return std::string("<svg xmlns='http://www.w3.org/2000/svg' width='200' height='100' viewBox='0 0 200 100'>") +
         c.body + "</svg>";
}

TEST(Render2dSvgAgainstLibrsvg, OneFeatureDocumentsMatch) {
  test_support::TempFolder folder;
  // The view less 48 px is 400 x 200, the page's aspect; librsvg draws that inner area.
  constexpr std::uint32_t width = 448, height = 248;
  for (const Case& c : cases) {
    const std::string name = c.name;
    const auto svg = folder.text_file(name + ".svg", document_for(c));
    Options options;
    options.file = svg;
    options.output = folder.path() / (name + "-korvaine.png");
    options.width = width;
    options.height = height;
    options.gpu_validation = true;
    std::ostringstream err;
    ASSERT_EQ(run(options, err), 0) << name << ": " << err.str();
    const std::string inner = (folder.path() / (name + "-rsvg-inner.png")).string();
    const std::string reference = (folder.path() / (name + "-rsvg.png")).string();
    ASSERT_TRUE(command_output("rsvg-convert -w 400 -h 200 -b white -o '" + inner + "' '" + svg.string() + "'"))
        << name;
    ASSERT_TRUE(command_output("convert '" + inner + "' -bordercolor white -border 24 '" + reference + "'")) << name;
    const auto compared = command_output("compare -fuzz 10% -metric AE '" + reference + "' '" +
                                         options.output.string() + "' null:");
    ASSERT_TRUE(compared) << name;
    char* end = nullptr;
    const double differing = std::strtod(compared->c_str(), &end);
    ASSERT_NE(end, compared->c_str()) << name << ": " << *compared;
    EXPECT_LE(differing, 0.02 * width * height) << name << ": " << differing << " pixels differ";
  }
}

}  // namespace
}  // namespace korvaine::render2d
