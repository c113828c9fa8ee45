// Buffer import, URI resolution, accessor readers and image sources.

#include <cmath>
#include <cstring>

#include "formats/gltf/gltf_document.h"
#include "libs/base/files.h"

namespace korvaine::gltf {
namespace {

using base::make_error;
namespace fs = std::filesystem;

// Readers refuse results with more values than this, so an accessor without a buffer view
// cannot ask for an allocation that no buffer backs.
constexpr std::uint64_t max_read_values = 1ull << 30;

// Returns the 6-bit value of a base64 character, or -1 for others. Both the standard "+/" and the
// URL-safe "-_" characters map to 62 and 63. The padding "=" also gives -1, so decode_data_uri has
// to test for it before calling this.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Copies the text and turns each %XX into one byte, so "a%20b" becomes "a b". A plus sign stays a
// plus sign. The result may hold any byte value, including NUL, which resolve_file_uri has to look
// for afterwards.
Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // The length test comes first so that text[i + 1] and text[i + 2] exist before they are read.
    // With "a%2" the percent sign is at 1 and 1 + 2 reaches the size of 3, so the truncated escape
    // fails.
    if (i + 2 >= text.size() || hex_value(text[i + 1]) < 0 || hex_value(text[i + 2]) < 0) {
      return make_error("URI has a malformed percent escape");
    }
    out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
    // Skips the two hex digits; the loop's own increment steps past the percent sign.
    i += 2;
  }
  return out;
}

// The scheme of a URI ("http" of "http://…"), or empty for a relative reference.
std::string_view uri_scheme(std::string_view uri) {
  // Scans until the first colon. A character that a scheme cannot hold ends the scan early, so the
  // colon in "textures/a:b.png" does not count: the slash before it already makes the reference
  // relative. Digits and "+-." are accepted only after the first character.
  for (std::size_t i = 0; i < uri.size(); ++i) {
    char c = uri[i];
    if (c == ':') return i == 0 ? std::string_view{} : uri.substr(0, i);
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && !(i > 0 && other)) return {};
  }
  return {};
}

// Resolves a relative file URI below the base folder. Absolute paths and URIs with a scheme
// are refused: a model names files beside itself, never elsewhere on the machine or network.
Result<fs::path> resolve_file_uri(std::string_view uri, const std::optional<fs::path>& base_folder) {
  // The scheme is looked for in the text before decoding, so an escaped colon as in "a%3Ab.png"
  // belongs to the file name and starts no scheme.
  std::string_view scheme = uri_scheme(uri);
  if (!scheme.empty()) {
    return make_error("URI scheme \"" + std::string(scheme) + "\" is not supported");
  }
  auto decoded = percent_decode(uri);
  if (!decoded) return std::move(decoded).take_error();
  if (decoded->empty()) return make_error("URI is empty");
  // std::string can carry a NUL from "%00", but file system calls take NUL-terminated names and
  // would see a shorter path than the one checked here.
  if (decoded->find('\0') != std::string::npos) return make_error("URI contains a NUL byte");
  fs::path relative(*decoded);
  // Joining with operator/ discards the left side when the right side is absolute, so the base
  // folder would be lost. Testing the decoded path also catches a leading slash written as "%2F"
  // on POSIX.
  if (relative.is_absolute()) return make_error("absolute file paths are not supported");
  if (!base_folder) return make_error("the content has no base folder for the file \"" +
                                      *decoded + "\"");
  return *base_folder / relative;
}

