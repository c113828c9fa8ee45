/*
 * Scans CAD text once, front to back, for numbers that strtod turns into infinity, for words such
 * as nan, and for STEP records that do not close properly. The STEP check is a character state
 * machine fed in chunks; the IGES check splits the parameter columns of each line into tokens.
 * Both give their words to non_finite_word and stop at the first bad number, while broken STEP
 * records are only counted until the end. check_cad_file opens a file and picks the check.
 */
#include "apps/korvaine/src/document/step/cad_text_check.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace korvaine::document::step {
namespace {

constexpr std::size_t chunk_bytes = 1 << 20;
constexpr std::size_t max_word_chars = 4096;  // longer words are no numbers worth reading

// Calls `each(c)` for every byte of `text`, in pieces.
template <class Each>
void for_each_byte(std::istream& text, Each&& each) {
  std::vector<char> chunk(chunk_bytes);
  while (text) {
    text.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // A short last read sets the stream's fail state but still delivers gcount bytes, so they are
    // handled before the loop condition is tested again.
    const auto got = static_cast<std::size_t>(text.gcount());
    for (std::size_t k = 0; k < got; ++k) {
      if (!each(chunk[k])) return;
    }
    if (got == 0) break;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A word that is a real which is not finite: "1e309", "-1.E400", "nan", "+Inf", "infinity".
// With `d_exponent`, D starts an exponent as E does (IGES).
bool non_finite_word(std::string word, bool d_exponent) {
  if (word.empty()) return false;
  std::size_t body = word[0] == '+' || word[0] == '-' ? 1 : 0;
  std::string name;
  for (std::size_t k = body; k < word.size(); ++k) name += lower(word[k]);
  if (name == "nan" || name == "inf" || name == "infinity") return true;
  // A digit, or a point with a digit after it, must follow the optional sign, so names and
  // enumerations such as .T. are left alone.
  const bool numeric = body < word.size() &&
                       (is_digit(word[body]) || (word[body] == '.' && body + 1 < word.size() && is_digit(word[body + 1])));
  if (!numeric) return false;
  bool real = false;
  for (char& c : word) {
    if (d_exponent && (c == 'D' || c == 'd')) c = 'E';
    if (c == '.' || c == 'E' || c == 'e') real = true;
  }
  if (!real) return false;  // integers are counts and ids, never coordinates
  char* end = nullptr;
  const double value = std::strtod(word.c_str(), &end);
  // strtod must use up the whole word: 1e309 overflows to infinity and counts, 1e309x does not,
  // and 1e-400 underflows to a finite value.
  return end == word.c_str() + word.size() && !std::isfinite(value);
}

bool word_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' || c == '+' ||
         c == '-' || c == '#';
}

base::Error non_finite(const char* kind, std::uint64_t line) {
  return base::make_error(std::string(kind) + " file contains a non-finite number at line " + std::to_string(line));
}

}  // namespace

base::Result<void> check_step_text(std::istream& text, const CadTextCheckOptions& options) {
  enum class State { Normal, String, StringQuote, Slash, Comment, CommentStar };
  State state = State::Normal;
  std::uint64_t line = 1, word_line = 1, depth = 0, broken = 0, first_broken_line = 0;
  std::uint64_t bad_number_line = 0;
  std::string word;
  bool pending_reference = false;  // a "#n" just ended: an '=' after it starts a record
  std::uint64_t opened_line = 1;   // where the open string or comment, or the last '(' at depth 0, began
  // Setting depth to 0 starts over at the next record, so one missing ')' counts as one broken
  // record and not as one for each record that follows.
  auto record_broken = [&](std::uint64_t at) {
    if (broken++ == 0) first_broken_line = at;
    depth = 0;
  };
  // A word right before '(' is an entity name and is not tested, nor is a word outside
  // parentheses: in #5=CARTESIAN_POINT('',(1.5,0.)); only 1.5 and 0. are tested.
  auto end_word = [&](char terminator) {
    if (word.empty()) return;
    if (word[0] == '#') {
      pending_reference = true;
    } else if (depth > 0 && terminator != '(' && non_finite_word(word, false)) {
      bad_number_line = word_line;
    }
    word.clear();
  };
  auto normal = [&](char c) {
    if (word_char(c) && !(c == '#' && !word.empty())) {
      if (word.empty()) word_line = line;
      if (word.size() < max_word_chars) word += c;
      return;
    }
    end_word(c);
    // Blanks keep the reference pending, so "#7 =" is read like "#7="; any other character settles
    // it.
    if (pending_reference && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      pending_reference = false;
      if (c == '=' && depth > 0) record_broken(line);  // a record starts inside the one before
    }
    switch (c) {
      case '(':
        if (depth++ == 0) opened_line = line;
        break;
      case ')':
        if (depth == 0) record_broken(line);
        else --depth;
        break;
      case ';':
        if (depth != 0) record_broken(line);
        break;
      case '\'':
        state = State::String;
        if (depth == 0) opened_line = line;
        break;
      case '/': state = State::Slash; break;
      default: break;
    }
  };
  for_each_byte(text, [&](char c) {
    switch (state) {
      case State::Normal: normal(c); break;
      case State::String:
        if (c == '\'') state = State::StringQuote;
        break;
      case State::StringQuote:  // '' inside a string is a quote
        if (c == '\'') {
          state = State::String;
        } else {
          // The quote before c closed the string, so c is ordinary text and must be handled now,
          // or a ')' or ';' here would be lost.
          state = State::Normal;
          normal(c);
        }
        break;
      case State::Slash:
        if (c == '*') {
          state = State::Comment;
          if (depth == 0) opened_line = line;
        } else {
          state = State::Normal;
          normal(c);
        }
        break;
      case State::Comment:
        if (c == '*') state = State::CommentStar;
        break;
      case State::CommentStar:
        state = c == '/' ? State::Normal : c == '*' ? State::CommentStar : State::Comment;
        break;
    }
    if (c == '\n') ++line;
    return bad_number_line == 0;
  });
  if (bad_number_line == 0 && state == State::Normal) end_word('\n');
  if (bad_number_line != 0) return non_finite("STEP", bad_number_line);
  // A string, comment or list left open adds one broken record, placed at the line where the
  // outermost of them began.
  if (state == State::String || state == State::Comment || state == State::CommentStar || depth != 0) {
    record_broken(opened_line);
  }
  // At the default of 10, ten broken records pass and an eleventh fails the file.
  if (broken > options.max_broken_records) {
    return base::make_error("STEP file is malformed: " + std::to_string(broken) +
                            " records are unterminated or unbalanced (the first at line " +
                            std::to_string(first_broken_line) + ")");
  }
  return {};
}

base::Result<void> check_iges_text(std::istream& text) {
  // Fixed 80-column lines: the section letter in column 73, parameter data in columns 1 to 64.
  char parameter_delimiter = ',', record_delimiter = ';';
  bool delimiters_read = false;
  std::string line_text, token;
  std::uint64_t line = 0, token_line = 0, hollerith = 0;
  while (std::getline(text, line_text)) {
    ++line;
    while (!line_text.empty() && (line_text.back() == '\r' || line_text.back() == ' ')) line_text.pop_back();
    // The section letter and sequence number end the line (columns 73 to 80 of a well-formed
    // line; a line with inserted text keeps them last), the directory pointer before them.
    if (line_text.size() < 8) continue;
    const char section = line_text[line_text.size() - 8];
    // An 80-character line gives 64, which leaves out the pointer in columns 65 to 72; a line
    // shorter than 16 has no data.
    const std::size_t data_end = line_text.size() >= 16 ? line_text.size() - 16 : 0;
    if (section == 'G' && !delimiters_read) {
      // "1Hx" as the first (and second) global parameter names the delimiters.
      delimiters_read = true;
      if (line_text.compare(0, 2, "1H") == 0) {
        // In "1H,,1H;," the characters at index 2 and 6 are the delimiters, ',' and ';'. Text that
        // does not start with 1H keeps the defaults.
        parameter_delimiter = line_text[2];
        if (line_text.size() > 6 && line_text.compare(4, 2, "1H") == 0) record_delimiter = line_text[6];
      }
    }
    if (section != 'P') continue;
    for (std::size_t k = 0; k < data_end; ++k) {
      const char c = line_text[k];
      // The count carries over to the next P line, since a Hollerith string may run past column
      // 64.
      if (hollerith > 0) {
        --hollerith;
        continue;
      }
      if (c == parameter_delimiter || c == record_delimiter) {
        if (non_finite_word(token, true)) return non_finite("IGES", token_line);
        token.clear();
        continue;
      }
      if (c == ' ') continue;
      // Digits followed by H open a string: 5Hhello sets the count to 5 and skips hello, so its
      // text is not read as parameters.
      if ((c == 'H' || c == 'h') && !token.empty() &&
          token.find_first_not_of("0123456789") == std::string::npos) {
        hollerith = std::strtoull(token.c_str(), nullptr, 10);
        token.clear();
        continue;
      }
      if (token.empty()) token_line = line;
      if (token.size() < max_word_chars) token += c;
    }
  }
  // Tests a last token that no delimiter closed.
  if (non_finite_word(token, true)) return non_finite("IGES", token_line);
  return {};
}

base::Result<void> check_cad_file(const std::filesystem::path& path, bool iges, const CadTextCheckOptions& options) {
  std::ifstream text(path, std::ios::binary);
  if (!text) return {};
  return iges ? check_iges_text(text) : check_step_text(text, options);
}

}  // namespace korvaine::document::step
