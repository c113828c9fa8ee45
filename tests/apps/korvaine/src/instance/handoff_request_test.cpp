#include "apps/korvaine/src/instance/handoff_request.h"

#include <gtest/gtest.h>

namespace korvaine::instance {
namespace {

TEST(HandoffRequest, encodes_compactly) {
  const std::pair<HandoffRequest, std::string_view> cases[] = {
      {ActivateRequest{}, R"("Activate")"},
      {OpenRequest{"/home/ana/Plan \"A\"/x.step"}, R"({"Open":"/home/ana/Plan \"A\"/x.step"})"},
      {OpenRequest{"/tmp/é\n.stl"}, "{\"Open\":\"/tmp/é\\n.stl\"}"},
      {MenuRequest{MenuCommand::fullscreen}, R"({"Menu":"Fullscreen"})"},
      {MenuRequest{MenuCommand::export_view}, R"({"Menu":"Export"})"},
      {MenuRequest{MenuCommand::quit}, R"({"Menu":"Quit"})"},
  };
  for (const auto& [request, text] : cases) {
    auto encoded = encode_handoff_request(request);
    ASSERT_TRUE(encoded.ok());
    EXPECT_EQ(*encoded, text);
    auto decoded = decode_handoff_request(*encoded);
    ASSERT_TRUE(decoded.ok()) << text;
    EXPECT_EQ(*decoded, request);
  }
  auto bad = encode_handoff_request(OpenRequest{"/tmp/\xff.stl"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
}

TEST(HandoffRequest, decoding_accepts_white_space_and_escapes) {
  const std::pair<std::string_view, HandoffRequest> cases[] = {
      {" \n\"Activate\"\t", ActivateRequest{}},
      {R"( { "Open" : "\/a\/b.dxf" } )", OpenRequest{"/a/b.dxf"}},
      {R"({"Menu":"Delete"})", MenuRequest{MenuCommand::delete_file}},
      {R"({"Menu":"Licenses"})", MenuRequest{MenuCommand::licenses}},
      {R"({"Open":""})", OpenRequest{""}},
  };
  for (const auto& [text, request] : cases) {
    auto decoded = decode_handoff_request(text);
    ASSERT_TRUE(decoded.ok()) << text;
    EXPECT_EQ(*decoded, request) << text;
  }
}

TEST(HandoffRequest, decoding_rejects_every_other_form) {
  const std::string_view cases[] = {
      R"({"Menu":"fullscreen"})",
      R"({"Menu":"Settings"})",
      R"({"Close":"/a.stl"})",
      R"({"Open":"/a.stl","Menu":"Quit"})",
      R"({"Open":"/a.stl","Open":"/b.stl"})",
      R"({"Open":7})",
      R"({"Open":["/a.stl"]})",
      R"({})",
      R"("activate")",
      R"(["Activate"])",
      R"("Activate" "Activate")",
      R"({"Open":"/a\u0000.stl"})",
      "",
      "Activate",
  };
  for (std::string_view text : cases) EXPECT_FALSE(decode_handoff_request(text).ok()) << text;
}

}  // namespace
}  // namespace korvaine::instance
