// The move-to-trash confirmation in the application's window, through the window harness with
// its temporary home on disk (GIO cannot trash on tmpfs): Delete opens the prompt, Enter moves
// the file into $XDG_DATA_HOME/Trash, Escape cancels. GIO reads the home folders once per
// process, so CTest runs every case in a process of its own.
#include <SDL2/SDL_scancode.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/apps/korvaine/src/app/window_harness.h"

namespace korvaine::test_support {
namespace {

namespace fs = std::filesystem;

// A drawing with a single LINE on layer 0, from (0, 0) to (100, 60). Tests also compare a file
// with this text to show that its contents survived.
std::string plan_dxf() {
  return "0\nSECTION\n2\nENTITIES\n0\nLINE\n8\n0\n10\n0\n20\n0\n30\n0\n11\n100\n21\n60\n31\n0\n0\nENDSEC\n0\nEOF\n";
}

// A file that cannot be opened gives an empty text, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the script's steps one after another: each step is polled every frame until it reports
// done, with a few frames between steps so that pushed keys arrive.
class TrashWindow : public ::testing::Test {
 protected:
  using Step = HarnessStep;

  // Creates the folder with its missing parents, then writes the same drawing under each name.
  // Each stream is a temporary, so the file is flushed and closed before the next one is written.
  void make_folder(const std::vector<std::string>& names, const fs::path& folder) {
    fs::create_directories(folder);
    for (const std::string& name : names) std::ofstream(folder / name) << plan_dxf();
  }

  void run_steps(WindowHarness& harness, std::vector<Step> steps) { run_harness_steps(harness, std::move(steps)); }

  // True once the viewer has settled on the path: graphics are ready, a model is present, no load
  // is pending and the folder list has the expected length. Scripts begin with it, so that Delete
  // is not pressed while the first file is still loading or the list is incomplete.
  static bool shows(const HarnessFrame& f, const fs::path& path, std::size_t files) {
    const app::ViewerState& s = f.app.state();
    return f.app.graphics_ready() && s.model && !s.loading_path && s.current_path == path &&
           s.folder_files.size() == files;
  }
  // A step that pushes the key once and reports done at once, so the key is not repeated. Its
  // effect comes later, and the step after it has to wait for that effect.
  static Step press(int32_t scancode) {
    return [scancode](HarnessFrame& f) {
      f.key(scancode);
      return true;
    };
  }
  // Keeps polling until the prompt exists. Without this step Return or Escape could arrive before
  // there is a prompt to answer.
  static Step prompt_open() {
    return [](HarnessFrame& f) { return f.app.window().trash_prompt.has_value(); };
  }