// Reads exactly `length` bytes from the start of a regular file.
Result<std::vector<std::uint8_t>> read_file_prefix(const fs::path& path, std::uint64_t length) {
  auto file = base::RegularFile::open(path, std::numeric_limits<std::uint64_t>::max());
  if (!file) return make_error(file.error());
  // Compared before the vector is allocated, so a huge declared length over a small file ends in
  // this message and not in a huge allocation. A file longer than the declared length is accepted
  // and its tail is not read.
  if (file->size() < length) {
    return make_error(base::path_text(path) + " holds " + std::to_string(file->size()) +
                      " bytes, fewer than the " + std::to_string(length) + " declared");
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  auto filled = file->read_at(0, bytes);
  if (!filled) return make_error(filled.error());
  // The read can still deliver less than the size seen above, for example when the file shrinks in
  // between. Without this test the rest of the vector would pass as zero bytes of data.
  if (*filled < bytes.size()) {
    return make_error(base::path_text(path) + " ended after " + std::to_string(*filled) +
                      " of " + std::to_string(length) + " bytes");
  }
  return bytes;
}

SharedBytes share(std::vector<std::uint8_t> bytes) {
  SharedBytes out;
  // The size has to be taken before the move below, which leaves the vector's contents in the
  // shared block. The offset keeps its default of 0 because the block holds just this one buffer.
  out.size = bytes.size();
  out.storage = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return out;
}

// ---- accessor element decoding ----

template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// The normalized flag matters only for the 8- and 16-bit types; u32 and f32 ignore it. Large u32
// values are rounded, since a float holds integers exactly only up to 2^24.
float component_to_float(const std::uint8_t* p, ComponentType type, bool normalized) {
  switch (type) {
    case ComponentType::i8: {
      auto v = load<std::int8_t>(p);
      // The signed range has one more negative value than positive ones: -128 / 127 is about
      // -1.008, so it is raised to -1. The i16 case does the same for -32768.
      return normalized ? std::max(v / 127.0f, -1.0f) : float(v);
    }
    case ComponentType::u8: {
      auto v = load<std::uint8_t>(p);
      return normalized ? v / 255.0f : float(v);
    }
    case ComponentType::i16: {
      auto v = load<std::int16_t>(p);
      return normalized ? std::max(v / 32767.0f, -1.0f) : float(v);
    }
    case ComponentType::u16: {
      auto v = load<std::uint16_t>(p);
      return normalized ? v / 65535.0f : float(v);
    }
    case ComponentType::u32:
      return float(load<std::uint32_t>(p));
    case ComponentType::f32:
      return load<float>(p);
  }
  return 0;
}

// Signed values are sign-extended before the cast, so an i8 of -1 becomes 4294967295 and not 255.
// Floats give 0 here; read_accessor_u32 refuses such accessors before it gets this far.
std::uint32_t component_to_u32(const std::uint8_t* p, ComponentType type) {
  switch (type) {
    case ComponentType::i8:
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(load<std::int8_t>(p)));
    case ComponentType::u8:
      return load<std::uint8_t>(p);
    case ComponentType::i16:
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(load<std::int16_t>(p)));
    case ComponentType::u16:
      return load<std::uint16_t>(p);
    case ComponentType::u32:
      return load<std::uint32_t>(p);
    case ComponentType::f32:
      return 0;
  }
  return 0;
}

// Byte offsets of the components inside one element (matrix columns are padded).
void component_offsets(ComponentType component, AccessorType type, std::uint32_t* out) {
  std::uint32_t size = component_size(component);
  std::uint32_t n = component_count(type);
  std::uint32_t rows = type == AccessorType::mat2 ? 2 : type == AccessorType::mat3 ? 3 : 0;
  // Columns need padding only when their bytes do not fill a multiple of 4. Four rows of any
  // component size do, and so do 4-byte components, so these cases and the non-matrix types are
  // laid out back to back.
  if (rows == 0 || type == AccessorType::mat4 || size == 4) {
    for (std::uint32_t i = 0; i < n; ++i) out[i] = i * size;
    return;
  }
  // Rounds a column up to a multiple of 4 bytes. A mat3 of u8 has 3-byte columns that take 4,
  // giving offsets 0, 1, 2, 4, 5, 6, 8, 9, 10. A mat3 of u16 goes from 6 to 8 bytes per column.
  std::uint32_t column_bytes = (rows * size + 3) / 4 * 4;
  for (std::uint32_t c = 0; c < rows; ++c) {
    for (std::uint32_t r = 0; r < rows; ++r) out[c * rows + r] = c * column_bytes + r * size;
  }
}

