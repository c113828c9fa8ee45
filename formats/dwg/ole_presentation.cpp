/*
 * Finds an OLE compound document inside a block of bytes and takes from it one picture that can be
 * drawn. The document is opened in memory through libgsf, and one pass over its top-level streams
 * gathers an embedded native file and presentation data by clipboard format. The choice is made
 * after that pass, so stream order does not decide between kinds: an image file wins, then a DIB,
 * an enhanced metafile and a metafile picture. Damage goes to fail, including damage that libgsf
 * only logs, which a per-thread warning scope picks up.
 */
#include "formats/dwg/ole_presentation.h"

#include <gsf/gsf.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "formats/dwg/bit_reader.h"

namespace korvaine::dwg {
namespace {

constexpr std::array<std::uint8_t, 8> compound_signature = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Clipboard formats of presentation streams.
constexpr std::uint32_t format_metafile_picture = 3;
constexpr std::uint32_t format_dib = 8;
constexpr std::uint32_t format_enhanced_metafile = 14;

// libgsf reports a damaged compound document (a sector chain that loops or ends early) as a
// warning and reads on; those warnings are collected for the thread that reads, so that the
// document counts as damaged.
thread_local std::string* gsf_warnings = nullptr;

// Keeps the first line of the first warning; later ones are dropped because the text is no longer
// empty. On a thread with no active scope the pointer is null and the message is discarded.
void collect_gsf_warning(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  if (gsf_warnings != nullptr && gsf_warnings->empty() && message != nullptr) {
    const std::string_view text(message);
    *gsf_warnings = std::string(text.substr(0, text.find('\n')));
  }
}

// Must be alive before libgsf opens the document, or early warnings are lost. Scopes do not nest
// on one thread: an inner one would leave the pointer null when it ends. Copying is deleted
// because the thread's pointer refers to this object's own text.
class WarningScope {
 public:
  WarningScope() {
    static std::once_flag installed;
    // The log handler serves the whole process, so it is installed once; only the pointer set
    // below differs by thread.
    std::call_once(installed, [] {
      g_log_set_handler("libgsf:msole", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
                        collect_gsf_warning, nullptr);
    });
    gsf_warnings = &text_;
  }
  ~WarningScope() { gsf_warnings = nullptr; }
  WarningScope(const WarningScope&) = delete;
  WarningScope& operator=(const WarningScope&) = delete;
  void check() const {
    if (!text_.empty()) fail("its OLE compound document is damaged: " + text_);
  }

 private:
  std::string text_;
};

// Owns one reference to a GLib object and drops it on scope exit; null is allowed, so callers can
// test p after a failed open.
template <class T>
struct GObjectRef {
  T* p = nullptr;
  explicit GObjectRef(T* object) : p(object) {}
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() {
    if (p) g_object_unref(p);
  }
};

std::vector<std::uint8_t> read_stream(GsfInput* stream, std::string_view name) {
  const gsf_off_t size = gsf_input_size(stream);
  // A stream over the limit yields an empty vector, the same result as an empty stream.
  if (size < 0 || static_cast<std::uint64_t>(size) > max_ole_stream_bytes) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (size > 0 && gsf_input_read(stream, bytes.size(), bytes.data()) == nullptr) {
    fail("its OLE stream \"" + std::string(name) + "\" of " + std::to_string(size) + " bytes is cut short");
  }
  return bytes;
}

bool is_image_file(std::span<const std::uint8_t> b) {
  auto starts = [&](std::initializer_list<std::uint8_t> sig) {
    return b.size() >= sig.size() && std::equal(sig.begin(), sig.end(), b.begin());
  };
  return starts({'B', 'M'}) || starts({0x89, 'P', 'N', 'G'}) || starts({0xFF, 0xD8, 0xFF}) ||
         starts({'G', 'I', 'F', '8'});
}

// Little-endian read, so 08 00 00 00 gives 8. It checks no bounds: the caller must have made sure
// of four bytes from at.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

// A presentation stream: its clipboard format, target device, aspect, size and data.
struct Presentation {
  // Stays 0 when the stream carries a registered name or no format; 0 matches no slot in the
  // caller, so such data is passed over.
  std::uint32_t format = 0;
  std::vector<std::uint8_t> data;
};

Presentation parse_presentation(std::span<const std::uint8_t> b, std::string_view name) {
  Presentation p;
  std::size_t at = 0;
  auto need = [&](std::size_t n) {
    // Subtracting on the left avoids the overflow that at + n could have with a huge length; it
    // holds because at never passes b.size(). The reads that follow rely on fail not returning.
    if (b.size() - at < n) {
      fail("its OLE presentation stream \"" + std::string(name) + "\" ends inside its header");
    }
  };
  need(4);
  const std::uint32_t marker = u32(b, at);
  at += 4;
  if (marker == 0xFFFFFFFFu || marker == 0xFFFFFFFEu) {
    need(4);
    p.format = u32(b, at);
    at += 4;
  } else if (marker != 0) {
    need(marker);  // a registered format's name
    at += marker;
  }
  need(4);
  const std::uint32_t device = u32(b, at);
  // The device length counts its own four bytes, so a length of 4 or more is skipped whole from
  // here, and a smaller one skips just the field. With marker 0xFFFFFFFF, a format and device
  // length 4, at goes 4, 8, 12, and the data starts at 40.
  if (device >= 4) {
    need(device);
    at += device;
  } else {
    at += 4;
  }
  need(7 * 4);
  at += 6 * 4;  // aspect, index, advise flags, reserved, width, height
  const std::uint32_t size = u32(b, at);
  at += 4;
  if (b.size() - at < size) {
    fail("its OLE presentation stream \"" + std::string(name) + "\" holds " + std::to_string(b.size() - at) +
         " of its " + std::to_string(size) + " data bytes");
  }
  p.data.assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + size));
  return p;
}

}  // namespace

