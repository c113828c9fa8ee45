// GLB container and JSON text parsing.
#include <cstring>
#include <nlohmann/json.hpp>

#include "formats/gltf/gltf_document.h"
#include "formats/gltf/gltf_json_internal.h"

namespace korvaine::gltf {
namespace {

using base::make_error;

// Each value is four ASCII bytes read as a little-endian word, so the first character sits in the
// low byte: "glTF" starts with 'g' (0x67), the last two hex digits here.
constexpr std::uint32_t glb_magic = 0x46546C67;       // "glTF"
constexpr std::uint32_t chunk_json = 0x4E4F534A;      // "JSON"
constexpr std::uint32_t chunk_bin = 0x004E4942;       // "BIN\0"

// Builds the word byte by byte, so neither the alignment of `p` nor the byte order of the host
// matters. The caller must have checked that four bytes are readable.
std::uint32_t read_u32_le(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

// Deepest array/object nesting of a JSON text, stopping early past `limit`. Strings are
// skipped so brackets inside them do not count.
std::uint32_t json_depth(std::string_view text, std::uint32_t limit) {
  std::uint32_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // Stops at the first bracket past the limit: with a limit of 2, "[[[" returns 3 without
        // scanning the rest. Callers can therefore rely on the result being above the limit, not
        // on it being the full depth.
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        // A stray closing bracket must not wrap the unsigned depth; the JSON parser reports the
        // imbalance later.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

std::string clean_json_message(const char* what) {
  std::string_view text(what);
  // "[json.exception.parse_error.101] parse error at ..." keeps the part after the tag.
  if (!text.empty() && text.front() == '[') {
    auto end = text.find("] ");
    // Without a closing "] " the message is kept whole.
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Collections that a 2.0 root holds as arrays; a root that holds them otherwise (glTF 1.0
// keyed them by id) is not a 2.0 document.
constexpr const char* array_collections[] = {
    "accessors", "animations", "buffers", "bufferViews", "cameras", "images",    "materials",
    "meshes",    "nodes",      "samplers", "scenes",     "skins",   "textures", "extensionsUsed",
    "extensionsRequired"};

// Shared by the plain JSON and GLB paths. A missing "asset" or "version" passes here and is
// refused by validate_gltf; what is present must already have the right type.
Result<std::unique_ptr<JsonRoot>> parse_json_text(std::string_view text,
                                                  const ParseOptions& options) {
  auto value = parse_json_value(text, options);
  if (!value) return std::move(value).take_error();
  auto parsed = std::make_unique<JsonRoot>();
  parsed->value = std::move(*value);
  nlohmann::json* root = &parsed->value;
  if (!root->is_object()) return make_error("the JSON root is not an object");
  if (auto asset = root->find("asset"); asset != root->end()) {
    if (!asset->is_object()) return make_error("\"asset\" is not an object");
    auto version = asset->find("version");
    if (version != asset->end()) {
      if (!version->is_string()) return make_error("\"asset.version\" is not a string");
      const std::string& v = version->get_ref<const std::string&>();
      // The size test guards the two index reads. "2.0" and "2.1" pass, while "2" and "20.0" do
      // not.
      if (v.size() < 2 || v[0] != '2' || v[1] != '.') {
        return make_error("asset version \"" + v + "\" is not a 2.x version");
      }
    }
  }
  for (const char* name : array_collections) {
    auto it = root->find(name);
    if (it != root->end() && !it->is_array()) {
      return make_error(std::string("\"") + name + "\" is not an array");
    }
  }
  return parsed;
}

// `owner` is either null, when the bytes are borrowed, or the vector that `bytes` points into. It
// decides whether the BIN chunk is copied or shared.
Result<ParsedGltf> parse_impl(std::span<const std::uint8_t> bytes,
                              const std::shared_ptr<const std::vector<std::uint8_t>>& owner,
                              const ParseOptions& options) {
  ParsedGltf parsed;
  // Anything without the magic is taken as JSON text, including input shorter than four bytes, so
  // empty data ends as a JSON parser error.
  if (bytes.size() < 4 || read_u32_le(bytes.data()) != glb_magic) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto root = parse_json_text(text, options);
    if (!root) return std::move(root).take_error();
    parsed.root = std::move(*root);
    return parsed;
  }
  if (bytes.size() < 12) {
    return make_error("GLB header is shorter than 12 bytes (" + std::to_string(bytes.size()) +
                      " bytes)");
  }
  std::uint32_t version = read_u32_le(bytes.data() + 4);
  if (version != 2) return make_error("GLB version " + std::to_string(version) + " is not 2");
  std::uint64_t length = read_u32_le(bytes.data() + 8);
  // The match must be exact: trailing bytes after the container are refused just like a truncated
  // file.
  if (length != bytes.size()) {
    return make_error("GLB length field of " + std::to_string(length) +
                      " bytes does not match the data size of " + std::to_string(bytes.size()) +
                      " bytes");
  }
  std::size_t offset = 12;
  std::optional<std::string_view> json_text;
  // `offset` cannot pass bytes.size(), because each chunk length is checked before it is added;
  // the subtractions below rely on that.
  for (std::size_t chunk = 0; offset < bytes.size(); ++chunk) {
    if (bytes.size() - offset < 8) {
      return make_error("GLB chunk " + std::to_string(chunk) + " header is cut off at byte " +
                        std::to_string(offset));
    }
    std::uint64_t chunk_length = read_u32_le(bytes.data() + offset);
    std::uint32_t type = read_u32_le(bytes.data() + offset + 4);
    std::size_t data = offset + 8;
    // Compares with the bytes left instead of adding to the offset, so a huge length cannot
    // overflow.
    if (chunk_length > bytes.size() - data) {
      return make_error("GLB chunk " + std::to_string(chunk) + " of " +
                        std::to_string(chunk_length) + " bytes runs past the end of the data");
    }
    if (chunk == 0) {
      if (type != chunk_json) return make_error("the first GLB chunk is not a JSON chunk");
      json_text = std::string_view(reinterpret_cast<const char*>(bytes.data() + data),
                                   static_cast<std::size_t>(chunk_length));
    } else if (chunk == 1 && type == chunk_bin) {
      // A BIN chunk counts only directly after the JSON chunk; at a later position it is skipped
      // like an unknown type.
      SharedBytes bin;
      if (owner) {
        bin.storage = owner;
        // The chunk offset is relative to `bytes`, while SharedBytes counts from the start of its
        // storage, so the distance between the two is added.
        bin.offset = static_cast<std::size_t>(bytes.data() - owner->data()) + data;
      } else {
        // Borrowed bytes may be gone once the call returns, so the chunk gets storage of its own.
        bin.storage = std::make_shared<const std::vector<std::uint8_t>>(
            bytes.begin() + data, bytes.begin() + data + chunk_length);
        bin.offset = 0;
      }
      bin.size = static_cast<std::size_t>(chunk_length);
      parsed.bin_chunk = std::move(bin);
    } else if (type == chunk_json) {
      return make_error("GLB chunk " + std::to_string(chunk) + " is a second JSON chunk");
    }
    // Other chunk types are skipped, as the container format asks.
    offset = data + static_cast<std::size_t>(chunk_length);
  }
  // Reached when the data is just the 12-byte header, since a first chunk of another type has
  // already failed.
  if (!json_text) return make_error("GLB container has no JSON chunk");
  auto root = parse_json_text(*json_text, options);
  if (!root) return std::move(root).take_error();
  parsed.root = std::move(*root);
  return parsed;
}

}  // namespace

Result<nlohmann::json> parse_json_value(std::string_view text, const ParseOptions& options) {
  // Padding of a GLB JSON chunk is spaces; tolerate trailing NULs as well.
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  // Measured on the raw text, so input that is too deep is refused before a tree is built for it.
  if (json_depth(text, options.max_json_depth) > options.max_json_depth) {
    return make_error("JSON nesting exceeds the limit of " +
                      std::to_string(options.max_json_depth) + " levels");
  }
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return make_error(clean_json_message(e.what()));
  }
}

// The special members are defined here, where JsonRoot is a complete type, as destroying it needs.
ParsedGltf::ParsedGltf() = default;
ParsedGltf::ParsedGltf(ParsedGltf&&) noexcept = default;
ParsedGltf& ParsedGltf::operator=(ParsedGltf&&) noexcept = default;
ParsedGltf::~ParsedGltf() = default;

Result<ParsedGltf> parse_gltf(std::span<const std::uint8_t> bytes, const ParseOptions& options) {
  return parse_impl(bytes, nullptr, options);
}

Result<ParsedGltf> parse_gltf(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                              const ParseOptions& options) {
  // A null pointer is handled as empty input and ends as a parse error rather than a crash.
  if (!bytes) return parse_impl({}, nullptr, options);
  std::span<const std::uint8_t> view(bytes->data(), bytes->size());
  // Passing the shared pointer on lets the BIN chunk refer into the vector without a copy and keep
  // it alive.
  return parse_impl(view, bytes, options);
}

}  // namespace korvaine::gltf