// Adds the view's start and the given offset to the buffer's data without checking either. The
// document must have passed validate_gltf, and `buffers` must hold one entry per document buffer
// in the same order.
const std::uint8_t* view_data(const Document& doc, const BufferData& buffers, std::uint32_t view,
                              std::uint64_t offset) {
  const BufferView& v = doc.buffer_views[view];
  return buffers[v.buffer].span().data() + v.byte_offset + offset;
}

// Reads the elements of an accessor into `out` (count × components values); `convert` turns
// one component into the output type.
template <class T, class Convert>
Result<std::vector<T>> read_accessor(const Document& doc, const BufferData& buffers,
                                     std::uint32_t index, Convert convert) {
  if (index >= doc.accessors.size()) {
    return make_error("accessor " + std::to_string(index) + " does not exist");
  }
  if (buffers.size() != doc.buffers.size()) {
    return make_error("the buffer data does not match the document");
  }
  const Accessor& a = doc.accessors[index];
  std::uint32_t n = component_count(a.type);
  // Dividing the limit, instead of multiplying count by n, keeps the test itself from overflowing.
  // For vec3 the largest accepted count is 2^30 / 3 = 357913941.
  if (a.count > max_read_values / n) {
    return make_error("accessor " + std::to_string(index) + " holds more than " +
                      std::to_string(max_read_values) + " values");
  }
  std::uint32_t esize = element_size(a.component_type, a.type);
  // Sixteen entries are enough for the largest type, mat4.
  std::uint32_t offsets[16];
  component_offsets(a.component_type, a.type, offsets);
  auto count = static_cast<std::size_t>(a.count);
  std::vector<T> out;
  if (!a.buffer_view) {
    // The new values are zero, which is what an accessor without a buffer view holds until the
    // sparse entries below replace some of them.
    out.resize(count * n);
  } else {
    // Without a byteStride the elements follow each other directly, so the step is the element
    // size, including any matrix padding.
    std::uint32_t stride = doc.buffer_views[*a.buffer_view].byte_stride.value_or(esize);
    const std::uint8_t* src = view_data(doc, buffers, *a.buffer_view, a.byte_offset);
    bool same_type = (std::is_same_v<T, float> && a.component_type == ComponentType::f32) ||
                     (std::is_same_v<T, std::uint32_t> && a.component_type == ComponentType::u32);
    bool packed = same_type && esize == n * sizeof(T);
    if (packed && stride == esize &&
        reinterpret_cast<std::uintptr_t>(src) % alignof(T) == 0) {
      // Aligned, tightly packed values of the output type: one copy, no zero fill first.
      const T* first = reinterpret_cast<const T*>(src);
      out.assign(first, first + count * n);
    } else if (packed) {
      // The bytes already are output values but are interleaved or misaligned, so each element is
      // copied separately. With a vec3 of f32 in a stride of 32, each step copies 12 bytes and
      // skips 20.
      out.resize(count * n);
      for (std::size_t i = 0; i < count; ++i) std::memcpy(&out[i * n], src + i * stride, esize);
    } else {
      out.resize(count * n);
      T* dst = out.data();
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = src + i * stride;
        for (std::uint32_t c = 0; c < n; ++c) *dst++ = convert(e + offsets[c], a);
      }
    }
  }
  // Runs after the base values are in place, because sparse entries overwrite them. Should an
  // index occur twice, the later entry wins.
  if (a.sparse) {
    const SparseAccessor& s = *a.sparse;
    const std::uint8_t* idx = view_data(doc, buffers, s.indices_view, s.indices_offset);
    const std::uint8_t* val = view_data(doc, buffers, s.values_view, s.values_offset);
    std::uint32_t isize = component_size(s.indices_type);
    for (std::uint32_t k = 0; k < s.count; ++k) {
      std::uint32_t target = component_to_u32(idx + k * isize, s.indices_type);
      // The target decides where `out` is written, so it is tested here even though
      // import_gltf_buffers makes the same test: the caller may pass buffer data that was filled
      // in another way.
      if (target >= a.count) {
        return make_error("accessor " + std::to_string(index) + ": sparse index " +
                          std::to_string(target) + " is not below its count of " +
                          std::to_string(a.count));
      }
      // Replacement values are packed at the element size; the base view's stride does not apply
      // to them. Entry k replaces a whole element, so target 5 of a vec3 writes out[15] to
      // out[17].
      const std::uint8_t* e = val + std::size_t(k) * esize;
      for (std::uint32_t c = 0; c < n; ++c) out[std::size_t(target) * n + c] = convert(e + offsets[c], a);
    }
  }
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_data_uri(std::string_view uri, std::uint64_t max_bytes,
                                                  std::string* media_type) {
  if (uri.substr(0, 5) != "data:") return make_error("URI is not a data URI");
  std::size_t comma = uri.find(',');
  if (comma == std::string_view::npos) return make_error("data URI has no comma");
  std::string_view header = uri.substr(5, comma - 5);
  std::string_view payload = uri.substr(comma + 1);
  bool base64 = false;
  // Only a ";base64" at the very end of the header counts. "image/png;base64" matches and leaves
  // "image/png"; any other parameters stay in the header and are cut off at the first semicolon
  // for the media type.
  if (header.size() >= 7 && header.substr(header.size() - 7) == ";base64") {
    base64 = true;
    header.remove_suffix(7);
  }
  if (media_type) *media_type = std::string(header.substr(0, header.find(';')));
  std::vector<std::uint8_t> out;
  if (!base64) {
    auto decoded = percent_decode(payload);
    if (!decoded) return std::move(decoded).take_error();
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(decoded->size(), max_bytes));
    out.assign(decoded->begin(), decoded->begin() + n);
    return out;
  }
  // An upper estimate of the decoded size: every 4 characters give 3 bytes, and the extra 3 cover
  // a final incomplete group. It is capped by max_bytes so a long payload cannot reserve more than
  // the caller allows.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(payload.size() / 4 * 3 + 3, max_bytes)));
  std::uint32_t bits = 0;
  int held = 0;
  // Stops once max_bytes bytes are out, so characters beyond that point are neither decoded nor
  // checked.
  for (std::size_t i = 0; i < payload.size() && out.size() < max_bytes; ++i) {
    unsigned char c = static_cast<unsigned char>(payload[i]);
    if (c == '=') break;
    int v = base64_value(c);
    if (v < 0) return make_error("data URI holds a character that is not base64");
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
    }
  }
  return out;
}

