/*
 * Checks two decisions of the export flow with tables of cases: the pixel size of a capture and
 * the background colour used for it. Neither test opens a window.
 */
#include "apps/korvaine/src/app/export_flow/export_flow.h"

#include <gtest/gtest.h>

namespace korvaine::app {
namespace {

TEST(CaptureSizeForView, rounds_points_at_the_screen_density_to_at_least_one_pixel) {
  struct Case {
    float width, height, ppp;
    std::uint32_t w, h;
  };
  // 0.4 rounds to 0 and is raised to 1, as is the height 0; 10.5 rounds up to 11. With density
  // 1.5, 333.3 becomes 499.95 and so 500, and 200.2 becomes 300.3 and so 300.
  for (const Case& c : {Case{800, 600, 2, 1600, 1200}, Case{0.4f, 600, 1, 1, 600}, Case{10.5f, 0, 1, 11, 1},
                        Case{333.3f, 200.2f, 1.5f, 500, 300}}) {
    const CaptureSize size = capture_size_for_view(c.width, c.height, c.ppp);
    EXPECT_EQ(size.width_px, c.w) << c.width;
    EXPECT_EQ(size.height_px, c.h) << c.height;
  }
}

PendingExport pending(image_export::ExportFormat format, bool transparent) {
  PendingExport p;
  p.options.format = format;
  p.options.transparent_background = transparent;
  return p;
}

TEST(ExportBackground, is_transparent_only_where_the_format_keeps_alpha) {
  using image_export::ExportFormat;
  ViewerState state;
  auto drawing = std::make_shared<document::LoadedModel>();
  drawing->adapted_background = 0xFFFFFFFFu;  // an SVG's white hint
  struct Case {
    const char* name;
    std::optional<PendingExport> export_pending;
    bool with_drawing;
    // Empty means that no choice was made, and then the drawing's own hint decides; false
    // overrides the hint.
    std::optional<bool> white_cad;
    // The top byte is alpha, so 0 is fully transparent and 0xFF at the front is opaque.
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"transparent png", pending(ExportFormat::png, true), false, {}, 0},
      {"transparent exr", pending(ExportFormat::open_exr, true), false, {}, 0},
      {"transparent jpeg is opaque", pending(ExportFormat::jpeg, true), false, {}, 0xFF1D1A18u},
      {"transparent ultra hdr is opaque", pending(ExportFormat::ultra_hdr_jpeg, true), false, {}, 0xFF1D1A18u},
      {"opaque png, no document", pending(ExportFormat::png, false), false, {}, 0xFF1D1A18u},
      {"nothing pending", std::nullopt, false, {}, 0xFF1D1A18u},
      {"drawing with its own hint", std::nullopt, true, {}, 0xFFFFFFFFu},
      {"drawing on the dark choice", std::nullopt, true, false, 0xFF1D1A18u},
  };
  for (const Case& c : cases) {
    // One state serves all cases, so both fields are set every time; otherwise a case would
    // inherit the one before.
    state.model = c.with_drawing ? drawing : nullptr;
    state.preferences.white_background_cad = c.white_cad;
    EXPECT_EQ(export_background(state, c.export_pending), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace korvaine::app
