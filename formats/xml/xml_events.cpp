#include "formats/xml/xml_events.h"

#include <expat.h>

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

namespace korvaine::xml {

namespace {

struct State {
  XML_Parser parser = nullptr;
  XmlEventHandler* handler = nullptr;
  bool stopped = false;
  bool in_cdata = false;
  bool undefined_entity = false;
  std::string undefined_name;
  std::vector<XmlAttribute> attributes;
  std::unordered_set<std::string> declared_entities;

  void stop() {
    stopped = true;
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* state = static_cast<State*>(data);
  if (state->stopped) return;
  state->attributes.clear();
  for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) state->attributes.push_back({a[0], a[1]});
  if (!state->handler->start_element(name, state->attributes)) state->stop();
}

void XMLCALL on_end(void* data, const XML_Char* name) {
  auto* state = static_cast<State*>(data);
  if (state->stopped) return;
  if (!state->handler->end_element(name)) state->stop();
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
  auto* state = static_cast<State*>(data);
  if (state->stopped) return;
  if (!state->handler->text(std::string_view(text, static_cast<std::size_t>(length)), state->in_cdata)) state->stop();
}

void XMLCALL on_cdata_start(void* data) { static_cast<State*>(data)->in_cdata = true; }
void XMLCALL on_cdata_end(void* data) { static_cast<State*>(data)->in_cdata = false; }

// With a default handler set, expat leaves references to entities of the internal DTD
// unexpanded and reports them here; a name the DTD does not declare (possible only when the DTD
// has an external part, which is never read) is an error like any undefined entity.
void XMLCALL on_skipped_entity(void* data, const XML_Char* name, int is_parameter_entity) {
  auto* state = static_cast<State*>(data);
  if (state->stopped || is_parameter_entity) return;
  if (state->declared_entities.count(name)) {
    if (!state->handler->entity_reference(name)) state->stop();
    return;
  }
  state->undefined_entity = true;
  state->undefined_name = name;
  XML_StopParser(state->parser, XML_FALSE);
}

void XMLCALL on_entity_declaration(void* data, const XML_Char* name, int is_parameter_entity, const XML_Char*, int,
                                   const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  if (!is_parameter_entity) static_cast<State*>(data)->declared_entities.insert(name);
}

// Markup without a handler of its own (setting this handler keeps internal entities unexpanded),
// including references to external entities, which are never loaded.
void XMLCALL on_default(void* data, const XML_Char* text, int length) {
  auto* state = static_cast<State*>(data);
  if (state->stopped || length < 3) return;
  const std::string_view piece(text, static_cast<std::size_t>(length));
  if (piece.front() != '&' || piece.back() != ';' || piece[1] == '#') return;
  if (!state->handler->entity_reference(piece.substr(1, piece.size() - 2))) state->stop();
}

std::string place(XML_Parser parser) {
  return " at line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
         std::to_string(XML_GetCurrentColumnNumber(parser) + 1);
}

}  // namespace

base::Result<XmlReadEnd> read_xml_events(std::span<const std::uint8_t> bytes, XmlEventHandler& handler) {
  State state;
  state.parser = XML_ParserCreate(nullptr);
  if (!state.parser) return base::make_error("out of memory");
  state.handler = &handler;
  XML_SetUserData(state.parser, &state);
  XML_SetElementHandler(state.parser, on_start, on_end);
  XML_SetCharacterDataHandler(state.parser, on_text);
  XML_SetCdataSectionHandler(state.parser, on_cdata_start, on_cdata_end);
  XML_SetDefaultHandler(state.parser, on_default);
  XML_SetSkippedEntityHandler(state.parser, on_skipped_entity);
  XML_SetEntityDeclHandler(state.parser, on_entity_declaration);
  XML_SetParamEntityParsing(state.parser, XML_PARAM_ENTITY_PARSING_NEVER);

  base::Result<XmlReadEnd> result = XmlReadEnd::Completed;
  constexpr std::size_t chunk = 1u << 24;
  std::size_t offset = 0;
  while (true) {
    const std::size_t length = std::min(chunk, bytes.size() - offset);
    const bool last = offset + length == bytes.size();
    const XML_Status status = XML_Parse(state.parser, reinterpret_cast<const char*>(bytes.data() + offset),
                                        static_cast<int>(length), last ? XML_TRUE : XML_FALSE);
    if (state.undefined_entity) {
      result = base::make_error("undefined entity &" + state.undefined_name + ";" + place(state.parser));
      break;
    }
    if (state.stopped) {
      result = XmlReadEnd::Stopped;
      break;
    }
    if (status != XML_STATUS_OK) {
      result = base::make_error(std::string(XML_ErrorString(XML_GetErrorCode(state.parser))) + place(state.parser));
      break;
    }
    offset += length;
    if (last) break;
  }
  XML_ParserFree(state.parser);
  return result;
}

// Stores each event in the recording, then passes it on.
class XmlEventRecorder final : public XmlEventHandler {
 public:
  // Names and values take roughly the document's own size.
  XmlEventRecorder(XmlEventHandler& next, XmlEventRecording& recording, std::size_t document_size)
      : next_(next), r_(recording) {
    r_.text_.reserve(r_.text_.size() + document_size);
  }
  ~XmlEventRecorder() { r_.open_names_ = {}; }

