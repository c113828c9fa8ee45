// The move-to-trash dialog: its question keeps quotes and replaces invalid UTF-8, Enter
// confirms, Escape cancels, and without a key the dialog waits.
#include "apps/korvaine/src/app/ui/delete_file_dialog.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include "tests/support/imgui_context.h"

namespace korvaine::app::ui {
namespace {

// Path bytes as the dialog receives them and the exact UTF-8 question they must produce.
struct QuestionCase {
  const char* path;
  const char* question;
};

class DeleteFileQuestion : public ::testing::TestWithParam<QuestionCase> {};

TEST_P(DeleteFileQuestion, names_the_file_between_typographic_quotes) {
  EXPECT_EQ(delete_file_question(GetParam().path), GetParam().question);
}

// The literals are split after \x9C where the file name starts with a or b, because a hex escape
// would otherwise swallow those letters as further digits; "say" needs no split. In the last case
// the lone byte 0xFF is not valid UTF-8 and comes out as EF BF BD, the replacement character.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteFileQuestion,
    ::testing::Values(
        QuestionCase{"/plans/a.dxf", "Move \xE2\x80\x9C" "a.dxf\xE2\x80\x9D to the trash?"},
        QuestionCase{"/plans/say \"hi\".dxf", "Move \xE2\x80\x9Csay \"hi\".dxf\xE2\x80\x9D to the trash?"},
        QuestionCase{"/plans/bad\xFF.svg", "Move \xE2\x80\x9C" "bad\xEF\xBF\xBD.svg\xE2\x80\x9D to the trash?"}));

struct KeyCase {
  bool enter, escape;
  DeleteFileChoice choice;
};

class DeleteFileKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(DeleteFileKeys, enter_confirms_and_escape_cancels) {
  test_support::ImGuiTestContext context({800, 600});
  // The prompt also carries an error text, so the keys are tried with a failed earlier move on
  // record.
  const TrashPrompt prompt{.path = "/plans/a.dxf", .error = "Could not move /plans/a.dxf to the trash: busy"};
  DeleteFileChoice choice = DeleteFileChoice::none;
  // The popup opens in the first frame and shows its body from the second.
  for (int frame = 0; frame < 3; ++frame) {
    ImGui::GetIO().DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    // Keys count only in the third frame, when the body is already showing; the two frames before
    // it must report none. Each frame overwrites choice, so the final check sees the third frame's
    // answer.
    const bool keys = frame == 2;
    choice = delete_file_dialog(prompt, keys && GetParam().enter, keys && GetParam().escape);
    ImGui::Render();
    if (!keys) {
      EXPECT_EQ(choice, DeleteFileChoice::none);
    }
  }
  EXPECT_EQ(choice, GetParam().choice);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeleteFileKeys,
                         ::testing::Values(KeyCase{false, false, DeleteFileChoice::none},
                                           KeyCase{true, false, DeleteFileChoice::confirm},
                                           KeyCase{false, true, DeleteFileChoice::cancel}));

}  // namespace
}  // namespace korvaine::app::ui
