#include "formats/xml/xml_events.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace korvaine::xml {
namespace {

// Records the events as one line of text.
class Recorder final : public XmlEventHandler {
 public:
  std::string log;
  bool start_element(std::string_view name, std::span<const XmlAttribute> attributes) override {
    log += "<" + std::string(name);
    for (const auto& a : attributes) log += " " + std::string(a.name) + "=" + std::string(a.value);
    log += ">";
    return true;
  }
  bool end_element(std::string_view name) override {
    log += "</" + std::string(name) + ">";
    return true;
  }
  bool text(std::string_view text, bool cdata) override {
    log += cdata ? "[" + std::string(text) + "]" : std::string(text);
    return true;
  }
  bool entity_reference(std::string_view name) override {
    log += "{" + std::string(name) + "}";
    return true;
  }
};

base::Result<XmlReadEnd> read(const std::string& text, Recorder& recorder) {
  return read_xml_events({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, recorder);
}

TEST(XmlEventsTest, EventsInDocumentOrder) {
  Recorder r;
  auto result = read("<?xml version='1.0'?><!DOCTYPE a [<!ENTITY e 'x'>]>"
                     "<s:a k=' 1&#10;2 &amp; ' s:b='&e;'>t&lt;<![CDATA[c]]><b/>&e;</s:a>",
                     r);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, XmlReadEnd::Completed);
  EXPECT_EQ(r.log, "<s:a k= 1\n2 &  s:b=x>t<[c]<b></b>{e}</s:a>");
}

TEST(XmlEventsTest, MalformedDocumentsGiveExpatsMessageAndPlace) {
  struct Case {
    std::string text;
    std::string error;
  };
  for (const Case& c : {Case{"<a>\n<b></a>", "mismatched tag at line 2, column 6"},
                        Case{"<a>&nbsp;</a>", "undefined entity at line 1, column 4"},
                        Case{"<a x='&nbsp;'/>", "undefined entity at line 1, column 1"},
                        Case{"<a>\xff</a>", "not well-formed (invalid token) at line 1, column 4"},
                        Case{"", "no element found at line 1, column 1"}}) {
    Recorder r;
    auto result = read(c.text, r);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
}

TEST(XmlEventsTest, ExternalEntitiesAreNeverLoaded) {
  const auto secret = std::filesystem::temp_directory_path() / "korvaine_xml_secret.txt";
  std::ofstream(secret) << "SECRET";
  Recorder r;
  auto result = read("<!DOCTYPE a [<!ENTITY x SYSTEM 'file://" + secret.string() + "'>]><a>&x;</a>", r);
  std::filesystem::remove(secret);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(r.log.find("SECRET"), std::string::npos);
  EXPECT_EQ(r.log, "<a>{x}</a>");
}

TEST(XmlEventsTest, AttributeAmplificationIsRefused) {
  std::string dtd = "<!DOCTYPE a [<!ENTITY e0 'xxxxxxxxxx'>";
  for (int i = 1; i < 10; ++i) {
    dtd += "<!ENTITY e" + std::to_string(i) + " '";
    for (int k = 0; k < 10; ++k) dtd += "&e" + std::to_string(i - 1) + ";";
    dtd += "'>";
  }
  Recorder r;
  auto result = read(dtd + "]><a v='&e9;'/>", r);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("amplification"), std::string::npos) << result.error();
}

class Stopper final : public XmlEventHandler {
 public:
  int starts = 0;
  bool start_element(std::string_view, std::span<const XmlAttribute>) override { return ++starts < 2; }
  bool end_element(std::string_view) override { return true; }
  bool text(std::string_view, bool) override { return true; }
  bool entity_reference(std::string_view) override { return true; }
};

TEST(XmlEventsTest, HandlerCanStop) {
  Stopper stopper;
  const std::string text = "<a><b/><c/><d/></a>";
  auto result = read_xml_events({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, stopper);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, XmlReadEnd::Stopped);
  EXPECT_EQ(stopper.starts, 2);
}

TEST(XmlEventsTest, ARecordingReplaysWhatTheReadHandedOut) {
  XmlEventRecording recording;
  Recorder first;
  {
    // The document's bytes are gone before the replay: the recording holds its own text.
    const std::string text =
        "<!DOCTYPE a [<!ENTITY e 'x'>]><s:a k=' 1&#10;2 &amp; ' s:b='&e;'>t&lt;u<![CDATA[c]]>v<b q=''/>&e;"
        "<c>w</c></s:a>";
    auto read = read_and_record_xml_events({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, first,
                                           recording);
    ASSERT_TRUE(read.ok()) << read.error();
  }
  Recorder second;
  EXPECT_EQ(recording.replay(second), XmlReadEnd::Completed);
  EXPECT_EQ(second.log, first.log);
  EXPECT_EQ(second.log, "<s:a k= 1\n2 &  s:b=x>t<u[c]v<b q=></b>{e}<c>w</c></s:a>");
  Stopper stopper;
  EXPECT_EQ(recording.replay(stopper), XmlReadEnd::Stopped);
  EXPECT_EQ(stopper.starts, 2);
}

}  // namespace
}  // namespace korvaine::xml
