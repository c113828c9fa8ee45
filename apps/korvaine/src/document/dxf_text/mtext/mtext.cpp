/*
 * Parses inline-coded text in one left-to-right pass and yields paragraphs of formatted runs.
 * Literal characters gather in a pending buffer, and a code that changes the format or ends a
 * paragraph flushes that buffer first, so each piece of text keeps the format under which it was
 * read. Braces push and pop copies of the format. Number helpers return nothing on bad input, and
 * the code that asked then leaves the format as it was.
 */
#include "apps/korvaine/src/document/dxf_text/mtext/mtext.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace korvaine::document {
namespace {

// An unsigned 32-bit decimal: an optional "+", then one or more digits, nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `value` is at most 4294967295 before the next step and ten
    // times that plus nine cannot overflow 64 bits, however long the text is.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// A decimal floating-point number (optional sign, fraction and exponent) spanning all of `text`.
std::optional<double> parse_f64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The sign is stripped by hand because `from_chars` takes no leading "+". It does take a "-", so
  // without this line "--5" would be read as 5.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, value);
  // `from_chars` stops at the first character it cannot use, so "2.5mm" parses as 2.5 with `ptr`
  // short of the end and is refused here.
  if (error != std::errc() || ptr != end) return std::nullopt;
  return negative ? -value : value;
}

// NaN fails the first comparison; infinity, which `from_chars` accepts as "inf", fails the second.
bool positive_finite(double v) { return v > 0 && std::isfinite(v); }

// State of a single pass: `run` moves the result out, so a parser is used once, and `text_` is a
// view whose characters must outlive it. `paragraphs_` holds at least one entry throughout the
// pass, which is what makes the `back()` calls valid.
class Parser {
 public:
  Parser(std::string_view text, double height, double width_factor) : text_(text) {
    format_.height = height;
    format_.width_factor = width_factor;
    paragraphs_.emplace_back();
  }

  std::vector<MtextParagraph> run() {
    while (at_ < text_.size()) {
      char c = text_[at_++];
      switch (c) {
        case '{':
          flush();
          if (saved_.size() < mtext_max_saved_formats) saved_.push_back(format_);
          else ++unsaved_;
          break;
        case '}':
          flush();
          // Groups past the nesting limit are the innermost open ones, so they close first.
          // Popping a saved format for them would restore an outer group's format too early. A "}"
          // with no open group changes no format.
          if (unsaved_ > 0) {
            --unsaved_;
          } else if (!saved_.empty()) {
            format_ = std::move(saved_.back());
            saved_.pop_back();
          }
          break;
        case '%':
          percent_code();
          break;
        case '\\':
          backslash_code();
          break;
        default:
          pending_ += c;
      }
    }
    // Text after the last code is still pending here and must become a run before empty paragraphs
    // are trimmed. "a\P\P" makes three paragraphs and ends as one, while an empty paragraph
    // between two filled ones stays.
    flush();
    while (paragraphs_.size() > 1 && paragraphs_.back().empty()) paragraphs_.pop_back();
    return std::move(paragraphs_);
  }

 private:
  MtextRun run_with_format(std::string text) const {
    MtextRun run;
    run.text = std::move(text);
    run.font_family = format_.font_family;
    run.color = format_.color;
    run.height = format_.height;
    run.width_factor = format_.width_factor;
    run.bold = format_.bold;
    run.underline = format_.underline;
    return run;
  }

  // Must run before `format_` changes, since the run copies the format in force now. Nothing
  // pending makes no run, so codes in a row leave no empty runs; `clear` puts the moved-from
  // string back into a known state.
  void flush() {
    if (pending_.empty()) return;
    paragraphs_.back().push_back(run_with_format(std::move(pending_)));
    pending_.clear();
  }

  // The text after a code up to the next ";" (consumed) or the end of the text.
  std::string_view argument() {
    std::size_t end = text_.find(';', at_);
    std::string_view arg = text_.substr(at_, end == std::string_view::npos ? std::string_view::npos : end - at_);
    at_ = end == std::string_view::npos ? text_.size() : end + 1;
    return arg;
  }

