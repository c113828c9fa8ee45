/*
 * Drives the SVG probe's commands in-process and checks the numbers in their JSON output, their
 * error text and their exit status. Each test goes through one helper that gives every run its own
 * pair of streams, so nothing printed by one command reaches the next check. The status is
 * asserted before most parses, because a failed run may leave no JSON to read.
 */
#include "tools/korvaine_svg_probe/probe.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace korvaine::svg_probe {
namespace {

struct Output {
  int status = 0;
  std::string out;
  std::string err;
};

Output probe(const std::vector<std::string>& arguments) {
  std::ostringstream out, err;
  Output result;
  result.status = run(arguments, out, err);
  result.out = out.str();
  result.err = err.str();
  return result;
}

// The radius 1 is too small for a chord of length 10, so SVG scales it up to half the chord:
// radius 5, centre (5, 0).
TEST(SvgProbeTest, PathPrintsOneArcPath) {
  const Output o = probe({"path", "M0 0 A1 1 0 0 1 10 0"});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto json = nlohmann::json::parse(o.out);
  ASSERT_EQ(json["geometry"].size(), 1u);
  const auto& arc = json["geometry"][0]["Path"]["segments"][0]["ArcTo"];
  EXPECT_EQ(arc["center"], nlohmann::json::array({5.0, 0.0}));
  EXPECT_EQ(arc["axis_u"], nlohmann::json::array({5.0, 0.0}));
  EXPECT_EQ(arc["axis_v"], nlohmann::json::array({0.0, 5.0}));
}

// 210mm over 210 view box units is 1 mm per unit, and y is flipped: y' = 297 - y, so the top edge
// y = 0 lands at 297.
TEST(SvgProbeTest, RootPrintsTransformPageAndUnit) {
  const Output o = probe({"root", R"(width="210mm" height="297mm" viewBox="0 0 210 297")"});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto json = nlohmann::json::parse(o.out);
  EXPECT_EQ(json["transform"], nlohmann::json::array({1.0, 0.0, 0.0, -1.0, 0.0, 297.0}));
  EXPECT_EQ(json["page"], nlohmann::json::array({0.0, 0.0, 210.0, 297.0}));
  EXPECT_EQ(json["unit"]["name"], "mm");
  EXPECT_EQ(json["unit"]["size"], 1.0);
}

TEST(SvgProbeTest, OtherCommandsAndErrors) {
  // The rightmost transform applies first: (1, 1) scales to (2, 2), then moves to (12, 22).
  Output o = probe({"transform", "translate(10,20) scale(2)"});
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(nlohmann::json::parse(o.out)["transform"], nlohmann::json::array({2.0, 0.0, 0.0, 2.0, 10.0, 20.0}));
  o = probe({"shape", "circle", R"(r="2")"});
  ASSERT_EQ(o.status, 0);
  EXPECT_TRUE(nlohmann::json::parse(o.out)["geometry"][0].contains("EllipticalArc"));
  o = probe({"shape", "g", ""});
  EXPECT_EQ(nlohmann::json::parse(o.out)["shape"], false);
  o = probe({"style", R"(fill="orange" opacity="0.5")"});
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(nlohmann::json::parse(o.out)["fill"]["Color"], nlohmann::json::array({255, 165, 0}));
  EXPECT_EQ(nlohmann::json::parse(o.out)["opacity"], 0.5);

  o = probe({"path", "M0 0 L1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "unsupported SVG geometry: invalid path data: unexpected end of stream\n");
  o = probe({"transform", "spin(3)"});
  EXPECT_EQ(o.err, "unsupported SVG geometry: invalid transform: invalid ident\n");
  // Status 2 marks arguments the probe cannot use, as against 1 for path data that fails to parse.
  EXPECT_EQ(probe({"shape", "rect"}).status, 2);
  EXPECT_EQ(probe({"root", "width=10"}).status, 2);
  EXPECT_EQ(probe({"bogus", "x"}).status, 2);
}

}  // namespace
}  // namespace korvaine::svg_probe