// Adds with an overflow check, since the declared lengths come from the file and a wrapped sum
// would look small. A document without buffers gives 0, which differs from the empty result for
// overflow.
std::optional<std::uint64_t> declared_buffer_bytes(const Document& document) {
  std::uint64_t total = 0;
  for (const Buffer& b : document.buffers) {
    if (__builtin_add_overflow(total, b.byte_length, &total)) return std::nullopt;
  }
  return total;
}

// Appends exactly one block per buffer, in document order, because BufferView::buffer indexes the
// result directly. The first buffer that fails ends the import, and its index is put in front of
// the error.
Result<BufferData> import_gltf_buffers(const Document& document,
                                       const std::optional<SharedBytes>& bin_chunk,
                                       const std::optional<fs::path>& base_folder) {
  BufferData data;
  data.reserve(document.buffers.size());
  for (std::size_t i = 0; i < document.buffers.size(); ++i) {
    const Buffer& buffer = document.buffers[i];
    std::string where = "buffer " + std::to_string(i);
    if (!buffer.uri) {
      if (!bin_chunk || bin_chunk->size < buffer.byte_length) {
        return make_error(where + " refers to a GLB BIN chunk that is missing or too short");
      }
      // Copies the reference, not the bytes, so the buffer keeps the container's block alive. The
      // size is cut to byteLength because a BIN chunk may be longer, for instance through its
      // padding to 4 bytes.
      SharedBytes view = *bin_chunk;
      view.size = static_cast<std::size_t>(buffer.byte_length);
      data.push_back(std::move(view));
      continue;
    }
    const std::string& uri = *buffer.uri;
    // The comparison is case-sensitive. A URI starting with "DATA:" goes on to resolve_file_uri,
    // which refuses it as an unsupported scheme.
    if (uri.compare(0, 5, "data:") == 0) {
      auto bytes = decode_data_uri(uri, buffer.byte_length);
      if (!bytes) return make_error(where + ": " + bytes.error());
      // Decoding stopped at byteLength at the latest, so after this test the block has exactly the
      // declared size.
      if (bytes->size() < buffer.byte_length) {
        return make_error(where + ": its data URI holds " + std::to_string(bytes->size()) +
                          " bytes, fewer than its byteLength of " +
                          std::to_string(buffer.byte_length));
      }
      data.push_back(share(std::move(*bytes)));
      continue;
    }
    auto path = resolve_file_uri(uri, base_folder);
    if (!path) return make_error(where + ": " + path.error());
    auto bytes = read_file_prefix(*path, buffer.byte_length);
    if (!bytes) return make_error(where + ": " + bytes.error());
    data.push_back(share(std::move(*bytes)));
  }
  // Sparse indices live in buffer data, so they can only be checked now.
  for (std::size_t i = 0; i < document.accessors.size(); ++i) {
    const Accessor& a = document.accessors[i];
    if (!a.sparse) continue;
    const SparseAccessor& s = *a.sparse;
    // Views may refer to any buffer, so this pass has to wait until all of them are loaded.
    const std::uint8_t* idx = view_data(document, data, s.indices_view, s.indices_offset);
    std::uint32_t isize = component_size(s.indices_type);
    for (std::uint32_t k = 0; k < s.count; ++k) {
      std::uint32_t target = component_to_u32(idx + std::size_t(k) * isize, s.indices_type);
      if (target >= a.count) {
        return make_error("accessor " + std::to_string(i) + ": sparse index " +
                          std::to_string(target) + " is not below its count of " +
                          std::to_string(a.count));
      }
    }
  }
  return data;
}