  // The first "%" has been read. A multi-byte character after "%%" is appended byte by byte,
  // the first byte here and the rest as ordinary text, which appends the same character.
  void percent_code() {
    // Only the "%" is consumed, so a brace or backslash right after it is still read as a code.
    if (at_ >= text_.size() || text_[at_] != '%') {
      pending_ += '%';
      return;
    }
    if (at_ + 1 >= text_.size()) {
      pending_ += "%%";
      at_ = text_.size();
      return;
    }
    char third = text_[at_ + 1];
    at_ += 2;
    switch (third) {
      case 'c':
      case 'C':
        pending_ += "\xC3\x98";  // Ø
        break;
      case 'd':
      case 'D':
        pending_ += "\xC2\xB0";  // °
        break;
      case 'p':
      case 'P':
        pending_ += "\xC2\xB1";  // ±
        break;
      case 'u':
      case 'U':
        flush();
        // Toggles, unlike \L and \l, which set the state outright.
        format_.underline = !format_.underline;
        break;
      case '%':
        pending_ += '%';
        break;
      default:
        pending_ += "%%";
        pending_ += third;
    }
  }

  void backslash_code() {
    if (at_ >= text_.size()) return;  // a trailing backslash is dropped
    char code = text_[at_++];
    switch (code) {
      case 'A':
      case 'Q':
      case 'T':
      case 'p':
        // The argument is read only to be dropped; otherwise it would be drawn as text.
        argument();
        break;
      case 'K':
      case 'O':
      case 'k':
      case 'o':
        // These take no argument. Reading one would swallow the text up to the next ";".
        break;
      case 'L':
      case 'l':
        flush();
        format_.underline = code == 'L';
        break;
      case 'P':
      case 'N':  // a column break: columns are not laid out, so the next column starts a new line
        flush();
        paragraphs_.emplace_back();
        break;
      case 'C': {
        flush();
        auto v = parse_u32(argument());
        // The argument is consumed even when it is not a usable number, so "\C300;" leaves the
        // colour unchanged and draws nothing.
        if (v && *v <= 256) format_.color = MtextColor{MtextColor::Kind::aci, *v};
        break;
      }
      case 'c': {
        flush();
        auto v = parse_u32(argument());
        if (v && *v <= 0xFFFFFF) format_.color = MtextColor{MtextColor::Kind::rgb, *v};
        break;
      }
      case 'F':
      case 'f': {
        flush();
        std::string_view arg = argument();
        // With "Arial|b1|i0" the family is "Arial" and the run is bold. Without a "|" the search
        // gives `npos` and the whole argument is the family.
        format_.font_family = std::string(arg.substr(0, arg.find('|')));
        format_.bold = arg.find("|b1") != std::string_view::npos;
        break;
      }
      case 'H': {
        flush();
        std::string_view arg = argument();
        std::string_view number = arg;
        while (!number.empty() && number.back() == 'x') number.remove_suffix(1);
        auto v = parse_f64(number);
        if (v) {
          // A trailing "x" makes the number a factor of the current height: at height 2, "\H1.5x;"
          // gives 3 and "\H1.5;" gives 1.5. The check on the product also drops one that overflows
          // to infinity.
          double h = !arg.empty() && arg.back() == 'x' ? *v * format_.height : *v;
          if (positive_finite(h)) format_.height = h;
        }
        break;
      }
      case 'W': {
        flush();
        auto v = parse_f64(argument());
        if (v && positive_finite(*v)) format_.width_factor = *v;
        break;
      }
      case 'S': {
        flush();
        std::string_view arg = argument();
        // Only the first separator splits: "1/2" gives text "1" over "2", and "1/2/3" gives "1"
        // over "2/3". Either side may be empty. Without a separator the argument joins the
        // ordinary text.
        std::size_t split = arg.find_first_of("#/^");
        if (split == std::string_view::npos) {
          pending_ += arg;
        } else {
          MtextRun run = run_with_format(std::string(arg.substr(0, split)));
          run.stacked_denominator = std::string(arg.substr(split + 1));
          paragraphs_.back().push_back(std::move(run));
        }
        break;
      }
      case '~':
        pending_ += ' ';
        break;
      default:
        // A code letter not read here is skipped, never drawn as text; any other character
        // ("\\", "{", "}", a non-ASCII one) is the character itself.
        if (!((code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z'))) pending_ += code;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  MtextFormat format_;
  std::vector<MtextFormat> saved_;
  std::size_t unsaved_ = 0;  // open groups past the nesting limit
  std::string pending_;
  std::vector<MtextParagraph> paragraphs_;
};

}  // namespace

std::vector<MtextParagraph> parse_mtext(std::string_view text, double initial_height, double initial_width_factor) {
  return Parser(text, initial_height, initial_width_factor).run();
}

}  // namespace korvaine::document
