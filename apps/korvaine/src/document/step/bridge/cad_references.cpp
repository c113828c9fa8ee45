/*
 * Finds the file names that STEP text references by searching for two entity keywords, without
 * parsing the records around them. The cycle check opens the starting file, collects its names and
 * follows them with an explicit stack of frames, so a deep chain of files does not deepen the call
 * stack. A map from canonical path to state tells a file still being walked from one already
 * finished.
 */
#include "apps/korvaine/src/document/step/bridge/cad_references.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <utility>

#include "apps/korvaine/src/document/step/bridge/cad_bridge.h"

namespace korvaine::document::step {

namespace {

namespace fs = std::filesystem;

// The quoted first argument after each occurrence of `entity` ("DOCUMENT_FILE('a.stp', …"),
// with doubled quotes undone.
void collect_quoted_arguments(const std::string& text, std::string_view entity, std::vector<std::string>& out) {
  // Resumes one character past the last match, so a keyword without a '(' and a quote after it is
  // skipped without ending the search.
  for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
    std::size_t i = at + entity.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\r' || text[i] == '\n')) ++i;
    if (i >= text.size() || text[i] != '(') continue;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\r' || text[i] == '\n')) ++i;
    if (i >= text.size() || text[i] != '\'') continue;
    std::string name;
    // For 'it''s.stp' the doubled quote adds one quote and the single one after stp ends the name,
    // giving it's.stp.
    for (++i; i < text.size(); ++i) {
      if (text[i] != '\'') {
        name += text[i];
      } else if (i + 1 < text.size() && text[i + 1] == '\'') {
        name += '\'';
        ++i;
      } else {
        break;
      }
    }
    if (!name.empty()) out.push_back(std::move(name));
  }
}

}  // namespace

std::vector<std::string> step_file_references(const std::string& text) {
  std::vector<std::string> names;
  collect_quoted_arguments(text, "DOCUMENT_FILE", names);
  collect_quoted_arguments(text, "APPLIED_EXTERNAL_IDENTIFICATION_ASSIGNMENT", names);
  std::vector<std::string> unique;
  for (std::string& name : names) {
    if (std::find(unique.begin(), unique.end(), name) == unique.end()) unique.push_back(std::move(name));
  }
  return unique;
}

base::Result<void> check_step_reference_graph(const fs::path& path) {
  enum class State { reading, done };
  std::map<fs::path, State> states;
  struct Frame {
    fs::path file;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  auto open = [](const fs::path& file) -> Frame {
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return {file, step_file_references(text), 0};
  };
  // Two spellings such as a/../b.stp and b.stp must give one key, or a cycle could go unseen.
  auto key = [](const fs::path& file) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(file, error);
    return error ? file.lexically_normal() : canonical;
  };
  // Depth first over the files, each read once; a file met again while it is still being read
  // closes a cycle.
  std::vector<Frame> stack;
  states[key(path)] = State::reading;
  stack.push_back(open(path));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      states[key(top.file)] = State::done;
      stack.pop_back();
      continue;
    }
    const std::string& name = top.names[top.next++];
    const fs::path referenced = top.file.parent_path() / name;
    std::error_code error;
    if (!fs::is_regular_file(referenced, error)) continue;  // the reader names missing files
    const auto [state, inserted] = states.try_emplace(key(referenced), State::reading);
    // A finished file met again is no cycle: when A names B and C, and B also names C, C is read
    // once and passed over the second time.
    if (!inserted) {
      if (state->second == State::reading) {
        return base::make_error(std::string(assembly_reference_error) + "form a cycle through " + name);
      }
      continue;
    }
    // Must come last in the loop: growing the stack can move the frames that top and name refer
    // to.
    stack.push_back(open(referenced));
  }
  return {};
}

}  // namespace korvaine::document::step
