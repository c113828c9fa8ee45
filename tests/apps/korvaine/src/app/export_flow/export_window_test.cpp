// The export of the current view in the application's window, through the window harness: the
// dialog and the save dialog are the flow's seams, set by the script; the menu command Export
// arrives as a datagram as from the menu bar.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "apps/korvaine/src/app/navigation/navigation.h"
#include "apps/korvaine/src/instance/handoff_request.h"
#include "formats/images/image_codecs.h"
#include "tests/apps/korvaine/src/app/window_harness.h"
#include "tests/support/request_datagram.h"

namespace korvaine::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using image_export::ExportFormat;

// Two long red lines along the bottom and left edges: most of the view stays empty.
std::string plan_dxf() {
  // DXF text is pairs of lines, a group code and then its value: 62 is the colour (1 is red), 370
  // the line weight in hundredths of a millimetre, 10/20 the start point and 11/21 the end point.
  auto line = [](int x1, int y1, int x2, int y2) {
    return "0\nLINE\n8\n0\n62\n1\n370\n100\n10\n" + std::to_string(x1) + "\n20\n" + std::to_string(y1) +
           "\n30\n0\n11\n" + std::to_string(x2) + "\n21\n" + std::to_string(y2) + "\n31\n0\n";
  };
  // The third line is a diagonal that joins the far ends of the other two. The area above it, to
  // the upper right, stays empty, and the alpha check samples a point there.
  return "0\nSECTION\n2\nENTITIES\n" + line(0, 0, 100, 0) + line(0, 0, 0, 60) + line(0, 60, 100, 0) +
         "0\nENDSEC\n0\nEOF\n";
}

// A file that cannot be opened gives an empty vector, which then fails a size check or the
// decoding.
std::vector<std::uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::optional<images::Image> decode_rgba(const fs::path& path) {
  auto image = images::decode_image(read_all(path), {.rgba8 = true});
  if (!image) return std::nullopt;
  return std::move(*image);
}

// One export at a time: the script's steps.
struct Step {
  std::string name;
  ExportFormat format = ExportFormat::png;
  bool transparent = false;
  fs::path chosen;         // what the save dialog returns
  std::string feedback;    // the expected feedback text (a prefix)
};

