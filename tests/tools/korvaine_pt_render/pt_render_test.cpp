#include "tools/korvaine_pt_render/pt_render.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_folder.h"

namespace korvaine::pt_render {
namespace {

struct ToolRun {
  int status;
  std::string out, err;
};

ToolRun run_tool(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int status = run(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(PtRenderTest, TheProbePrintsItsStages) {
  ToolRun r = run_tool({"--probe"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stage 3\nstage 4\nstage 7\nstage 8\ncreated\n");
}

TEST(PtRenderTest, ABrokenObjGivesTheReadersError) {
  test_support::TempFolder folder;
  std::string path = (folder.path() / "broken.obj").string();
  std::ofstream(path) << "v 1 2 3\nv 1.2.3 0 0\nf 1 2 3\n";
  ToolRun r = run_tool({path, "--size", "8x8", "--frames", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
}

TEST(PtRenderTest, RendersSyntheticScenesAndFiles) {
  test_support::TempFolder folder;
  std::string stl = (folder.path() / "tri.stl").string();
  std::ofstream(stl) << "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
                        "endloop\nendfacet\nendsolid t\n";
  std::string exr = (folder.path() / "out.exr").string(), png = (folder.path() / "out.png").string();
  ToolRun a = run_tool({"synthetic:cornell", "--size", "16x16", "--frames", "2", "--stats", "--out", exr});
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_NE(a.out.find("\"rays_per_sample\""), std::string::npos);
  ToolRun b = run_tool({stl, "--size", "8x8", "--frames", "1", "--out", png});
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_TRUE(std::ifstream(exr).good());
  EXPECT_TRUE(std::ifstream(png).good());
  ToolRun c = run_tool({"synthetic:teapot"});
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.err.find("Unknown synthetic scene \"teapot\""), std::string::npos);
}

}  // namespace
}  // namespace korvaine::pt_render
