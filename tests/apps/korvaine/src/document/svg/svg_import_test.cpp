/*
 * Loads SVG and gzip-compressed SVGZ files from a temporary folder and checks the drawing items,
 * shared values, error texts and size limits that result. The sharing tests compare pointers,
 * because equal clips and gradients are expected to be one object within an import. One test runs
 * a document through the direct file import and through the separate walk and conversion, and
 * expects equal items from both. The limit tests build documents of an exact byte count and
 * compress them in memory, so that a file can sit right on a limit or one byte past it.
 */
#include "apps/korvaine/src/document/svg/svg_import.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "formats/svg/svg_document.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {

// Compresses in a single deflate call. That works because the buffer is sized with deflateBound,
// which has to come after deflateInit2 since the bound depends on the stream's settings;
// Z_STREAM_END confirms that everything fitted.
std::vector<std::uint8_t> gzip(std::string_view text, int level) {
  z_stream stream{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own format.
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::uint8_t> out(deflateBound(&stream, text.size()));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // The bound is an upper estimate, so the unused end is cut off; otherwise the result would carry
  // extra bytes after the gzip trailer.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The head ends inside an open XML comment that the tail closes. The padding between them must not
// contain a double hyphen, which XML forbids in comments.
const std::string head = "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 10 10'><rect width='1' height='1'/><!--";
const std::string tail = "--></svg>";

// A document of exactly `size` bytes: one rectangle and a comment as padding.
std::string padded_document(std::size_t size) {
  // The size must be at least the 101 bytes of head and tail together, or the unsigned subtraction
  // wraps around. A size of 1000 gives 899 padding characters.
  std::string text = head;
  text.append(size - head.size() - tail.size(), 'x');
  return text + tail;
}

TEST(SvgImportTest, LoadsFilesAsDrawings) {
  test_support::TempFolder folder;
  // The page is 210 mm wide and its viewBox 210 units, so one unit is one millimetre and the
  // declared extents repeat the viewBox.
  const auto path = folder.text_file(
      "a.svg",
      "<svg xmlns='http://www.w3.org/2000/svg' width='210mm' height='297mm' viewBox='0 0 210 297'>"
      "<defs><clipPath id='c'><rect width='50' height='50'/></clipPath>"
      "<linearGradient id='g'><stop offset='0' stop-color='red'/></linearGradient></defs>"
      "<rect width='1' height='1' clip-path='url(#c)' fill='url(#g)'/><rect width='2' height='1' clip-path='url(#c)' fill='url(#g)'/>"
      "<rect width='3' height='1' stroke='blue' stroke-width='2'/><circle r='1' fill-opacity='0.5'/></svg>");
  const ImportedContent content = load_svg_file(path);
  ASSERT_FALSE(content.failed()) << content.error;
  EXPECT_EQ(content.outcome, ImportOutcome::LoadedWithExtents);
  EXPECT_EQ(content.declared_extents, (Extents2d{0, 0, 210, 297}));
  EXPECT_TRUE(content.declared_extents_trusted);
  EXPECT_EQ(content.units_label, "mm");
  EXPECT_EQ(content.unit_scale, 1.0);
  ASSERT_EQ(content.items.size(), 4u);
  // Both clipped items share one list; both unclipped ones share the empty list.
  EXPECT_EQ(content.items[0].clip, content.items[1].clip);
  EXPECT_EQ(content.items[0].clip->size(), 1u);
  EXPECT_EQ(content.items[2].clip, content.items[3].clip);
  EXPECT_TRUE(content.items[2].clip->empty());
  const auto& g0 = std::get<std::shared_ptr<const geometry2d::GradientPaint>>(*content.items[0].style.fill);
  const auto& g1 = std::get<std::shared_ptr<const geometry2d::GradientPaint>>(*content.items[1].style.fill);
  EXPECT_NE(g0, g1);  // bounding-box units: the two boxes differ
  // The colour is packed with alpha in the top byte, then blue, green and red, so opaque blue is
  // 0xFFFF0000.
  EXPECT_EQ(std::get<geometry2d::SolidPaint>(*content.items[2].style.stroke).color, 0xFFFF0000u);
  EXPECT_EQ(content.items[2].style.stroke_width, 2.0f);
  EXPECT_EQ(content.items[3].style.fill_opacity, 0.5f);
}

TEST(SvgImportTest, FileImportDrawsWhatTheDisplayDocumentConvertsTo) {
  // The file import converts elements while walking; the same document walked first and
  // converted afterwards gives the same items, sharing included.
  test_support::TempFolder folder;
  // The definitions follow the elements that use them, so both routes have to resolve references
  // forward. The four items are the rounded rectangle, the two uses of the circle and the path.
  const auto path = folder.text_file(
      "b.svg",
      "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 20 20'>"
      "<g clip-path='url(#c)' filter='url(#f)'><rect width='4' height='4' rx='1' fill='url(#g)'/>"
      "<use href='#u' x='2'/><use href='#u' x='2' stroke='red'/></g><path id='p' d='M0 0 l5 5 h3 z' stroke='red'/>"
      "<defs><clipPath id='c'><circle r='9'/></clipPath><circle id='u' r='1' fill='url(#h)'/>"
      "<filter id='f'><feGaussianBlur stdDeviation='1'/></filter>"
      "<linearGradient id='g'><stop offset='0' stop-color='red'/><stop offset='1' stop-color='blue'/></linearGradient>"
      "<radialGradient id='h' gradientUnits='userSpaceOnUse'><stop offset='0' stop-color='teal'/></radialGradient>"
      "</defs></svg>");
  const ImportedContent direct = load_svg_file(path);
  auto walked = svg::import_display_document({}, path);
  ASSERT_TRUE(std::holds_alternative<svg::SvgDisplayDocument>(walked));
  const ImportedContent converted = svg_to_drawing(std::move(std::get<svg::SvgDisplayDocument>(walked)));
  ASSERT_FALSE(direct.failed()) << direct.error;
  ASSERT_EQ(direct.items.size(), 4u);
  ASSERT_EQ(converted.items.size(), direct.items.size());
  EXPECT_EQ(direct.declared_extents, converted.declared_extents);
  // Alternative 2 of the paint variant is the shared gradient. The fill is dereferenced unchecked,
  // so this helper suits just the items known to have a gradient fill.
  auto gradient = [](const DrawingItem& item) { return std::get<2>(*item.style.fill).get(); };
  // Gradients by content: each import shares its own values.
  auto same_paint = [](const std::optional<geometry2d::Paint>& a, const std::optional<geometry2d::Paint>& b) {
    // Solid colours and absent paints compare directly, and so does a gradient against another
    // kind of paint, which gives false. For two gradients that comparison would look at the
    // pointers, which differ between imports.
    if (!a || !b || a->index() != 2 || b->index() != 2) return a == b;
    return *std::get<2>(*a) == *std::get<2>(*b);
  };
  for (std::size_t i = 0; i < direct.items.size(); ++i) {
    const DrawingItem& a = direct.items[i];
    const DrawingItem& b = converted.items[i];
    EXPECT_EQ(a.name, b.name) << i;
    EXPECT_EQ(a.geometry, b.geometry) << i;
    EXPECT_TRUE(same_paint(a.style.fill, b.style.fill)) << i;
    EXPECT_TRUE(same_paint(a.style.stroke, b.style.stroke)) << i;
    EXPECT_EQ(*a.clip, *b.clip) << i;
    // Only the presence of a blur is compared here, not its strength.
    EXPECT_EQ(a.blur() != nullptr, b.blur() != nullptr) << i;
  }
  EXPECT_EQ(direct.items[1].clip, direct.items[2].clip);
  // The second use adds a stroke, yet both circles are filled with one gradient object, as
  // user-space coordinates don't depend on the shape.
  EXPECT_EQ(gradient(direct.items[1]), gradient(direct.items[2]));
  EXPECT_TRUE(direct.items[3].clip->empty());
}

// With `userSpaceOnUse` the gradient is the same for both rectangles although their widths differ,
// unlike the bounding-box gradients in LoadsFilesAsDrawings.
TEST(SvgImportTest, EqualGradientsAreShared) {
  test_support::TempFolder folder;
  const auto path = folder.text_file(
      "g.svg",
      "<svg xmlns='http://www.w3.org/2000/svg'><linearGradient id='g' gradientUnits='userSpaceOnUse'>"
      "<stop offset='0' stop-color='red'/></linearGradient>"
      "<rect width='1' height='1' fill='url(#g)'/><rect width='2' height='1' fill='url(#g)'/></svg>");
  const ImportedContent content = load_svg_file(path);
  ASSERT_EQ(content.items.size(), 2u) << content.error;
  EXPECT_EQ(std::get<std::shared_ptr<const geometry2d::GradientPaint>>(*content.items[0].style.fill),
            std::get<std::shared_ptr<const geometry2d::GradientPaint>>(*content.items[1].style.fill));
}

TEST(SvgImportTest, ErrorTexts) {
  test_support::TempFolder folder;
  // The plain loader names the path in its message, while the SVGZ loader passes on the bare
  // system text.
  EXPECT_EQ(load_svg_file(folder.path() / "missing.svg").error,
            "failed to read " + (folder.path() / "missing.svg").string() + ": No such file or directory");
  EXPECT_EQ(load_svgz_file(folder.path() / "missing.svgz").error, "No such file or directory");
  // A group without shapes is a valid, empty drawing and not an error.
  const auto empty_group = folder.text_file("g.svg", "<svg><g/></svg>");
  const ImportedContent empty = load_svg_file(empty_group);
  EXPECT_FALSE(empty.failed()) << empty.error;
  EXPECT_TRUE(empty.items.empty());
  const auto not_gzip = folder.text_file("x.svgz", "<svg/>");
  EXPECT_EQ(load_svgz_file(not_gzip).error, "could not decompress SVGZ file: incorrect header check");
  auto cut = gzip(padded_document(1000), 9);
  cut.resize(cut.size() / 2);
  EXPECT_EQ(load_svgz_file(folder.file("cut.svgz", cut)).error,
            "could not decompress SVGZ file: unexpected end of compressed data");
  // The gzip layer is intact here, so the error comes from the XML and names the .svgz path.
  // `<svg><rect>` takes 11 characters and `</` two more, which puts the mismatched name at column
  // 14.
  const auto bad_xml = folder.file("b.svgz", gzip("<svg><rect></svg>", 9));
  EXPECT_EQ(load_svgz_file(bad_xml).error,
            "failed to parse " + bad_xml.string() + ": mismatched tag at line 1, column 14");
}

TEST(SvgImportTest, SvgzCompressedSizeLimit) {
  test_support::TempFolder folder;
  // Stored (level 0) deflate grows with its input byte for byte, so the padding can be tuned
  // until the compressed file is exactly 64 MiB.
  std::size_t size = max_svgz_compressed_bytes - 20'000;
  std::vector<std::uint8_t> compressed;
  for (int round = 0; round < 4; ++round) {
    compressed = gzip(padded_document(size), 0);
    if (compressed.size() == max_svgz_compressed_bytes) break;
    // This corrects in both directions: if the file came out too large, the unsigned difference
    // wraps, and adding it wraps back to a smaller size.
    size += max_svgz_compressed_bytes - compressed.size();
  }
  ASSERT_EQ(compressed.size(), max_svgz_compressed_bytes);
  const ImportedContent loaded = load_svgz_file(folder.file("limit.svgz", compressed));
  EXPECT_FALSE(loaded.failed()) << loaded.error;
  // One extra byte after the complete gzip stream takes the file over the limit, and the size is
  // what gets reported, not the trailing byte.
  compressed.push_back(0);
  EXPECT_EQ(load_svgz_file(folder.file("over.svgz", compressed)).error,
            "SVGZ file is too large (maximum compressed size is 64 MiB)");
}

TEST(SvgImportTest, SvgzExpansionLimit) {
  test_support::TempFolder folder;
  // The long run of one character compresses to far below 64 MiB at level 9, so the
  // compressed-size limit stays out of play and just the expansion limit of 134,217,728 bytes
  // decides.
  const ImportedContent exact =
      load_svgz_file(folder.file("exact.svgz", gzip(padded_document(max_svgz_expanded_bytes), 9)));
  EXPECT_FALSE(exact.failed()) << exact.error;
  EXPECT_EQ(exact.items.size(), 1u);
  EXPECT_EQ(load_svgz_file(folder.file("over.svgz", gzip(padded_document(max_svgz_expanded_bytes + 1), 9))).error,
            "SVGZ expands beyond the 134217728-byte safety limit");
  // Plain files are held to the same size.
  const auto big = folder.text_file("big.svg", padded_document(max_svgz_expanded_bytes + 1));
  EXPECT_EQ(load_svg_file(big).error, "SVG file is too large (maximum size is 128 MiB)");
}

}  // namespace
}  // namespace korvaine::document
