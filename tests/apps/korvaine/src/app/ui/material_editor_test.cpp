// The default-material editor: its tables against the material's defaults, the colour byte
// round trip, and the shell's application of an edit over a real viewer state (the usage list's
// default surfaces, the save and its error).
#include "apps/korvaine/src/app/ui/material_editor.h"

#include <gtest/gtest.h>

#include "apps/korvaine/src/document/surface_material.h"
#include "tests/apps/korvaine/src/app/navigation/state_fixture.h"
#include "tests/apps/korvaine/src/app/ui/headless_window.h"

namespace korvaine::app::ui {
namespace {

// Ties the editor's tables to the struct: a row without help text, or one whose default differs
// from the member initialiser, fails with its label in the message.
TEST(MaterialEditorTables, every_row_has_help_and_reset_gives_the_table_defaults) {
  const DefaultMaterial3d reset{};
  for (const MaterialScalarProperty& row : material_scalar_properties) {
    EXPECT_TRUE(material_property_help(row.label)) << row.label;
    // Each row holds a pointer to a member, so one loop can read every scalar the table lists from
    // the reset material.
    EXPECT_EQ(reset.*row.field, row.default_value) << row.label;
  }
  for (const MaterialColorProperty& row : material_color_properties) {
    EXPECT_TRUE(material_property_help(row.label)) << row.label;
  }
  // The lookup answers with something empty for a label it does not know, here a name that is no
  // row and one that differs only in its capital.
  EXPECT_FALSE(material_property_help("Base colour"));
  EXPECT_FALSE(material_property_help("roughness")) << "labels match exactly";
  EXPECT_EQ(reset.color, (Rgb8{190, 190, 190}));
  EXPECT_EQ(reset.subsurface_color, (Rgb8{0, 0, 0}));
  EXPECT_EQ(reset.sheen_color, (Rgb8{0, 0, 0}));
  // The colour defaults are written out here, since the loop over the colour rows checks only
  // their help. These four are white, unlike the grey and black ones above.
  for (auto field : {&DefaultMaterial3d::specular_color, &DefaultMaterial3d::diffuse_transmission_color,
                     &DefaultMaterial3d::attenuation_color, &DefaultMaterial3d::emission_color}) {
    EXPECT_EQ(reset.*field, (Rgb8{255, 255, 255}));
  }
}

TEST(MaterialEditorColors, every_byte_survives_the_picker_round_trip) {
  // The counter is an int because a byte would wrap from 255 to 0 and never end the loop. A
  // conversion back that cut off the fraction instead of rounding could lose a step wherever b /
  // 255 * 255 falls just below b.
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(color_float_to_byte(color_byte_to_float(std::uint8_t(b))), b);
  }
  EXPECT_EQ(color_float_to_byte(-0.5f), 0);
  EXPECT_EQ(color_float_to_byte(1.5f), 255);
  // NaN compares false with both bounds, so an ordinary range check can let it through, and
  // converting it to an integer is undefined. It needs a defined result, which is 0.
  EXPECT_EQ(color_float_to_byte(std::numeric_limits<float>::quiet_NaN()), 0);
}

// A number beyond its range moves to the nearest bound, so 3.0 becomes 2.5. NaN has no nearest
// bound and is replaced by a fixed value, 400 for the thickness.
TEST(MaterialEditorSanitize, out_of_range_and_non_finite_loaded_values) {
  DefaultMaterial3d m;
  m.ior = 3.0f;
  m.iridescence_thickness = std::numeric_limits<float>::quiet_NaN();
  sanitize_default_material(m);
  EXPECT_EQ(m.ior, 2.5f);
  EXPECT_EQ(m.iridescence_thickness, 400.0f);
}

class MaterialEdit : public test_support::StateFixture {
 protected:
  // The base class goes first, as it prepares the state filled in here. Entry 0 of the usage list
  // is a surface with the default material, entry 1 one with a material of its own; the tests rely
  // on that order.
  void SetUp() override {
    StateFixture::SetUp();
    document::SurfaceMaterial3d own;
    own.base_color = {200, 10, 10, 255};
    state->material_usage = {{.material = document::surface_material_from_default({}), .triangles = 4, .meshes = 1},
                             {.material = own, .triangles = 2, .meshes = 1}};
  }
  // One fixed moment per test, so that the recorded change time can be compared exactly.
  const Clock::time_point now = Clock::now();
};

TEST_F(MaterialEdit, an_unchanged_material_applies_and_saves_nothing) {
  // A slider moved and returned within one frame leaves the material as it was.
  const DefaultMaterial3d before = state->preferences.default_material_3d;
  // The function gets the material from before the edit and compares it with the preferences, so
  // only the net change counts: to 0.2 and back is no edit, no save and no change of view.
  state->preferences.default_material_3d.roughness = 0.2f;
  state->preferences.default_material_3d.roughness = before.roughness;
  EXPECT_FALSE(apply_default_material_edit(*state, before, now));
  EXPECT_TRUE(saved_preferences.empty());
  EXPECT_FALSE(state->view_change_time);
}

TEST_F(MaterialEdit, only_default_surfaces_change_and_the_edit_is_saved) {
  const DefaultMaterial3d before = state->preferences.default_material_3d;
  const document::SurfaceMaterial3d own = state->material_usage[1].material;
  state->preferences.default_material_3d.color = {10, 20, 30};
  ASSERT_TRUE(apply_default_material_edit(*state, before, now));
  EXPECT_TRUE(state->material_usage[0].material.is_default);
  // The expected colour comes from the same conversion that the usage list's default entry was
  // built with. The next check makes sure it has really left the old grey, which a comparison of
  // two unchanged values would not show.
  EXPECT_EQ(state->material_usage[0].material.base_color,
            document::surface_material_from_default(state->preferences.default_material_3d).base_color);
  EXPECT_NE(state->material_usage[0].material.base_color, (document::Rgba8{190, 190, 190, 255}));
  EXPECT_EQ(state->material_usage[1].material.base_color, own.base_color);
  // Asserted, because the next line reads the first element.
  ASSERT_EQ(saved_preferences.size(), 1u);
  EXPECT_EQ(saved_preferences[0].default_material_3d.color, (Rgb8{10, 20, 30}));
  EXPECT_EQ(state->view_change_time, now);
}

TEST_F(MaterialEdit, a_failed_save_keeps_the_value_and_the_error_until_a_save_succeeds) {
  // The fixture's save answers with this value until it is replaced below.
  save_result = base::make_error("Could not write preferences.json: Permission denied");
  DefaultMaterial3d before = state->preferences.default_material_3d;
  state->preferences.default_material_3d.metallic = 0.8f;
  apply_default_material_edit(*state, before, now);
  EXPECT_EQ(state->preferences.default_material_3d.metallic, 0.8f) << "the edit is not undone";
  EXPECT_EQ(state->status_error, "Could not write preferences.json: Permission denied");
  save_result = {};
  // Taken again after the first edit, so that going from 0.8 to 0.7 counts as a change. Without a
  // change nothing would be saved and the old error would stay.
  before = state->preferences.default_material_3d;
  state->preferences.default_material_3d.metallic = 0.7f;
  apply_default_material_edit(*state, before, now);
  EXPECT_FALSE(state->status_error);
}

// Whether the headless window drew something in the colour.
bool drew_color(ImU32 color) {
  ImGuiWindow* window = ImGui::FindWindowByName("headless");
  if (!window) return false;
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    // Child windows draw into lists of their own, so every window whose root is the headless one
    // is searched too.
    if (w != window && w->RootWindow != window) continue;
    // Each vertex carries its packed colour, for text as for shapes. The match is exact and
    // includes the alpha.
    for (const ImDrawVert& v : w->DrawList->VtxBuffer) {
      if (v.col == color) return true;
    }
  }
  return false;
}