Result<std::vector<float>> read_accessor_f32(const Document& document, const BufferData& buffers,
                                             std::uint32_t accessor) {
  return read_accessor<float>(document, buffers, accessor,
                              [](const std::uint8_t* p, const Accessor& a) {
                                return component_to_float(p, a.component_type, a.normalized);
                              });
}

Result<std::vector<std::uint32_t>> read_accessor_u32(const Document& document,
                                                     const BufferData& buffers,
                                                     std::uint32_t accessor) {
  // Only an existing accessor is looked at here; an index out of range falls through to
  // read_accessor, which reports it.
  if (accessor < document.accessors.size() &&
      document.accessors[accessor].component_type == ComponentType::f32) {
    return make_error("accessor " + std::to_string(accessor) +
                      " holds floats where integers are needed");
  }
  return read_accessor<std::uint32_t>(
      document, buffers, accessor,
      [](const std::uint8_t* p, const Accessor& a) { return component_to_u32(p, a.component_type); });
}

namespace {

// The accessor's values in place when reading them would copy the bytes unchanged.
template <class T>
std::optional<std::span<const T>> packed_accessor(const Document& doc, const BufferData& buffers,
                                                  std::uint32_t index, ComponentType type) {
  // Every refusal returns an empty result without a message. The caller then uses the copying
  // reader, which either succeeds or gives the actual error, so these tests must stay at least as
  // strict as those in read_accessor.
  if (index >= doc.accessors.size() || buffers.size() != doc.buffers.size()) return std::nullopt;
  const Accessor& a = doc.accessors[index];
  // Without a buffer view there are no stored bytes to point at, and with sparse entries the
  // stored bytes differ from the final values.
  if (a.component_type != type || !a.buffer_view || a.sparse) return std::nullopt;
  std::uint32_t n = component_count(a.type);
  if (a.count > max_read_values / n) return std::nullopt;
  std::uint32_t esize = element_size(a.component_type, a.type);
  if (esize != n * sizeof(T)) return std::nullopt;  // padded matrix columns
  if (doc.buffer_views[*a.buffer_view].byte_stride.value_or(esize) != esize) return std::nullopt;
  const std::uint8_t* src = view_data(doc, buffers, *a.buffer_view, a.byte_offset);
  // A typed span over a misaligned address would be undefined to read. The test uses the real
  // address, so it covers the block's start, the view's offset and the accessor's offset together.
  if (reinterpret_cast<std::uintptr_t>(src) % alignof(T) != 0) return std::nullopt;
  return std::span<const T>(reinterpret_cast<const T*>(src), static_cast<std::size_t>(a.count) * n);
}

}  // namespace

