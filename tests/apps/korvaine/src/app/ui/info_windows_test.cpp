// The Help, Third-Party Licenses and About windows in the application's window, through the
// window harness on lavapipe: screenshots compared with the reviewed references, the notices'
// search, a copied licence text read back from SDL's clipboard, and the links reaching the
// desktop opener's recorder with their addresses. Each test installs the window's body with
// state it can see (a fixed query, a fixed time) around the production contents.
#include <SDL2/SDL_clipboard.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <shared_mutex>

#include "apps/korvaine/src/app/third_party/third_party_licenses_window.h"
#include "apps/korvaine/src/app/ui/about_window.h"
#include "apps/korvaine/src/app/ui/help_window.h"
#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "platform/desktop/url_opener.h"
#include "tests/apps/korvaine/src/app/window_harness.h"

namespace korvaine::test_support {
namespace {

namespace fs = std::filesystem;
using Kind = app::OpenWindow::Kind;

fs::path reference_folder() { return KORVAINE_WINDOW_REFERENCES; }

// Labels must match exactly, and the first item in the list wins. The pointer refers into the list
// itself, so it holds only until the window refills the list; steps look items up afresh and keep
// no pointer between them. Null means the label is not in the list, which most steps take as a
// reason to try again in a later frame.
const app::ui::DrawnItem* find_item(const app::ui::DrawnItems& items, std::string_view label) {
  const auto it = std::find_if(items.begin(), items.end(), [&](const app::ui::DrawnItem& i) { return i.label == label; });
  return it == items.end() ? nullptr : &*it;
}

// Clicks the middle of the item's rectangle: one from (10, 20) to (110, 40) is clicked at (60,
// 30).
void click_item(HarnessFrame& f, const app::ui::DrawnItem& item) {
  f.click((item.min.x + item.max.x) / 2, (item.min.y + item.max.y) / 2);
}

using Step = HarnessStep;
void run_steps(WindowHarness& harness, std::vector<Step> steps) { run_harness_steps(harness, std::move(steps)); }

// The path is captured by value because the step runs later than this call. The step only requests
// the picture and ends at once, so a captured() step must follow before anything relies on the
// file.
Step capture_into(const fs::path& png) {
  return [png](HarnessFrame& f) {
    f.capture(png);
    return true;
  };
}
// The count covers the harness's whole life, not just the latest request: a test's second picture
// waits for 2.
Step captured(WindowHarness& harness, std::size_t count) {
  return [&harness, count](HarnessFrame&) { return harness.written_captures.size() >= count; };
}

// A std::string, so that + joins it to the literals below. It must stay above notices_text, since
// globals of one file are initialised in the order they are defined.
const std::string separator(app::third_party::notice_separator);
// zlib-ng stands in both the MIT and the zlib sections with a different address in each, so the
// test can tell which section its link was taken from. The index and the "Used by" lists name the
// same versions.
const std::string notices_text =
    "Notices\n=======\n\nInstalled beside the program: libalpha1.\n\nLibrary and license index\n"
    "-------------------------\n\nScope.\n\n- alpha 1.0: MIT\n- zlib-ng 2.1: MIT AND Zlib\n- beta 3: Apache-2.0\n" +
    separator + "MIT License (MIT)\n\nUsed by:\n- alpha 1.0\n  https://alpha.example\n- zlib-ng 2.1\n"
                "  https://zlib-ng.example/src\n\nPermission is hereby granted.\n" +
    separator + "zlib License (Zlib)\n\nUsed by:\n- zlib-ng 2.1\n  https://elsewhere.example\n\n"
                "This software is provided as-is.\n" +
    separator + "Apache License 2.0 (Apache-2.0)\n\nUsed by:\n- beta 3\n  file:///etc/passwd\n\nLicensed.\n";

TEST(InfoWindows, licenses_search_copy_and_upstream_link) {
  WindowHarness harness;
  // The window body below captures this by reference on every frame, so the text is parsed once,
  // and the assertion ends the test before any step runs without it.
  const std::optional<app::third_party::ThirdPartyNotices> notices =
      app::third_party::parse_third_party_notices(notices_text);
  ASSERT_TRUE(notices);
  app::third_party::LicensesWindowState state;
  desktop::UrlRecorder recorder;
  const fs::path searched = test_artifacts() / "licenses_search.png";
  const fs::path none = test_artifacts() / "licenses_none.png";
  run_steps(harness, {
      [&](HarnessFrame& f) {
        if (!f.app.graphics_ready()) return false;
        // The contents answer true when the window is to close, hence the negation for the
        // report's open flag.
        f.app.windows().contents.licenses = [&](app::UpdateContext&) {
          return app::windows::WindowReport{
              .open = !app::third_party::third_party_licenses_contents(state, notices, notices_text)};
        };
        // Upper case on purpose: the match with "zlib-ng" shows that the search ignores case. The
        // query and the body are in place before the window opens, so its first frame already
        // draws the filtered list.
        std::snprintf(state.query.data(), state.query.size(), "%s", "ZLIB");
        f.app.window().open_window = {Kind::licenses};
        return true;
      },
      [&](HarnessFrame& f) {
        // Only zlib-ng matches; its card opens on a click.
        EXPECT_FALSE(find_item(state.drawn, "alpha  1.0"));
        // The drawn label has two spaces between name and version, where the notices have one. An
        // empty list would satisfy the check above as well, so that check counts only once the
        // card is found among the same items.
        const app::ui::DrawnItem* card = find_item(state.drawn, "zlib-ng  2.1");
        if (!card) return false;
        click_item(f, *card);
        return true;
      },
      capture_into(searched),
      captured(harness, 1),
      [&](HarnessFrame& f) {
        // Two sections list zlib-ng: two copy buttons; the link is the first section's URL.
        const app::ui::DrawnItem* copy = find_item(state.drawn, "Copy license text: zlib License (Zlib)");
        EXPECT_TRUE(find_item(state.drawn, "Copy license text: MIT License (MIT)"));
        // The link is clicked in the next step, but it is required here so that the test moves on
        // only when the opened card has drawn both its buttons and its address.
        const app::ui::DrawnItem* link = find_item(state.drawn, "https://zlib-ng.example/src");
        if (!copy || !link) return false;
        click_item(f, *copy);
        return true;
      },
      [&](HarnessFrame& f) {
        // SDL hands over an allocated string that the caller must release with SDL_free, so it is
        // copied first. A null result becomes an empty text and fails the comparison.
        char* clipboard = SDL_GetClipboardText();
        const std::string text = clipboard ? clipboard : "";
        SDL_free(clipboard);
        // Only the section's body is copied: its title, its "Used by" list and the final line
        // break are left out.
        EXPECT_EQ(text, "This software is provided as-is.");
        click_item(f, *find_item(state.drawn, "https://zlib-ng.example/src"));
        return true;
      },
      [&](HarnessFrame&) {
        // Exactly one address, so neither opening the card nor copying the text reached the
        // opener.
        EXPECT_EQ(recorder.urls(), std::vector<std::string>{"https://zlib-ng.example/src"});
        // No package or licence in notices_text contains "gpl", so the second picture shows a
        // search without results.
        std::snprintf(state.query.data(), state.query.size(), "%s", "gpl");
        return true;
      },
      capture_into(none),
      captured(harness, 2),
  });
  // Both files exist by now, because the steps waited for one written capture and then for two.
  EXPECT_EQ(compare_with_reference(searched, reference_folder() / "licenses_search.png", capture_tolerance(0.002)), "");
  EXPECT_EQ(compare_with_reference(none, reference_folder() / "licenses_none.png", capture_tolerance(0.002)), "");
}

TEST(InfoWindows, help_at_its_full_width_with_the_cache_section_open) {
  WindowHarness harness;
  const fs::path help = test_artifacts() / "help_cache_open.png";
  run_steps(harness, {
      [&](HarnessFrame& f) {
        if (!f.app.graphics_ready()) return false;
        f.app.windows().contents.help = [](app::UpdateContext&) {
          // ImGui keeps a section's open state as an integer under its ID in the current window's
          // storage. It is set before the contents are drawn, so the section is open from the
          // first frame; the label must equal the section's own, or another ID is set.
          ImGui::GetStateStorage()->SetInt(ImGui::GetID("CAD file cache"), 1);
          const bool close = app::ui::help_window_contents();
          // Scrolled to the end: the open section, the closed ones and the Close button.
          ImGui::SetScrollY(ImGui::GetScrollMaxY());
          return app::windows::WindowReport{.open = !close};
        };
        f.app.window().open_window = {Kind::help};
        return true;
      },
      capture_into(help),
      captured(harness, 1),
  });
  EXPECT_EQ(compare_with_reference(help, reference_folder() / "help_cache_open.png", capture_tolerance(0.002)), "");
}

TEST(InfoWindows, about_shows_the_lens_at_a_fixed_time_and_its_links_open) {
  // The lens's pipelines take minutes to compile under the sanitizers on a loaded machine.
  WindowHarness harness{HarnessOptions{.limit = std::chrono::seconds(480)}};
  // Shared with the window's body, which holds its own copy of the pointer, so the state lives as
  // long as the installed body.
  auto about = std::make_shared<app::ui::AboutSceneState>();
  app::ui::DrawnItems drawn;
  desktop::UrlRecorder recorder;
  const fs::path shot = test_artifacts() / "about_lens.png";
  // These two live outside the steps because the waiting step is called once per frame and must
  // remember what earlier frames saw.
  bool seen_compiling = false;
  int settled_frames = 0;
  run_steps(harness, {
      [&](HarnessFrame& f) {
        if (!f.app.graphics_ready()) return false;
        f.app.windows().contents.about = [&, about](app::UpdateContext& u) {
          const std::optional<app::ui::AboutSceneServices> services = app::ui::about_scene_services(u);
          EXPECT_TRUE(services) << "the 3D renderer is installed once graphics are ready";
          // With the input time held at 2 seconds and no time elapsing, each frame draws the same
          // picture. The services pointer refers to a local of this call, so the frame must not be
          // kept beyond it.
          const app::ui::AboutFrame frame{.input_time_s = 2.0,
                                          .elapsed_s = 0,
                                          .services = services ? &*services : nullptr,
                                          .renderer = u.frame ? &u.frame->renderer : nullptr,
                                          .drawn = &drawn};
          return app::windows::WindowReport{.open = !app::ui::show_about_window(*about, frame)};
        };
        f.app.window().open_window = {Kind::about};
        return true;
      },
      [&](HarnessFrame&) {
        // A failure is recorded with its message in each frame that sees it, while the step goes
        // on waiting for ready.
        EXPECT_NE(about->status, app::ui::AboutSceneStatus::failed) << about->failure;
        return about->status == app::ui::AboutSceneStatus::ready;
      },
      // The lens's pipelines compile in the background on first use: the picture is taken once
      // the About renderer has been seen compiling and then drawing settled for a few frames
      // (or, had the compilation been over before a frame saw it, after 30 settled frames).
      [&](HarnessFrame& f) {
        if (!about->drawn) return false;
        const shell::RenderState& render_state = f.frame.render_state;
        // Held until the step returns, because the record found below is read in place from the
        // shared map.
        std::shared_lock lock(render_state.resources->lock);
        const auto* record = render_state.resources->map.get<gpu_3d_renderer::AboutRenderResources>();
        if (!record) return false;
        // Compiling starts the count again, so the settled frames are consecutive. After a
        // compilation was seen, the fifth settled frame ends the step; otherwise the thirtieth
        // does.
        if (record->scene_shaders_compiling) {
          seen_compiling = true;
          settled_frames = 0;
          return false;
        }
        ++settled_frames;
        return settled_frames >= (seen_compiling ? 5 : 30);
      },
      capture_into(shot),
      captured(harness, 1),
      [&](HarnessFrame& f) {
        const app::ui::DrawnItem* web = find_item(drawn, "https://korvaine.example");
        if (!web) return false;
        click_item(f, *web);
        return true;
      },
      [&](HarnessFrame& f) {
        click_item(f, *find_item(drawn, "mailto:hello@korvaine.example"));
        return true;
      },
      [&](HarnessFrame&) { return recorder.urls().size() == 2; },
  });
  // The order is that of the clicks, the web address first.
  EXPECT_EQ(recorder.urls(), (std::vector<std::string>{"https://korvaine.example", "mailto:hello@korvaine.example"}));
  // The tolerance is five times that of the Help and licences pictures.
  EXPECT_EQ(compare_with_reference(shot, reference_folder() / "about_lens.png", capture_tolerance(0.01)), "");
}

}  // namespace
}  // namespace korvaine::test_support
