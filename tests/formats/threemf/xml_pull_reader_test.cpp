// The 3MF XML pull reader: events with exact byte spans, decoding, and refusals.
#include "formats/threemf/xml_pull_reader.h"

#include <gtest/gtest.h>

#include "tests/support/hostile_bytes.h"

namespace korvaine::threemf {
namespace {

// Owns copies of the name and of the matched bytes, so a collected list stays usable without the
// reader or the text it was made from.
struct Seen {
  XmlEventKind kind;
  std::string name;
  std::string span;
};

// Drains the reader until end_of_document, which closes the list and is not stored in it. On an
// error the events gathered so far are dropped, so a test sees either a complete stream or one
// message.
base::Result<std::vector<Seen>> events_of(std::string_view text, XmlPullOptions options = {}) {
  XmlPullReader xml(text, options);
  std::vector<Seen> out;
  for (;;) {
    auto e = xml.next();
    if (!e.ok()) return std::move(e).take_error();
    if (e->kind == XmlEventKind::end_of_document) return out;
    // begin and end are byte offsets into the whole input, byte order mark included, with end
    // exclusive.
    out.push_back(
        {e->kind, std::string(e->name), std::string(text.substr(e->begin, e->end - e->begin))});
  }
}

TEST(XmlPullReader, reports_elements_and_text_with_their_byte_spans) {
  const std::string text =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c --><m:a "
      "x='1'>hi<b/><![CDATA[<raw>]]></m:a>\n";
  auto events = events_of(text);
  ASSERT_TRUE(events.ok()) << events.error();
  // The byte order mark, the declaration, the comment and the line breaks outside the root give no
  // events, and the empty b element gives one event, not a start and an end.
  ASSERT_EQ(events->size(), 5u);
  EXPECT_EQ((*events)[0].kind, XmlEventKind::start_element);
  EXPECT_EQ((*events)[0].name, "m:a");
  EXPECT_EQ((*events)[0].span, "<m:a x='1'>");
  EXPECT_EQ((*events)[1].span, "hi");
  EXPECT_EQ((*events)[2].kind, XmlEventKind::empty_element);
  EXPECT_EQ((*events)[2].span, "<b/>");
  EXPECT_EQ((*events)[3].span, "<![CDATA[<raw>]]>");
  EXPECT_EQ((*events)[4].kind, XmlEventKind::end_element);
  EXPECT_EQ((*events)[4].span, "</m:a>");
}

TEST(XmlPullReader, decodes_entities_and_normalises_attribute_white_space) {
  XmlPullReader xml("<a v=\"&lt;&amp;&#65;&#x42;&quot;\t1\r\n2\">x&gt;&apos;</a>");
  ASSERT_TRUE(xml.next().ok());
  // The lookup needs the element that next() has just returned. In the value the tab becomes one
  // space and CR LF together become one, while the references to 65 and hex 42 give A and B.
  auto value = xml.decode(*xml.find_attribute("v"));
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(*value, "<&AB\" 1 2");
  ASSERT_TRUE(xml.next().ok());
  auto text = xml.decode_text();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "x>'");
}

TEST(XmlPullReader, refuses_malformed_documents_with_line_and_column) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Columns count from 1. A mismatch points at the start of the end tag, an unclosed document one
  // past its last character (6 characters, column 7), and a repeated attribute at the opening
  // quote of its second value. Invalid UTF-8 is reported at the start of the document, not at the
  // bad byte.
  const Case cases[] = {
      {"doctype", "<!DOCTYPE m [<!ENTITY a \"&b;&b;\"><!ENTITY b \"x\">]>\n<m>&a;</m>",
       "XML error at line 1, column 1: a DOCTYPE is not allowed"},
      {"mismatch", "<a>\n  <b></a>",
       "XML error at line 2, column 6: end tag </a> does not match <b>"},
      {"unclosed", "<a><b>", "XML error at line 1, column 7: the document ends inside <b>"},
      {"two roots", "<a/><b/>", "XML error at line 1, column 5: a second document element <b>"},
      {"repeated attribute", "<a x='1' x='2'/>",
       "XML error at line 1, column 12: attribute x is repeated"},
      {"bad utf8", "<a>\xC3\x28</a>",
       "XML error at line 1, column 1: the document is not valid UTF-8"},
      {"other encoding", "<?xml version='1.0' encoding='ISO-8859-1'?><a/>",
       "XML error at line 1, column 1: encoding ISO-8859-1 is not UTF-8"},
      {"empty", "", "XML error at line 1, column 1: the document has no element"},
      {"text outside", "<a/>junk",
       "XML error at line 1, column 5: text outside the document element"},
  };
  for (const Case& c : cases) {
    auto events = events_of(c.text);
    ASSERT_FALSE(events.ok()) << c.name;
    EXPECT_EQ(events.error(), c.expected) << c.name;
  }
}

TEST(XmlPullReader, undefined_entities_fail_when_decoded) {
  XmlPullReader xml("<a v='&nbsp;'/>");
  // next() accepts the element: the entity is looked up only by decode(), which reports the column
  // of the ampersand.
  ASSERT_TRUE(xml.next().ok());
  auto value = xml.decode(*xml.find_attribute("v"));
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error(), "XML error at line 1, column 7: undefined entity &nbsp;");
}

TEST(XmlPullReader, nesting_past_the_limit_fails_without_recursion) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  // Each tag takes 3 bytes, so the 65th, the first past the default limit, starts at column 64 * 3
  // + 1 = 193.
  auto events = events_of(deep);
  ASSERT_FALSE(events.ok());
  EXPECT_EQ(events.error(),
            "XML error at line 1, column 193: nesting exceeds the limit of 64 levels");
  // With the limit out of the way all 100000 elements are open at once, and the remaining error is
  // the missing end tags.
  auto wide = events_of(deep, {.max_depth = 200000});
  ASSERT_FALSE(wide.ok());
  EXPECT_TRUE(wide.error().ends_with("the document ends inside <a>")) << wide.error();
}

TEST(XmlPullReader, hostile_variants_end_in_an_event_stream_or_an_error) {
  const std::string valid =
      "<?xml version='1.0'?><model a=\"1 &amp; 2\"><x "
      "y='&#x10FFFF;'>t&lt;</x><![CDATA[c]]></model>";
  test_support::for_each_hostile_variant(valid, [&](const test_support::HostileVariant& v) {
    XmlPullReader xml(v.text());
    // The intact document needs 7 calls, so the cap turns a reader that stops advancing into a
    // failure instead of a hang.
    for (int guard = 0; guard < 1000; ++guard) {
      auto e = xml.next();
      if (!e.ok()) {
        EXPECT_TRUE(e.error().starts_with("XML error at line ")) << v.label;
        return;
      }
      // Decoding may fail on damaged entities, so its result is dropped; the calls are made after
      // each event, whatever its kind.
      for (const XmlAttribute& a : xml.attributes()) (void)xml.decode(a);
      (void)xml.decode_text();
      if (e->kind == XmlEventKind::end_of_document) return;
    }
    ADD_FAILURE() << v.label << ": no end of document";
  });
}

}  // namespace
}  // namespace korvaine::threemf
