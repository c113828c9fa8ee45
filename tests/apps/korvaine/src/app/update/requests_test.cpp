/*
 * Passes batches of hand-off requests through handle_requests and drain_requests and checks what
 * they change in the viewer state, the window state and the queue of window commands. The fixture
 * keeps all three from one batch to the next, so a test can open a window or prompt with one
 * batch, or set it directly, and see what the next batch may still do. Prompts and windows hold
 * some menu commands back.
 */
#include "apps/korvaine/src/app/update/requests.h"

#include <gtest/gtest.h>

#include "tests/apps/korvaine/src/app/navigation/state_fixture.h"

namespace korvaine::app {
namespace {

using instance::ActivateRequest;
using instance::HandoffRequest;
using instance::MenuCommand;
using instance::MenuRequest;
using instance::OpenRequest;
using Command = shell::Context::Command;
using Kind = OpenWindow::Kind;

class Requests : public test_support::StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    // Counts the calls instead of showing a dialog, so a test can tell whether an open command got
    // through.
    hooks.show_open_dialog = [this](UpdateContext&) { ++dialogs; };
  }
  // Builds a new context with the current time for each batch; it refers to the fixture's members,
  // so the effects remain visible after it is gone.
  void run(const std::vector<HandoffRequest>& batch) {
    UpdateContext u{*state, window, context, hooks, std::chrono::steady_clock::now()};
    handle_requests(batch, u);
  }
  // Takes the commands out of the context, so a second call returns only what was queued since the
  // first.
  std::vector<Command::Kind> command_kinds() {
    std::vector<Command::Kind> kinds;
    for (const Command& c : context.take_commands()) kinds.push_back(c.kind);
    return kinds;
  }
  // Waits for the first file to be installed and leaves folder_index at 0, so a next command that
  // gets through shows as index 1.
  void open_three_files() {
    const auto files = make_files({"a.dxf", "b.dxf", "c.dxf"});
    open_path(*state, files[0]);
    wait_until_installed();
  }

  WindowState window;
  shell::Context context;
  UpdateHooks hooks;
  int dialogs = 0;
};

TEST_F(Requests, activate_only_restores_and_focuses) {
  run({ActivateRequest{}});
  EXPECT_EQ(command_kinds(), std::vector<Command::Kind>{Command::restore});
  EXPECT_TRUE(window.open_window.none());
  EXPECT_FALSE(state->current_path);
}

TEST_F(Requests, quit_acts_even_with_the_trash_prompt_open) {
  window.trash_prompt = TrashPrompt{"x.dxf", std::nullopt};
  window.open_window = {Kind::help};
  run({MenuRequest{MenuCommand::quit}});
  // Both a trash prompt and a help window are open, yet close is queued, ahead of the restore that
  // ends the batch.
  EXPECT_EQ(command_kinds(), (std::vector<Command::Kind>{Command::close, Command::restore}));
}

TEST_F(Requests, trash_prompt_blocks_every_other_command) {
  open_three_files();
  window.trash_prompt = TrashPrompt{"x.dxf", std::nullopt};
  run({MenuRequest{MenuCommand::preferences}, MenuRequest{MenuCommand::next}, MenuRequest{MenuCommand::open},
       MenuRequest{MenuCommand::fullscreen}});
  EXPECT_TRUE(window.open_window.none());
  EXPECT_EQ(state->folder_index, 0u);
  EXPECT_EQ(dialogs, 0);
  // The blocked fullscreen command leaves no trace here, but the batch still restores the window.
  EXPECT_EQ(command_kinds(), std::vector<Command::Kind>{Command::restore});
}

TEST_F(Requests, a_window_is_replaced_but_document_commands_wait) {
  open_three_files();
  window.open_window = {Kind::help};
  run({MenuRequest{MenuCommand::export_view}, MenuRequest{MenuCommand::next}, MenuRequest{MenuCommand::open}});
  EXPECT_FALSE(window.export_options);
  EXPECT_EQ(state->folder_index, 0u);
  EXPECT_EQ(dialogs, 0);
  run({MenuRequest{MenuCommand::preferences}});
  // The help window gives way to the preferences, and about then replaces those: one open window
  // does not block another.
  EXPECT_TRUE(window.open_window.is(Kind::preferences));
  run({MenuRequest{MenuCommand::about}});
  EXPECT_TRUE(window.open_window.is(Kind::about));
}

