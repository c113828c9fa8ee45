// The CAD worker's pass over STEP and IGES text: non-finite numbers and broken records are
// refused with the line they are on; ordinary text, strings and comments pass.
#include "apps/korvaine/src/document/step/cad_text_check.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace korvaine::document::step {
namespace {

const std::string step_head =
    "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('a;b'),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
    "FILE_SCHEMA(('AUTOMOTIVE_DESIGN'));\nENDSEC;\nDATA;\n";  // seven lines

std::string check_step(const std::string& data, std::uint64_t tolerance = 10) {
  std::istringstream text(step_head + data + "ENDSEC;\nEND-ISO-10303-21;\n");
  auto checked = check_step_text(text, {.max_broken_records = tolerance});
  return checked ? std::string() : checked.error();
}

TEST(CadTextCheck, StepNumbersAndRecords) {
  struct Case {
    const char* name;
    std::string data;
    std::string error;  // empty: accepted
    std::uint64_t tolerance = 10;
  };
  std::string unclosed;
  // Twelve records against the default tolerance of 10 are refused, while the same text with a
  // tolerance of 12 passes, so the limit itself is still allowed.
  for (int k = 0; k < 12; ++k) unclosed += "#1=APPLICATION_CONTEXT(\n";
  // A double ends near 1.8e308: 1e308 passes, -1e309 does not, and 1e-400 merely rounds to zero.
  // The reported line is that of the number, not of its record: -1e309 is on the third data line,
  // hence 7 + 3 = 10.
  const Case cases[] = {
      {"ordinary", "#1=CARTESIAN_POINT('',(0.,-1.5E+10,2.5e-300));\n#2=DIRECTION('',(1.E0,0.,0.));\n", ""},
      {"large but finite", "#1=DIRECTION('',(1e308,1.));\n", ""},
      {"underflow is zero", "#1=DIRECTION('',(1e-400,1.));\n", ""},
      {"nan", "#1=CARTESIAN_POINT('',(0.,0.,0.));\n#2=CARTESIAN_POINT('',(nan,0.,5.));\n",
       "STEP file contains a non-finite number at line 9"},
      {"exponent out of range", "#1=CARTESIAN_POINT('',\n(0.,\n-1e309,0.));\n",
       "STEP file contains a non-finite number at line 10"},
      {"infinity", "#1=CARTESIAN_POINT('',(+Infinity,0.,0.));\n", "STEP file contains a non-finite number at line 8"},
      {"words in strings and comments", "/* nan 1e999 ( */#1=PRODUCT('nan','1e999 (;','it''s (',$);\n", ""},
      {"enumerations and references", "#1=EDGE_CURVE('',#2,#3,#4,.T.);\n#2=VERTEX_POINT('',#5);\n", ""},
      {"twelve unclosed records", unclosed,
       "STEP file is malformed: 12 records are unterminated or unbalanced (the first at line 9)"},
      {"within the tolerance", unclosed, "", 12},
      {"closing parentheses without openers", "#1=A(1));\n#2=B(2));\n#3=C(3));\n",
       "STEP file is malformed: 3 records are unterminated or unbalanced (the first at line 8)", 2},
      {"a string left open", "#1=PRODUCT('open,$);\n",
       "STEP file is malformed: 1 records are unterminated or unbalanced (the first at line 8)", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_step(c.data, c.tolerance), c.error) << c.name;
  }
}

// An IGES file of the given parameter lines (64 columns of data, padded), with a start, global
// and terminate line around them.
std::string iges_file(const std::vector<std::string>& parameters) {
  auto line = [](std::string data, char section, int number) {
    // Data fills columns 1 to 72, the section letter is column 73 and the zero-padded number takes
    // 74 to 80. The resize also cuts longer data.
    data.resize(72, ' ');
    data += section;
    std::string count = std::to_string(number);
    data += std::string(7 - count.size(), '0') + count;
    return data + "\n";
  };
  std::string out = line("", 'S', 1) + line(",,4Hname;", 'G', 1);
  int n = 1;
  for (const std::string& p : parameters) {
    std::string data = p;
    data.resize(64, ' ');
    data += "      1";
    out += line(data, 'P', n++);
  }
  return out + line("S      1G      1P      1", 'T', 1);
}

TEST(CadTextCheck, IgesParameterNumbers) {
  struct Case {
    const char* name;
    std::vector<std::string> parameters;
    std::string error;
  };
  // A Hollerith count covers exactly that many characters: 12H takes in "1e999,nan;;x", delimiters
  // included. In the 70H case, 9 + 55 characters fill the first line's 64 columns and 15 more
  // follow on the next, so the count must skip columns 65 to 80 before 1e999 is seen as a number.
  const Case cases[] = {
      {"ordinary", {"110,0.,-1.5D3,0.,10.,20.,1.E-5;"}, ""},
      {"an exponent out of range", {"110,0.,0.,0.,", "10.,-1e309,0.;"}, "IGES file contains a non-finite number at line 4"},
      {"a D exponent out of range", {"110,1.0D400,0.,0.,10.,20.,0.;"}, "IGES file contains a non-finite number at line 3"},
      {"nan", {"110,0.,0.,nan,10.,20.,0.;"}, "IGES file contains a non-finite number at line 3"},
      {"Hollerith text is no number", {"406,2,12H1e999,nan;;x,5.;"}, ""},
      {"Hollerith text across lines", {"406,1,70H" + std::string(55, 'a'), std::string(15, 'b') + ",1e999;"},
       "IGES file contains a non-finite number at line 4"},
  };
  for (const Case& c : cases) {
    std::istringstream text(iges_file(c.parameters));
    auto checked = check_iges_text(text);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace korvaine::document::step
