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

}  // namespace korvaine::xml