// The callback runs once per frame and is a small state machine: for each step it sends the menu
// command, then leaves the frames to the application until the feedback is there. The pictures and
// files are checked after the window has closed.
TEST(ExportWindow, exports_follow_the_dialog_the_path_checks_and_the_feedback) {
  WindowHarness w;
  const fs::path plan = w.work() / "plan.dxf";
  std::ofstream(plan) << plan_dxf();
  // A link under another name, so comparing path texts is not enough: the check has to see that
  // both lead to the same file.
  fs::create_symlink(plan, w.work() / "source.png");
  std::ofstream(w.work() / "existing.png") << "keep me";
  w.arguments() = {plan.string()};
  const fs::path window_png = w.work() / "window.png";
  // The first three steps save, and "view" gains its extension on the way. The last three must be
  // refused, with the files concerned left as they were.
  const std::vector<Step> steps = {
      {"transparent png", ExportFormat::png, true, w.work() / "clear.png", "Saved " + (w.work() / "clear.png").string()},
      {"transparent jpeg", ExportFormat::jpeg, true, w.work() / "opaque.jpg", "Saved " + (w.work() / "opaque.jpg").string()},
      {"opaque png", ExportFormat::png, false, w.work() / "view", "Saved " + (w.work() / "view.png").string()},
      {"source as target", ExportFormat::png, false, w.work() / "source.png", "Choose a different path from the source model"},
      {"added extension onto a file", ExportFormat::png, false, w.work() / "existing",
       "existing.png already exists; choose it in the save dialog to replace it"},
      {"wrong extension", ExportFormat::open_exr, false, w.work() / "shot.tif", "Choose a .exr filename for OpenEXR image"},
  };
  // Shared with the hooks below, which read the format and the path of the step in progress
  // through it.
  std::size_t step = 0;
  std::size_t dialog_calls = 0;
  std::optional<geometry::ViewRect> view_rect;
  enum class Phase { wait_for_drawing, open_dialog, wait_for_feedback, expire, check_expired, done } phase =
      Phase::wait_for_drawing;
  std::vector<std::string> feedback;
  // The frame in which the current wait began; the limits on waiting are counted from it.
  std::uint64_t phase_frame = 0;
  bool captured_window = false;
  int shown_frames = 0;
  app::ExportFormat saved_format = ExportFormat::png;
  const auto error = w.run([&](HarnessFrame& f) {
    app::ViewerApp& app = f.app;
    const app::WindowState& window = app.window();
    app::ExportFlow& flow = app.export_flow();
    switch (phase) {
      case Phase::wait_for_drawing:
        // A few frames after the drawing first shows: the window's work area (below the
        // navigation bar) settles the frame after the bar first appears.
        if (app.graphics_ready() && app.state().model && !app.state().loading_path && ++shown_frames > 5) {
          // The hooks refer to the test's locals and are called in later frames. That holds
          // because those locals live until after w.run has returned.
          flow.hooks.dialog = [&](app::UpdateContext&, app::ImageExportOptions& options) {
            ++dialog_calls;
            options.format = steps[step].format;
            options.transparent_background = steps[step].transparent;
            return app::ExportDialogOutcome::confirmed;
          };
          flow.hooks.save_dialog = [&](const desktop::SaveDialogOptions& dialog)
              -> base::Result<std::optional<fs::path>> {
            // The suggestion takes its stem from the source, plan.dxf, and its extension from the
            // format just chosen in the dialog.
            EXPECT_EQ(dialog.suggested_name,
                      steps[step].format == ExportFormat::open_exr ? "plan.exr"
                      : steps[step].format == ExportFormat::png    ? "plan.png"
                                                                   : "plan.jpg");
            return std::optional<fs::path>(steps[step].chosen);
          };
          // Taken before the first export, while no feedback lies over the view. The rectangle is
          // noted in the same frame, so that the comparison at the end cuts out the right part.
          f.capture(window_png);
          captured_window = true;
          view_rect = window.central_view;
          phase = Phase::open_dialog;
        }
        break;
      case Phase::open_dialog:
        // The empty string means that the datagram was sent; otherwise the text says what went
        // wrong.
        ASSERT_EQ(send_request_datagram(w.open_socket(), instance::MenuRequest{instance::MenuCommand::export_view}), "");
        phase = Phase::wait_for_feedback;
        phase_frame = f.index;
        break;
      case Phase::wait_for_feedback:
        // The call count keeps the previous step's text, which may still be on screen, from being
        // taken for this one's. The other two conditions wait until neither a capture nor an
        // encoder is outstanding.
        if (dialog_calls == step + 1 && window.export_feedback && !window.pending_export && !flow.encoder) {
          feedback.push_back(*window.export_feedback);
          // Read right after the JPEG step, because later steps choose other formats.
          if (step == 1) saved_format = app.state().preferences.last_export_format;
          if (++step < steps.size()) {
            phase = Phase::open_dialog;
          } else {
            phase = Phase::expire;
          }
        } else if (f.index > phase_frame + 600) {
          ADD_FAILURE() << steps[step].name << ": no feedback";
          f.close();
        }
        break;
      case Phase::expire:
        // Moves the harness clock just past the 4 s that the feedback stays, without waiting in
        // real time.
        w.advance_clock(4100ms);
        phase = Phase::check_expired;
        phase_frame = f.index;
        break;
      case Phase::check_expired:
        // Goes on as soon as the text is gone, and after 30 frames in any case, so the failure is
        // reported too.
        if (!window.export_feedback || f.index > phase_frame + 30) {
          EXPECT_FALSE(window.export_feedback) << "the feedback stayed past 4 s";
          phase = Phase::done;
          f.close();
        }
        break;
      case Phase::done: break;
    }
  });
  ASSERT_FALSE(error) << *error;
  // Checked first, since the loop below indexes feedback by step and a run that ended early has
  // fewer texts.
  ASSERT_EQ(feedback.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(feedback[i], steps[i].feedback) << steps[i].name;
  EXPECT_EQ(saved_format, ExportFormat::jpeg) << "last_export_format after the JPEG export";
  std::ifstream preferences(w.home() / "config" / "Korvaine" / "preferences.json");
  const std::string text{std::istreambuf_iterator<char>(preferences), {}};
  EXPECT_NE(text.find("\"last_export_format\""), std::string::npos) << text;

  // The transparent PNG keeps alpha where the drawing leaves the view empty; the JPEG is opaque.
  auto clear = decode_rgba(w.work() / "clear.png");
  auto opaque = decode_rgba(w.work() / "opaque.jpg");
  ASSERT_TRUE(clear && opaque);
  // The pixel a quarter down and three quarters across, at four bytes each. For 800 x 600 that is
  // row 150, column 600: (150 * 800 + 600) * 4 = 482400. Both exports show the same view, so one
  // index serves both.
  const std::size_t centre = (std::size_t{clear->height} / 4 * clear->width + clear->width * 3 / 4) * 4;
  EXPECT_EQ(clear->pixels[centre + 3], 0);
  // 24 and 29 are 0x18 and 0x1D, the red and blue bytes of the opaque background 0xFF1D1A18. The
  // tolerance allows for the losses of JPEG.
  EXPECT_NEAR(opaque->pixels[centre + 0], 24, 4);
  EXPECT_NEAR(opaque->pixels[centre + 2], 29, 4);
  EXPECT_EQ(opaque->pixels[centre + 3], 255);
  // The existing file next to the added extension is untouched, and the source too.
  EXPECT_EQ(read_all(w.work() / "existing.png").size(), 7u);
  // Writing to source.png would have gone through the link into the plan, so its size is checked
  // as well.
  EXPECT_EQ(read_all(plan).size(), plan_dxf().size());
  // A wrong extension is refused, not exchanged for the right one.
  EXPECT_FALSE(fs::exists(w.work() / "shot.exr"));

  // The opaque PNG shows what the window showed in the central view (Xvfb: 1 pixel per point).
  ASSERT_TRUE(captured_window && view_rect);
  auto shown = read_png(window_png);
  auto view = decode_rgba(w.work() / "view.png");
  ASSERT_TRUE(view);
  ASSERT_GT(shown.width, 0);
  // With one pixel per point the rectangle needs only rounding to serve as pixel positions in the
  // window's picture.
  const int left = int(std::lround(view_rect->min_x)), top = int(std::lround(view_rect->min_y));
  ASSERT_EQ(int(view->width), int(std::lround(view_rect->max_x - view_rect->min_x)));
  ASSERT_EQ(int(view->height), int(std::lround(view_rect->max_y - view_rect->min_y)));
  // These bounds must hold before the loop, which indexes the window's picture at the shifted
  // position.
  ASSERT_LE(left + int(view->width), shown.width);
  ASSERT_LE(top + int(view->height), shown.height);
  long differing = 0, drawn = 0;
  for (int y = 0; y < int(view->height); ++y) {
    for (int x = 0; x < int(view->width); ++x) {
      // The export has four bytes per pixel and the window's picture three, and only the latter is
      // shifted by left and top.
      const std::uint8_t* e = &view->pixels[(std::size_t(y) * view->width + x) * 4];
      const std::uint8_t* s = &shown.rgb[(std::size_t(y + top) * shown.width + x + left) * 3];
      // The background's red is about 24, so a value over 100 marks a pixel of the red lines.
      if (e[0] > 100) ++drawn;
      for (int c = 0; c < 3; ++c) {
        // A pixel counts once however many of its channels are off, hence the break.
        if (std::abs(int(s[c]) - int(e[c])) > 8) {
          ++differing;
          break;
        }
      }
    }
  }
  // Without this, two empty pictures would agree and pass the comparison.
  EXPECT_GT(drawn, 100) << "the export shows the red lines";
  // A 200th of the pixels: for 800 x 600 that is 2400.
  EXPECT_LE(differing, long(view->width) * view->height / 200) << "over 0.5 % of the pixels differ";
  EXPECT_TRUE(w.messages().empty()) << w.messages().front();
}

TEST(ExportWindow, opening_another_file_drops_a_waiting_export_and_a_running_encoder_blocks_confirming) {
  WindowHarness w;
  const fs::path plan = w.work() / "plan.dxf", other = w.work() / "other.dxf";
  std::ofstream(plan) << plan_dxf();
  std::ofstream(other) << plan_dxf();
  w.arguments() = {plan.string()};
  enum class Phase { wait, check_dropped, block, check_blocked, finish, done } phase = Phase::wait;
  // Plays the encoder: its future stays unready until the test sets the reply, so the test decides
  // how long the encoder runs.
  std::promise<image_export::ImageExportReply> running;
  std::uint64_t phase_frame = 0;
  const auto error = w.run([&](HarnessFrame& f) {
    app::ViewerApp& app = f.app;
    const app::WindowState& window = app.window();
    app::ExportFlow& flow = app.export_flow();
    switch (phase) {
      case Phase::wait:
        if (app.graphics_ready() && app.state().model && !app.state().loading_path && f.index > 5) {
          flow.hooks.dialog = [&](app::UpdateContext&, app::ImageExportOptions&) {
            return app::ExportDialogOutcome::confirmed;
          };
          // Another file is opened while the save dialog is up (a hand-off arriving meanwhile):
          // the export confirmed for the first file waits for a capture that never comes.
          flow.hooks.save_dialog = [&](const desktop::SaveDialogOptions&) -> base::Result<std::optional<fs::path>> {
            app::open_path(app.state(), other);
            return std::optional<fs::path>(w.work() / "out.png");
          };
          ASSERT_EQ(send_request_datagram(w.open_socket(), instance::MenuRequest{instance::MenuCommand::export_view}), "");
          phase = Phase::check_dropped;
          phase_frame = f.index;
        }
        break;
      case Phase::check_dropped:
        // Waits for the second drawing to be shown and for ten more frames, which gives an export
        // wrongly kept alive time to appear.
        if (app.state().current_path == other && app.state().model && !app.state().loading_path &&
            f.index > phase_frame + 10) {
          EXPECT_FALSE(window.pending_export);
          // The text after << is evaluated only on failure, when the optional does hold a value.
          EXPECT_FALSE(window.export_feedback) << *window.export_feedback;
          EXPECT_FALSE(flow.encoder);
          phase = Phase::block;
        }
        break;
      case Phase::block:
        // An encoder in this field is what marks an export as running. It has to be there before
        // the command is sent.
        flow.encoder = running.get_future();
        ASSERT_EQ(send_request_datagram(w.open_socket(), instance::MenuRequest{instance::MenuCommand::export_view}), "");
        phase = Phase::check_blocked;
        phase_frame = f.index;
        break;
      case Phase::check_blocked:
        // A refusal gives no signal to wait for, so the application gets 20 frames to handle the
        // command first.
        if (f.index > phase_frame + 20) {
          EXPECT_FALSE(window.export_options) << "the dialog closed on confirm";
          EXPECT_FALSE(window.pending_export) << "confirming while an encoder runs started an export";
          // Completes the pretended encoder with an error. The flow must still collect it and turn
          // it into the feedback checked in the next phase.
          running.set_value({w.work() / "earlier.png", ExportFormat::png, base::make_error("disk full")});
          phase = Phase::finish;
        }
        break;
      case Phase::finish:
        if (window.export_feedback) {
          EXPECT_EQ(*window.export_feedback, "Image export failed: disk full");
          phase = Phase::done;
          f.close();
        }
        break;
      case Phase::done: break;
    }
  });
  ASSERT_FALSE(error) << *error;
  // The checks sit inside the phases, so a window that closed early would skip them without a
  // failure.
  EXPECT_EQ(phase, Phase::done);
  // The save hook returns out.png whenever it is asked, so its absence covers the dropped export
  // and the blocked one.
  EXPECT_FALSE(fs::exists(w.work() / "out.png"));
}

}  // namespace
}  // namespace korvaine::test_support