TEST(MaterialEditorWindow, reset_restores_every_default_and_a_save_error_shows_in_red) {
  test_support::HeadlessWindow window{{380, 520}};
  DefaultMaterial3d material;
  material.roughness = 0.1f;
  material.ior = 2.2f;
  material.color = {1, 2, 3};
  material.sheen_color = {9, 9, 9};
  std::optional<std::string> error;
  ImVec2 reset_min{}, reset_max{};
  const auto body = [&] {
    default_material_window(material, error, 800);
    // Without an error line the last item is the Reset button.
    if (!error) {
      // Taken anew in each frame without an error, so the click below uses the button's latest
      // place.
      reset_min = ImGui::GetItemRectMin();
      reset_max = ImGui::GetItemRectMax();
    }
  };
  window.frame(body);
  // A second frame lets the layout settle before the button's rectangle is used.
  window.frame(body);
  EXPECT_FALSE(drew_color(IM_COL32(255, 128, 128, 255)));
  window.click(body, {(reset_min.x + reset_max.x) / 2, (reset_min.y + reset_max.y) / 2});
  // Compares the whole material, so fields not altered above must still have their defaults as
  // well.
  EXPECT_EQ(material, DefaultMaterial3d{});
  error = "Could not write preferences.json: Permission denied";
  window.frame(body);
  EXPECT_TRUE(drew_color(IM_COL32(255, 128, 128, 255)));
}

}  // namespace
}  // namespace korvaine::app::ui
