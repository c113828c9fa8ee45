// An XML event reader over expat: start and end elements with their names as bytes and their
// attributes (values unescaped and normalised), text and CDATA content, in document order.
//
// No namespace processing: a prefixed name arrives as written ("svg:rect"). External entities
// and external DTDs are never loaded and parameter entities are never parsed. Entities declared
// in an internal DTD are not expanded inside content: their references arrive as
// entity_reference events; an undeclared entity is an error wherever it stands. Attribute values
// get expat's own expansion, bounded by its amplification limit.
//
// One reader per call; the handler runs on the calling thread. The views passed to the handler
// are valid only during the call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/result.h"

namespace korvaine::xml {

struct XmlAttribute {
  std::string_view name;
  std::string_view value;
};

class XmlEventHandler {
 public:
  virtual ~XmlEventHandler() = default;
  // Each returns false to stop reading at once.
  virtual bool start_element(std::string_view name, std::span<const XmlAttribute> attributes) = 0;
  virtual bool end_element(std::string_view name) = 0;
  // Character data in pieces (adjacent calls may split one run); `cdata` inside a CDATA section.
  virtual bool text(std::string_view text, bool cdata) = 0;
  // "&name;" of an entity declared in the document's DTD (never a predefined or character one).
  virtual bool entity_reference(std::string_view name) = 0;
};

enum class XmlReadEnd : std::uint8_t { Completed, Stopped };

// Reads `bytes` to the end or until the handler stops. A malformed document fails with expat's
// message and place: "not well-formed (invalid token) at line 3, column 7" (columns from 1).
base::Result<XmlReadEnd> read_xml_events(std::span<const std::uint8_t> bytes, XmlEventHandler& handler);

// The events of one read kept in memory, so that a second walk over a document needs no second
// parse. Adjacent text events of the same kind are kept as one.
class XmlEventRecording {
 public:
  // Hands the recorded events to `handler` in their order, until it stops.
  XmlReadEnd replay(XmlEventHandler& handler) const;

 private:
  friend class XmlEventRecorder;
  enum class Kind : std::uint8_t { Start, End, Text, Cdata, Entity };
  struct Piece {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  struct Event {
    Kind kind;
    std::uint32_t attribute_count;  // Start: the name and value pieces that follow in attributes_
    Piece text;                     // the name, or the text
  };
  std::string text_;
  std::vector<Event> events_;
  std::vector<Piece> attributes_;  // name, value, name, value, ...
  std::vector<Piece> open_names_;  // while recording: the names of the open elements
};

// As read_xml_events, and keeps every event `handler` receives in `recording` (which should be
// empty).
base::Result<XmlReadEnd> read_and_record_xml_events(std::span<const std::uint8_t> bytes, XmlEventHandler& handler,
                                                    XmlEventRecording& recording);

}  // namespace korvaine::xml