  bool start_element(std::string_view name, std::span<const XmlAttribute> attributes) override {
    const XmlEventRecording::Piece piece = keep(name);
    r_.events_.push_back({XmlEventRecording::Kind::Start, static_cast<std::uint32_t>(attributes.size()), piece});
    for (const auto& a : attributes) {
      r_.attributes_.push_back(keep(a.name));
      r_.attributes_.push_back(keep(a.value));
    }
    r_.open_names_.push_back(piece);
    return next_.start_element(name, attributes);
  }
  bool end_element(std::string_view name) override {
    // The parser checks that the end tag repeats the start tag's name.
    XmlEventRecording::Piece piece = r_.open_names_.empty() ? keep(name) : r_.open_names_.back();
    if (!r_.open_names_.empty()) r_.open_names_.pop_back();
    r_.events_.push_back({XmlEventRecording::Kind::End, 0, piece});
    return next_.end_element(name);
  }
  bool text(std::string_view text, bool cdata) override {
    const auto kind = cdata ? XmlEventRecording::Kind::Cdata : XmlEventRecording::Kind::Text;
    if (!r_.events_.empty() && r_.events_.back().kind == kind &&
        r_.events_.back().text.offset + r_.events_.back().text.length == r_.text_.size()) {
      r_.text_.append(text);
      r_.events_.back().text.length += text.size();
    } else {
      r_.events_.push_back({kind, 0, keep(text)});
    }
    return next_.text(text, cdata);
  }
  bool entity_reference(std::string_view name) override {
    r_.events_.push_back({XmlEventRecording::Kind::Entity, 0, keep(name)});
    return next_.entity_reference(name);
  }

 private:
  XmlEventRecording::Piece keep(std::string_view text) {
    const XmlEventRecording::Piece piece{r_.text_.size(), text.size()};
    r_.text_.append(text);
    return piece;
  }
  XmlEventHandler& next_;
  XmlEventRecording& r_;
};

XmlReadEnd XmlEventRecording::replay(XmlEventHandler& handler) const {
  const auto view = [&](Piece p) { return std::string_view(text_.data() + p.offset, p.length); };
  std::vector<XmlAttribute> attributes;
  const Piece* next_attribute = attributes_.data();
  for (const Event& event : events_) {
    bool go = true;
    switch (event.kind) {
      case Kind::Start:
        attributes.clear();
        for (std::uint32_t i = 0; i < event.attribute_count; ++i, next_attribute += 2) {
          attributes.push_back({view(next_attribute[0]), view(next_attribute[1])});
        }
        go = handler.start_element(view(event.text), attributes);
        break;
      case Kind::End: go = handler.end_element(view(event.text)); break;
      case Kind::Text: go = handler.text(view(event.text), false); break;
      case Kind::Cdata: go = handler.text(view(event.text), true); break;
      case Kind::Entity: go = handler.entity_reference(view(event.text)); break;
    }
    if (!go) return XmlReadEnd::Stopped;
  }
  return XmlReadEnd::Completed;
}

base::Result<XmlReadEnd> read_and_record_xml_events(std::span<const std::uint8_t> bytes, XmlEventHandler& handler,
                                                    XmlEventRecording& recording) {
  XmlEventRecorder recorder(handler, recording, bytes.size());
  return read_xml_events(bytes, recorder);
}

}  // namespace korvaine::xml
