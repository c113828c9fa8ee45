// Embedding resolves includes between #line markers, so compile errors name file and line.
#include "apps/korvaine/shaders/embedded_shaders.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/gpu/pipeline.h"

namespace korvaine::shaders {
namespace fixtures {
std::span<const EmbeddedShader> embedded_shaders();
}
namespace {

TEST(EmbeddedShaders, includes_are_resolved_between_line_markers) {
  const auto files = fixtures::embedded_shaders();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "common.glsl");  // sorted by name
  const auto main = shader_source(files, "main.comp");
  ASSERT_TRUE(main);
  EXPECT_EQ(std::string(*main),
            "#version 450\n"
            "#extension GL_GOOGLE_cpp_style_line_directive : require\n"
            "#line 2 \"main.comp\"\n"
            "layout(local_size_x = 1) in;\n"
            "#line 1 \"common.glsl\"\n"
            "// Shared helper, line 1 is this comment.\n"
            "#line 1 \"constants.glsl\"\n"
            "const float TWO = 2.0;\n"
            "#line 3 \"common.glsl\"\n"
            "float twice(float x) {\n"
            "  return x * TWO;\n"
            "}\n"
            "#line 4 \"main.comp\"\n"
            "layout(set = 0, binding = 0) buffer Out { float values[]; } out_data;\n"
            "void main() { out_data.values[0] = twice(21.0); }\n");
  EXPECT_FALSE(shader_source(files, "missing.glsl"));

  auto compiled = gpu::compile_glsl({.label = "korvaine test main",
                                     .stage = gpu::ShaderStageKind::compute,
                                     .source = std::string(*main)});
  EXPECT_TRUE(compiled) << compiled.error();
}

TEST(EmbeddedShaders, compile_errors_name_the_included_file_and_line) {
  struct Case {
    const char* replaced;
    const char* replacement;
    const char* expected;
  };
  const Case cases[] = {
      {"return x * TWO;", "return x * ;", "common.glsl:4:"},
      {"const float TWO = 2.0;", "const float TWO = ;", "constants.glsl:1:"},
      {"twice(21.0); }", "twice(21.0) }", "main.comp:5:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string source(*shader_source(fixtures::embedded_shaders(), "main.comp"));
    const auto at = source.find(c.replaced);
    ASSERT_NE(at, std::string::npos);
    source.replace(at, std::string(c.replaced).size(), c.replacement);
    auto compiled = gpu::compile_glsl({.label = "korvaine test broken",
                                       .stage = gpu::ShaderStageKind::compute,
                                       .source = source});
    ASSERT_FALSE(compiled);
    EXPECT_NE(compiled.error().find(c.expected), std::string::npos) << compiled.error();
  }
}

TEST(EmbeddedShaders, the_renderer_records_are_embedded) {
  const auto records = shader_source("records.glsl");
  ASSERT_TRUE(records);
  EXPECT_NE(records->find("struct MaterialRecord"), std::string_view::npos);
}

}  // namespace
}  // namespace korvaine::shaders
