// OLE presentations from compound documents that the test writes with libgsf's writer, placed
// inside OLE2FRAME data after a prefix: image-file bytes from the native stream, a
// device-independent bitmap and an enhanced metafile from presentation streams; data without a
// compound document; a presentation stream cut short and a sector chain that loops.
#include "formats/dwg/ole_presentation.h"

#include <gsf/gsf.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "formats/dwg/bit_reader.h"

namespace korvaine::dwg {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A compound document holding the named streams, as libgsf writes it.
Bytes compound_document(const std::vector<std::pair<std::string, Bytes>>& streams) {
  GsfOutput* memory = gsf_output_memory_new();
  GsfOutfile* root = gsf_outfile_msole_new(memory);
  for (const auto& [name, bytes] : streams) {
    GsfOutput* child = gsf_outfile_new_child(root, name.c_str(), FALSE);
    gsf_output_write(child, bytes.size(), bytes.data());
    gsf_output_close(child);
    g_object_unref(child);
  }
  gsf_output_close(GSF_OUTPUT(root));
  g_object_unref(root);
  const guint8* data = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory));
  Bytes out(data, data + gsf_output_size(memory));
  g_object_unref(memory);
  return out;
}

// OLE2FRAME data: a few bytes before the compound document, as the frame's header precedes it.
Bytes frame_data(const Bytes& document) {
  Bytes data = {0x80, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00};
  data.insert(data.end(), document.begin(), document.end());
  return data;
}

Bytes bmp_file() {
  Bytes b = {'B', 'M'};
  put32(b, 58), put32(b, 0), put32(b, 54);
  put32(b, 40), put32(b, 1), put32(b, 1);
  b.push_back(1), b.push_back(0), b.push_back(24), b.push_back(0);
  for (int i = 0; i < 6; ++i) put32(b, 0);
  b.push_back(0x00), b.push_back(0x00), b.push_back(0xFF), b.push_back(0x00);
  return b;
}

Bytes dib() {
  Bytes b;
  put32(b, 40), put32(b, 2), put32(b, 1);
  b.push_back(1), b.push_back(0), b.push_back(32), b.push_back(0);
  for (int i = 0; i < 6; ++i) put32(b, 0);
  put32(b, 0xFF0000FF), put32(b, 0xFF00FF00);
  return b;
}

// A presentation stream of the clipboard format with its data; `claimed` overrides the stored
// data size.
Bytes presentation(std::uint32_t format, const Bytes& data, std::uint32_t claimed = 0) {
  Bytes b;
  put32(b, 0xFFFFFFFF), put32(b, format);
  put32(b, 4);  // no target device
  put32(b, 1), put32(b, 0xFFFFFFFF), put32(b, 2), put32(b, 0), put32(b, 100), put32(b, 50);
  put32(b, claimed ? claimed : static_cast<std::uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes native(const Bytes& file) {
  Bytes b;
  put32(b, static_cast<std::uint32_t>(file.size()));
  b.insert(b.end(), file.begin(), file.end());
  return b;
}

TEST(DwgOlePresentation, PicksThePictureByItsStreams) {
  const Bytes emf = {0x01, 0x00, 0x00, 0x00, 0x6C, 0x00, 0x00, 0x00, ' ', 'E', 'M', 'F'};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Bytes>> streams;
    OlePresentation::Kind kind;
    Bytes bytes;
  };
  const Case cases[] = {
      {"BMP image file", {{"\x01Ole10Native", native(bmp_file())}, {"\x02OlePres000", presentation(8, dib())}},
       OlePresentation::Kind::image_file, bmp_file()},
      {"DIB presentation", {{"\x01" "CompObj", Bytes(20, 0)}, {"\x02OlePres000", presentation(8, dib())}},
       OlePresentation::Kind::dib, dib()},
      {"EMF presentation", {{"\x02OlePres000", presentation(14, emf)}}, OlePresentation::Kind::emf, emf},
      {"no picture", {{"\x01" "CompObj", Bytes(20, 0)}}, OlePresentation::Kind::none, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const OlePresentation p = read_ole_presentation(frame_data(compound_document(c.streams)));
      EXPECT_EQ(p.kind, c.kind);
      EXPECT_EQ(p.bytes, c.bytes);
    } catch (const BitFailure& f) {
      ADD_FAILURE() << f.message;
    }
  }
}

TEST(DwgOlePresentation, DataWithoutACompoundDocumentHasNoPicture) {
  const OlePresentation p = read_ole_presentation(bmp_file());
  EXPECT_EQ(p.kind, OlePresentation::Kind::none);
  EXPECT_TRUE(p.bytes.empty());
}

TEST(DwgOlePresentation, APresentationStreamCutShortFails) {
  const Bytes document = compound_document({{"\x02OlePres000", presentation(8, dib(), 5000)}});
  try {
    read_ole_presentation(frame_data(document));
    ADD_FAILURE() << "a presentation stream cut short read";
  } catch (const BitFailure& f) {
    EXPECT_NE(f.message.find("of its 5000 data bytes"), std::string::npos) << f.message;
  }
}

TEST(DwgOlePresentation, ASectorChainThatLoopsFails) {
  Bytes document = compound_document({{"\x02OlePres000", presentation(8, Bytes(6000, 7))}});
  // The directory's first sector leads back to itself in the sector allocation table.
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(document[at]) | std::uint32_t(document[at + 1]) << 8 |
           std::uint32_t(document[at + 2]) << 16 | std::uint32_t(document[at + 3]) << 24;
  };
  const std::uint32_t sector_shift = document[0x1E] | document[0x1F] << 8;
  const std::size_t sector = std::size_t{1} << sector_shift;
  const std::uint32_t directory = u32(0x30);
  const std::uint32_t fat = u32(0x4C);
  const std::size_t entry = sector * (fat + 1) + 4 * directory;
  ASSERT_LT(entry + 4, document.size());
  for (int i = 0; i < 4; ++i) document[entry + i] = static_cast<std::uint8_t>(directory >> (8 * i));
  try {
    read_ole_presentation(frame_data(document));
    ADD_FAILURE() << "a looping sector chain read";
  } catch (const BitFailure& f) {
    EXPECT_NE(f.message.find("compound document"), std::string::npos) << f.message;
  }
}

}  // namespace
}  // namespace korvaine::dwg