std::optional<std::span<const float>> packed_accessor_f32(const Document& document,
                                                         const BufferData& buffers,
                                                         std::uint32_t accessor) {
  return packed_accessor<float>(document, buffers, accessor, ComponentType::f32);
}

std::optional<std::span<const std::uint32_t>> packed_accessor_u32(const Document& document,
                                                                 const BufferData& buffers,
                                                                 std::uint32_t accessor) {
  return packed_accessor<std::uint32_t>(document, buffers, accessor, ComponentType::u32);
}

Result<ImageSource> read_gltf_image_source(const Document& document, const BufferData& buffers,
                                           std::uint32_t index,
                                           const std::optional<fs::path>& base_folder,
                                           const ImageSourceOptions& options) {
  if (index >= document.images.size()) {
    return make_error("image " + std::to_string(index) + " does not exist");
  }
  const Image& image = document.images[index];
  ImageSource source;
  if (image.mime_type) source.mime_type = *image.mime_type;
  if (image.buffer_view) {
    // Tested only on this path, since images given by a URI do not touch the buffer data.
    if (buffers.size() != document.buffers.size()) {
      return make_error("the buffer data does not match the document");
    }
    const BufferView& view = document.buffer_views[*image.buffer_view];
    const std::uint8_t* p = view_data(document, buffers, *image.buffer_view, 0);
    // An image takes its whole view. The bytes are copied, so the result stays valid after the
    // buffers are released.
    source.bytes.assign(p, p + view.byte_length);
    return source;
  }
  // From here on the image must have a URI; the dereference relies on validation having left no
  // image without both a view and a URI.
  const std::string& uri = *image.uri;
  if (uri.compare(0, 5, "data:") == 0) {
    std::string media;
    auto bytes = decode_data_uri(uri, options.max_file_bytes, &media);
    if (!bytes) return std::move(bytes).take_error();
    source.bytes = std::move(*bytes);
    // The image's own mimeType takes precedence, and the data URI's media type only fills the gap.
    // For a file nothing is derived from its name, so the type may stay empty.
    if (source.mime_type.empty()) source.mime_type = media;
    return source;
  }
  auto path = resolve_file_uri(uri, base_folder);
  if (!path) return std::move(path).take_error();
  auto bytes = base::read_file(*path, options.max_file_bytes);
  if (!bytes) return std::move(bytes).take_error();
  source.bytes = std::move(*bytes);
  return source;
}

}  // namespace korvaine::gltf