  // Where GIO puts trashed files when the data home is the `data` folder of the harness's home.
  // The matching .trashinfo records lie in `info` beside it.
  fs::path trash_files(const WindowHarness& h) const { return h.home() / "data" / "Trash" / "files"; }
};

// With a.dxf gone from index 0, b.dxf slides into its place: the path changes and the list shrinks
// from 3 to 2, while the folder index stays 0.
TEST_F(TrashWindow, delete_and_enter_move_the_first_of_three_files_and_open_the_next) {
  WindowHarness harness;
  make_folder({"a.dxf", "b.dxf", "c.dxf"}, harness.work());
  const fs::path a = harness.work() / "a.dxf";
  harness.arguments() = {a.string()};
  // The lambdas capture the test's locals by reference; this holds because the script is run to
  // its end inside this call.
  run_steps(harness, {[&](HarnessFrame& f) { return shows(f, a, 3); }, press(SDL_SCANCODE_DELETE), prompt_open(),
                      press(SDL_SCANCODE_RETURN),
                      [&](HarnessFrame& f) { return shows(f, harness.work() / "b.dxf", 2); },
                      [&](HarnessFrame& f) {
                        EXPECT_FALSE(f.app.window().trash_prompt);
                        EXPECT_EQ(f.app.state().folder_index, 0u);
                        return true;
                      }});
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(read_text(trash_files(harness) / "a.dxf"), plan_dxf());
  // The trash keeps the original location in a `Path=` line, which a later restore relies on. The
  // format percent-encodes special characters, so the plain search works only while the temporary
  // folder's path has none.
  const std::string info = read_text(harness.home() / "data" / "Trash" / "info" / "a.dxf.trashinfo");
  EXPECT_NE(info.find("Path=" + a.string()), std::string::npos) << info;
}

TEST_F(TrashWindow, trashing_the_last_file_closes_the_document_and_empties_the_list) {
  WindowHarness harness;
  // A folder of its own keeps the list at exactly one file, whatever else lies in the work folder.
  const fs::path solo = harness.work() / "solo";
  make_folder({"only.dxf"}, solo);
  harness.arguments() = {(solo / "only.dxf").string()};
  run_steps(harness, {[&](HarnessFrame& f) { return shows(f, solo / "only.dxf", 1); }, press(SDL_SCANCODE_DELETE),
                      prompt_open(), press(SDL_SCANCODE_RETURN), [&](HarnessFrame& f) {
                        const app::ViewerState& s = f.app.state();
                        // All four conditions are polled together, so the step ends only when the
                        // prompt, the list, the model and the path have all been cleared.
                        return !f.app.window().trash_prompt && s.folder_files.empty() && !s.model &&
                               !s.current_path;
                      }});
  EXPECT_TRUE(fs::exists(trash_files(harness) / "only.dxf"));
}

TEST_F(TrashWindow, a_file_removed_behind_the_viewer_keeps_the_prompt_with_its_error) {
  WindowHarness harness;
  make_folder({"a.dxf", "b.dxf", "c.dxf"}, harness.work());
  const fs::path a = harness.work() / "a.dxf";
  harness.arguments() = {a.string()};
  run_steps(harness, {[&](HarnessFrame& f) { return shows(f, a, 3); }, press(SDL_SCANCODE_DELETE), prompt_open(),
                      [&](HarnessFrame& f) {
                        // The file is removed only after the prompt has opened, and Return is
                        // pushed in the same step. The confirmation therefore meets a path that is
                        // still listed but no longer on disk.
                        fs::remove(a);
                        f.key(SDL_SCANCODE_RETURN);
                        return true;
                      },
                      [&](HarnessFrame& f) {
                        const auto& prompt = f.app.window().trash_prompt;
                        // Polls until the error is there. A prompt that closed would also keep
                        // this step from finishing, so success needs both an open prompt and its
                        // text.
                        if (!prompt || !prompt->error) return false;
                        EXPECT_EQ(*prompt->error, "The selected file is no longer in the current folder list.");
                        // The failed confirmation leaves the list as it was, with the vanished
                        // a.dxf still counted.
                        EXPECT_EQ(f.app.state().folder_files.size(), 3u);
                        return true;
                      }});
  EXPECT_FALSE(fs::exists(trash_files(harness) / "a.dxf"));
}

TEST_F(TrashWindow, an_unwritable_trash_keeps_the_file_and_shows_the_reason) {
  WindowHarness harness;
  make_folder({"a.dxf", "b.dxf", "c.dxf"}, harness.work());
  const fs::path a = harness.work() / "a.dxf";
  harness.arguments() = {a.string()};
  const fs::path trash = harness.home() / "data" / "Trash";
  // Only the parent is created here, because the two branches below need different things at the
  // trash path itself.
  fs::create_directories(trash.parent_path());
  // Root writes into read-only folders, so for root the trash is a plain file instead.
  if (::geteuid() == 0) {
    // Nothing can be created beneath a plain file, not even by root, so the move has to fail.
    std::ofstream(trash) << "not a folder";
  } else {
    fs::create_directories(trash / "files");
    fs::create_directories(trash / "info");
    // Read and execute without write lets the folder be listed and entered, but no entry can be
    // added to it.
    fs::permissions(trash / "files", fs::perms::owner_read | fs::perms::owner_exec);
  }
  run_steps(harness, {[&](HarnessFrame& f) { return shows(f, a, 3); }, press(SDL_SCANCODE_DELETE), prompt_open(),
                      press(SDL_SCANCODE_RETURN), [&](HarnessFrame& f) {
                        const auto& prompt = f.app.window().trash_prompt;
                        if (!prompt || !prompt->error) return false;
                        const std::string start = "Could not move " + a.string() + " to the trash: ";
                        EXPECT_EQ(prompt->error->substr(0, start.size()), start);
                        // The reason comes from the system and differs between the two set-ups
                        // above, so only its presence is tested, after the fixed beginning of the
                        // message.
                        EXPECT_GT(prompt->error->size(), start.size()) << "no reason given";
                        EXPECT_EQ(f.app.state().folder_files.size(), 3u);
                        EXPECT_EQ(f.app.state().current_path, a);
                        return true;
                      }});
  EXPECT_EQ(read_text(a), plan_dxf());
  std::error_code ignored;
  // Gives write permission back so that the temporary folder can be cleaned up. For root the trash
  // is a plain file and this path does not exist; the overload with an error code then reports the
  // failure instead of throwing.
  fs::permissions(trash / "files", fs::perms::owner_all, ignored);
}

TEST_F(TrashWindow, escape_cancels_and_changes_nothing) {
  WindowHarness harness;
  make_folder({"a.dxf", "b.dxf", "c.dxf"}, harness.work());
  const fs::path a = harness.work() / "a.dxf";
  harness.arguments() = {a.string()};
  run_steps(harness, {[&](HarnessFrame& f) { return shows(f, a, 3); }, press(SDL_SCANCODE_DELETE), prompt_open(),
                      press(SDL_SCANCODE_ESCAPE), [&](HarnessFrame& f) {
                        // Waits for the prompt to close before testing the document, as Escape
                        // arrives some frames after it is pushed.
                        if (f.app.window().trash_prompt) return false;
                        EXPECT_TRUE(shows(f, a, 3));
                        return true;
                      }});
  EXPECT_TRUE(fs::exists(a));
  EXPECT_FALSE(fs::exists(trash_files(harness) / "a.dxf"));
}

// The dialog names a file with quotes between the typographic quotes, unchanged; a click on
// the dimmed backdrop closes it and keeps the file.
TEST_F(TrashWindow, a_backdrop_click_keeps_a_file_whose_name_has_quotes) {
  WindowHarness harness;
  make_folder({"say \"hi\".dxf", "b.dxf"}, harness.work());
  const fs::path quoted = harness.work() / "say \"hi\".dxf";
  harness.arguments() = {quoted.string()};
  const char* artifacts = std::getenv("KORVAINE_TEST_ARTIFACTS");
  // Without the environment variable the capture goes into the current folder.
  const fs::path shot = fs::path(artifacts ? artifacts : ".") / "trash_quoted.png";
  run_steps(harness, {[&](HarnessFrame& f) { return shows(f, quoted, 2); }, press(SDL_SCANCODE_DELETE), prompt_open(),
                      // The backdrop darkens over a few frames, by their measured durations: the
                      // capture waits until it is fully dark, whatever the machine's load.
                      [](HarnessFrame&) { return ImGui::GetCurrentContext()->DimBgRatio >= 1.0f; },
                      [&](HarnessFrame& f) {
                        // This only requests the capture. The next step waits for it to be listed
                        // as written, since the click that follows closes the dialog and would
                        // otherwise change the picture.
                        f.capture(shot);
                        return true;
                      },
                      [&](HarnessFrame&) { return !harness.written_captures.empty(); },
                      [&](HarnessFrame& f) {
                        // A point near the left edge, outside the centred dialog, so the click
                        // lands on the backdrop.
                        f.click(12, 120);
                        return true;
                      },
                      [&](HarnessFrame& f) {
                        if (f.app.window().trash_prompt) return false;
                        EXPECT_TRUE(shows(f, quoted, 2));
                        return true;
                      }});
  EXPECT_TRUE(fs::exists(quoted));
  // The comparison returns a text that describes a mismatch; an empty one means that the capture
  // agrees with the reference within the tolerance.
  EXPECT_EQ(compare_with_reference(shot, fs::path(KORVAINE_WINDOW_REFERENCES) / "trash_quoted.png",
                                   capture_tolerance(0.002)),
            "");
}

}  // namespace
}  // namespace korvaine::test_support
