// A pull reader for the XML subset that 3MF model and relationship parts use: elements,
// attributes, character data, CDATA sections, comments and processing instructions, in UTF-8
// only. A DOCTYPE is refused (the parts have no use for one, and refusing it rules out entity
// expansion). Each event carries the exact byte span of its markup in the input, so callers can
// cut or splice the document by elements.
//
// The reader views the caller's bytes, which must outlive it; names and raw values are views
// into them. Attribute values and text are decoded on request (predefined and numeric entities,
// attribute white space normalised to spaces); a decoded value stays valid until the next
// decode. Errors carry the line and column. Single-thread; one reader per document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace korvaine::threemf {

enum class XmlEventKind : std::uint8_t {
  start_element,
  end_element,
  empty_element,
  text,
  end_of_document
};

struct XmlEvent {
  XmlEventKind kind = XmlEventKind::end_of_document;
  std::string_view name;  // the qualified name as written (elements only)
  std::size_t begin = 0;  // byte offset of the first byte of the markup or text
  std::size_t end = 0;    // byte offset just past it
};

struct XmlAttribute {
  std::string_view name;       // qualified, as written
  std::string_view raw_value;  // between the quotes, undecoded
  bool plain = false;          // holds no entity and no white space to normalise
};

struct XmlPullOptions {
  std::size_t max_depth = 64;  // open elements at once
};

class XmlPullReader {
 public:
  explicit XmlPullReader(std::string_view document, XmlPullOptions options = {});

  // The next event; after end_of_document every call returns it again. Fails with
  // "XML error at line <l>, column <c>: <what>".
  base::Result<XmlEvent> next();

  // The attributes of the last start or empty element, in document order.
  std::span<const XmlAttribute> attributes() const { return attributes_; }
  const XmlAttribute* find_attribute(std::string_view name) const;
  // The decoded value (entities replaced, tabs and line breaks turned into spaces).
  base::Result<std::string_view> decode(const XmlAttribute& attribute);
  // The decoded character data of the last text event (CDATA as it stands).
  base::Result<std::string_view> decode_text();

  // Open elements after the last event: 0 before the document element and after it closes.
  std::size_t depth() const { return open_.size(); }
  // "line <l>, column <c>" of a byte offset (columns count bytes from 1).
  std::string position_text(std::size_t offset) const;

 private:
  base::Error fail(std::size_t offset, std::string_view what) const;
  base::Result<XmlEvent> read_tag();
  base::Result<void> skip_markup_declaration_or_comment();
  base::Result<std::string_view> decode_run(std::string_view raw, std::size_t offset,
                                            bool attribute);

  std::string_view text_;
  XmlPullOptions options_;
  std::size_t at_ = 0;
  bool validated_ = false;
  bool root_seen_ = false;
  bool finished_ = false;
  std::vector<std::string_view> open_;
  std::vector<XmlAttribute> attributes_;
  XmlEvent last_;
  std::string scratch_;
};

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace korvaine::threemf