TEST_F(Requests, document_commands_wait_for_the_default_material_window) {
  open_three_files();
  window.default_material_window_open = true;
  run({MenuRequest{MenuCommand::open}, MenuRequest{MenuCommand::export_view}, MenuRequest{MenuCommand::delete_file},
       MenuRequest{MenuCommand::previous}, MenuRequest{MenuCommand::next}});
  EXPECT_EQ(dialogs, 0);
  EXPECT_FALSE(window.export_options);
  EXPECT_FALSE(window.trash_prompt);
  EXPECT_EQ(state->folder_index, 0u);
  window.default_material_window_open = false;
  run({MenuRequest{MenuCommand::open}, MenuRequest{MenuCommand::export_view}, MenuRequest{MenuCommand::next}});
  // Open was requested twice, once while blocked. A count of 1 shows that the blocked request was
  // dropped, not kept for later.
  EXPECT_EQ(dialogs, 1);
  ASSERT_TRUE(window.export_options);
  EXPECT_EQ(*window.export_options, default_export_options(state->preferences));
  EXPECT_EQ(state->folder_index, 1u);
  // The export options set by the previous batch do not hold this back, and the prompt names the
  // file that next moved to.
  run({MenuRequest{MenuCommand::delete_file}});
  ASSERT_TRUE(window.trash_prompt);
  EXPECT_EQ(window.trash_prompt->path, state->folder_files[1]);
}

TEST_F(Requests, previous_with_one_file_and_delete_with_none_do_nothing) {
  const auto files = make_files({"only.dxf"});
  open_path(*state, files[0]);
  wait_until_installed();
  run({MenuRequest{MenuCommand::previous}});
  EXPECT_EQ(state->folder_index, 0u);
  EXPECT_FALSE(state->wrap_notice_time);
  // The document stays open; only the folder list is emptied, and that is enough to leave delete
  // without a target.
  state->folder_files.clear();
  run({MenuRequest{MenuCommand::delete_file}});
  EXPECT_FALSE(window.trash_prompt);
}

TEST_F(Requests, export_needs_a_document) {
  run({MenuRequest{MenuCommand::export_view}});
  EXPECT_FALSE(window.export_options);
}

TEST_F(Requests, two_opens_in_a_batch_open_twice_in_order) {
  const auto files = make_files({"a.dxf", "b.dxf"});
  state->preferences.open_files_fullscreen = true;
  const std::uint64_t before = state->open_generation;
  // Both requests name the same file, and the generation still rises by 2: equal requests in a
  // batch are not merged.
  run({OpenRequest{files[1]}, OpenRequest{files[1]}});
  EXPECT_EQ(state->open_generation, before + 2);
  ASSERT_TRUE(state->current_path);
  EXPECT_EQ(*state->current_path, files[1]);
  // Opening into an empty window goes full screen first.
  EXPECT_TRUE(state->fullscreen);
  EXPECT_EQ(command_kinds(), (std::vector<Command::Kind>{Command::fullscreen, Command::restore}));
}

TEST_F(Requests, drain_takes_every_waiting_request_as_one_batch) {
  auto [sender, receiver] = base::make_channel<HandoffRequest>();
  ASSERT_TRUE(sender.send(MenuRequest{MenuCommand::fullscreen}));
  ASSERT_TRUE(sender.send(MenuRequest{MenuCommand::fullscreen}));
  ASSERT_TRUE(sender.send(ActivateRequest{}));
  UpdateContext u{*state, window, context, hooks, std::chrono::steady_clock::now()};
  int recorded = 0;
  EXPECT_EQ(drain_requests(receiver, u, [&](const HandoffRequest&) { ++recorded; }), 3u);
  EXPECT_EQ(recorded, 3);
  // Two toggles cancel out, yet both fullscreen commands are queued, followed by a single restore
  // for the whole batch.
  EXPECT_FALSE(state->fullscreen);
  EXPECT_EQ(command_kinds(), (std::vector<Command::Kind>{Command::fullscreen, Command::fullscreen, Command::restore}));
  EXPECT_EQ(drain_requests(receiver, u), 0u);
  // An empty drain queues nothing, not even the restore that a batch with requests ends with.
  EXPECT_TRUE(command_kinds().empty());
}

}  // namespace
}  // namespace korvaine::app
