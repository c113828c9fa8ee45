#include "apps/korvaine/src/instance/handoff_request.h"

#include <nlohmann/json.hpp>

#include "libs/base/text.h"

namespace korvaine::instance {
using json = nlohmann::json;
using base::make_error;

namespace {

std::string json_string(std::string_view text) {
  return json(std::string(text)).dump();
}

}  // namespace

std::optional<MenuCommand> menu_command_from_word(std::string_view word) {
  for (std::size_t i = 0; i < menu_command_words.size(); ++i) {
    if (menu_command_words[i] == word) return static_cast<MenuCommand>(i);
  }
  return std::nullopt;
}

base::Result<std::string> encode_handoff_request(const HandoffRequest& request) {
  if (std::holds_alternative<ActivateRequest>(request)) return std::string("\"Activate\"");
  if (const auto* open = std::get_if<OpenRequest>(&request)) {
    if (!base::is_valid_utf8(open->path.native())) {
      return make_error("path contains invalid UTF-8 characters");
    }
    return "{\"Open\":" + json_string(open->path.native()) + "}";
  }
  const auto& menu = std::get<MenuRequest>(request);
  return "{\"Menu\":" + json_string(menu_command_word(menu.command)) + "}";
}

base::Result<HandoffRequest> decode_handoff_request(std::string_view text) {
  // The parsed tree merges repeated keys, so members are counted on the parser's key events.
  int top_level_keys = 0;
  json::parser_callback_t count = [&top_level_keys](int depth, json::parse_event_t event, json&) {
    if (event == json::parse_event_t::key && depth == 1) ++top_level_keys;
    return true;
  };
  json value = json::parse(text.begin(), text.end(), count, /*allow_exceptions=*/false,
                           /*ignore_comments=*/false);
  if (value.is_discarded()) return make_error("the instance request is not well-formed JSON");
  if (value.is_string()) {
    if (value.get_ref<const std::string&>() == "Activate") return ActivateRequest{};
    return make_error("unknown instance request");
  }
  if (!value.is_object() || top_level_keys != 1) {
    return make_error("an instance request must be \"Activate\" or an object with one member");
  }
  auto first = value.begin();
  const std::string& key = first.key();
  const json& member = first.value();
  if (!member.is_string()) return make_error("the value of \"" + key + "\" must be a string");
  const std::string& word = member.get_ref<const std::string&>();
  if (key == "Open") {
    if (word.find('\0') != std::string::npos) {
      return make_error("the path of an instance request contains a NUL character");
    }
    return OpenRequest{std::filesystem::path(word)};
  }
  if (key == "Menu") {
    auto command = menu_command_from_word(word);
    if (!command) return make_error("unknown menu command \"" + word + "\"");
    return MenuRequest{*command};
  }
  return make_error("unknown instance request \"" + key + "\"");
}

}  // namespace korvaine::instance