OlePresentation read_ole_presentation(std::span<const std::uint8_t> data) {
  OlePresentation out;
  const auto start = std::search(data.begin(), data.end(), compound_signature.begin(), compound_signature.end());
  if (start == data.end()) return out;
  // The container may follow other bytes, so the document starts at the signature, not at the
  // start of data. This is a view without a copy, and data must outlive the libgsf objects below.
  const std::span<const std::uint8_t> document(&*start, static_cast<std::size_t>(data.end() - start));

  WarningScope warnings;
  // FALSE leaves the buffer with the caller. Locals are destroyed in reverse, so root goes before
  // input, and both go while warnings still listens.
  GObjectRef<GsfInput> input(gsf_input_memory_new(document.data(), static_cast<gsf_off_t>(document.size()), FALSE));
  GError* error = nullptr;
  GObjectRef<GsfInfile> root(gsf_infile_msole_new(input.p, &error));
  if (root.p == nullptr) {
    std::string text = error ? error->message : "unknown fault";
    if (error) g_error_free(error);
    fail("its OLE compound document does not read: " + text);
  }
  warnings.check();
  std::vector<std::uint8_t> native;
  Presentation dib, emf, wmf;
  const int children = gsf_infile_num_children(root.p);
  for (int i = 0; i < children; ++i) {
    const char* raw_name = gsf_infile_name_by_index(root.p, i);
    const std::string name = raw_name ? raw_name : "";
    GObjectRef<GsfInput> child(gsf_infile_child_by_index(root.p, i));
    if (child.p == nullptr) fail("its OLE stream \"" + name + "\" does not open");
    if (name == "\x01Ole10Native") {
      const std::vector<std::uint8_t> bytes = read_stream(child.p, name);
      if (bytes.size() >= 4) {
        const std::uint32_t size = u32(bytes, 0);
        // The first four bytes give the payload length: in a 10-byte stream a length of 6 is
        // taken, while 7 is ignored and leaves native as it was.
        if (size <= bytes.size() - 4) native.assign(bytes.begin() + 4, bytes.begin() + 4 + size);
      }
    } else if (name == "CONTENTS" && native.empty()) {
      std::vector<std::uint8_t> bytes = read_stream(child.p, name);
      if (is_image_file(bytes)) native = std::move(bytes);
    } else if (name.starts_with("\x02OlePres")) {
      Presentation p = parse_presentation(read_stream(child.p, name), name);
      Presentation* slot = p.format == format_dib                 ? &dib
                           : p.format == format_enhanced_metafile ? &emf
                           : p.format == format_metafile_picture  ? &wmf
                                                                  : nullptr;
      // The first stream with data wins for each format; an empty one does not block a later one.
      if (slot && slot->data.empty()) *slot = std::move(p);
    }
  }
  // Checked again because reading the streams can log damage that opening the document did not.
  warnings.check();
  // Native data that is not a known image falls through to the presentations; if those are empty
  // too, out is returned as constructed.
  if (is_image_file(native)) {
    out.kind = OlePresentation::Kind::image_file;
    out.bytes = std::move(native);
  } else if (!dib.data.empty()) {
    out.kind = OlePresentation::Kind::dib;
    out.bytes = std::move(dib.data);
  } else if (!emf.data.empty()) {
    out.kind = OlePresentation::Kind::emf;
    out.bytes = std::move(emf.data);
  } else if (!wmf.data.empty()) {
    out.kind = OlePresentation::Kind::wmf;
    out.bytes = std::move(wmf.data);
  }
  return out;
}

}  // namespace korvaine::dwg
