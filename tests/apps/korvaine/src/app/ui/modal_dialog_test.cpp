// The modal dialog in a headless ImGui context: frames are driven by hand with the pointer and
// the keys of each frame, as the shell would hand them over.
#include "apps/korvaine/src/app/ui/modal_dialog.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/imgui_context.h"

namespace korvaine::app::ui {
namespace {

constexpr const char* dialog_id = "test_modal";

struct FrameInput {
  std::optional<ImVec2> click;  // a primary press and release at this point
  bool enter = false;
  bool escape = false;
};

// One frame with the dialog (when `show`), the body drawing a button and optionally a combo.
class ModalHarness {
 public:
  ModalHarness() : context_({800, 600}) {}

  ModalDialogOutcome frame(const FrameInput& input, bool body_result = true, bool with_combo = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60;
    // The press lands in this frame; the release in the next one.
    if (input.click) io.MousePos = *input.click;
    io.MouseDown[0] = input.click.has_value();
    ImGui::NewFrame();
    ModalDialogOutcome outcome = show_modal_dialog(
        {.id = dialog_id, .min_width_pt = 300, .enter_pressed = input.enter, .escape_pressed = input.escape}, [&] {
          ImGui::TextUnformatted("A dialog body");
          if (with_combo && ImGui::BeginCombo("##choice", "first")) {
            combo_was_open = true;
            ImGui::Selectable("first");
            ImGui::Selectable("second");
            ImGui::EndCombo();
          }
          dialog_min = ImGui::GetWindowPos();
          dialog_max = {dialog_min.x + ImGui::GetWindowSize().x, dialog_min.y + ImGui::GetWindowSize().y};
          combo_min = with_combo ? ImGui::GetItemRectMin() : ImVec2{};
          return body_result;
        });
    // Asked inside the frame, from the same id stack the dialog was opened from.
    open_after_frame = ImGui::IsPopupOpen(dialog_id);
    ImGui::Render();
    io.MouseDown[0] = false;
    return outcome;
  }

  // Frames without input until the dialog has its size.
  void settle() {
    for (int i = 0; i < 3; ++i) frame({});
  }

  bool popup_open() const { return open_after_frame; }

  ImVec2 dialog_min{}, dialog_max{}, combo_min{};
  bool combo_was_open = false;
  bool open_after_frame = false;

 private:
  test_support::ImGuiTestContext context_;
};

TEST(ModalDialog, is_centred_and_shown_while_nothing_closes_it) {
  ModalHarness h;
  h.settle();
  const ModalDialogOutcome outcome = h.frame({});
  EXPECT_TRUE(outcome.shown);
  EXPECT_FALSE(outcome.closed());
  EXPECT_TRUE(h.popup_open());
  EXPECT_GE(h.dialog_max.x - h.dialog_min.x, 300.0f);
  EXPECT_NEAR((h.dialog_min.x + h.dialog_max.x) / 2, 400.0f, 1.0f);
  EXPECT_NEAR((h.dialog_min.y + h.dialog_max.y) / 2, 300.0f, 1.0f);
}

struct InputCase {
  std::string name;
  bool escape = false;
  bool enter = false;
  enum { none, outside, inside } click = none;
  ModalDismissal dismissed = ModalDismissal::none;
  bool enter_reported = false;
};

class ModalDialogInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(ModalDialogInput, closes_or_reports_as_the_input_says) {
  const InputCase& c = GetParam();
  ModalHarness h;
  h.settle();
  FrameInput input{.enter = c.enter, .escape = c.escape};
  if (c.click == InputCase::outside) input.click = ImVec2{10, 10};
  if (c.click == InputCase::inside) input.click = ImVec2{h.dialog_min.x + 20, h.dialog_min.y + 8};
  const ModalDialogOutcome outcome = h.frame(input);
  EXPECT_TRUE(outcome.shown);
  EXPECT_EQ(outcome.dismissed, c.dismissed);
  EXPECT_EQ(outcome.enter_pressed, c.enter_reported);
  EXPECT_EQ(h.popup_open(), c.dismissed == ModalDismissal::none);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ModalDialogInput,
    ::testing::Values(InputCase{.name = "escape_closes", .escape = true, .dismissed = ModalDismissal::escape},
                      InputCase{.name = "backdrop_click_closes", .click = InputCase::outside,
                                .dismissed = ModalDismissal::backdrop_click},
                      InputCase{.name = "click_inside_keeps_it", .click = InputCase::inside},
                      InputCase{.name = "enter_is_reported_and_keeps_it", .enter = true, .enter_reported = true}),
    [](const auto& info) { return info.param.name; });

TEST(ModalDialog, body_returning_false_closes_it_and_a_later_call_opens_it_again) {
  ModalHarness h;
  h.settle();
  const ModalDialogOutcome closing = h.frame({}, false);
  EXPECT_TRUE(closing.closed_by_body);
  EXPECT_FALSE(h.popup_open());
  const ModalDialogOutcome reopened = h.frame({});
  EXPECT_TRUE(reopened.shown);
  EXPECT_TRUE(h.popup_open());
}

// A click on the backdrop and Escape each close an open drop-down of the dialog alone; the next
// one closes the dialog.
TEST(ModalDialog, a_click_outside_or_escape_closes_an_open_drop_down_not_the_dialog) {
  struct Case {
    const char* name;
    FrameInput input;
    ModalDismissal then;
  };
  for (const Case& c : {Case{"click outside", {.click = ImVec2{790, 590}}, ModalDismissal::backdrop_click},
                        Case{"escape", {.escape = true}, ModalDismissal::escape}}) {
    SCOPED_TRACE(c.name);
    ModalHarness h;
    for (int i = 0; i < 3; ++i) h.frame({}, true, true);
    // Open the combo with a click on it, then let the release arrive.
    h.frame({.click = ImVec2{h.combo_min.x + 5, h.combo_min.y + 5}}, true, true);
    h.frame({}, true, true);
    h.combo_was_open = false;
    h.frame({}, true, true);
    ASSERT_TRUE(h.combo_was_open) << "the drop-down did not open";
    const ModalDialogOutcome outcome = h.frame(c.input, true, true);
    EXPECT_EQ(outcome.dismissed, ModalDismissal::none);
    EXPECT_TRUE(h.popup_open());
    h.combo_was_open = false;
    h.frame({}, true, true);
    h.frame({}, true, true);
    EXPECT_FALSE(h.combo_was_open) << "the drop-down is still open";
    // With the drop-down gone, the same input closes the dialog.
    EXPECT_EQ(h.frame(c.input, true, true).dismissed, c.then);
  }
}

}  // namespace
}  // namespace korvaine::app::ui
