#include "apps/korvaine/src/document/raster_images/raster_images.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/formats/images/image_fixtures.h"

namespace korvaine::document {
namespace {

namespace fs = std::filesystem;
using images::Image;
using geometry2d::Polyline;

Image rgba(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> px) {
  Image image;
  image.width = w;
  image.height = h;
  image.pixels = std::move(px);
  return image;
}

std::uint32_t fill_word(const geometry2d::DrawingItem& item) {
  return std::get<geometry2d::SolidExactPaint>(*item.style.fill).color;
}

TEST(PictureRectangleItems, runs_of_equal_pixels_become_rectangles_by_colour) {
  PictureFrame frame{0, 10, 4, 0, "pics"};
  auto two = picture_rectangle_items(rgba(2, 1, {255, 0, 0, 255, 0, 0, 255, 255}), frame);
  ASSERT_EQ(two.size(), 2u);
  // Colour order: blue (0, 0, 255) before red.
  EXPECT_EQ(fill_word(two[0]), geometry2d::rgba_word(0, 0, 255, 255));
  EXPECT_EQ(two[0].name, "pics");
  EXPECT_FALSE(two[0].style.stroke);
  auto same = picture_rectangle_items(rgba(2, 1, {9, 9, 9, 255, 9, 9, 9, 255}), frame);
  ASSERT_EQ(same.size(), 1u);
  ASSERT_EQ(same[0].geometry.size(), 1u);
  const auto& rect = std::get<Polyline>(same[0].geometry[0]);
  EXPECT_TRUE(rect.closed);
  EXPECT_EQ(rect.points, (std::vector<geometry2d::Point>{{0, 10}, {4, 10}, {4, 0}, {0, 0}}));
  EXPECT_TRUE(picture_rectangle_items(rgba(2, 1, {1, 2, 3, 0, 4, 5, 6, 0}), frame).empty());
  // Alpha 128 premultiplies red 255 to 128.
  auto half = picture_rectangle_items(rgba(1, 1, {255, 0, 0, 128}), frame);
  ASSERT_EQ(half.size(), 1u);
  EXPECT_EQ(fill_word(half[0]), geometry2d::rgba_word(128, 0, 0, 128));
}

TEST(PictureRectangleItems, too_many_rectangles_drop_the_picture) {
  // 65,537 pixels in one row, no two neighbours equal.
  Image busy = rgba(65'537, 1, {});
  for (std::uint32_t x = 0; x < busy.width; ++x)
    busy.pixels.insert(busy.pixels.end(), {std::uint8_t(x % 2), 0, 0, 255});
  EXPECT_TRUE(picture_rectangle_items(busy, {0, 1, 1, 0, ""}).empty());
  busy.width = 65'536;
  busy.pixels.resize(65'536 * 4);
  EXPECT_EQ(picture_rectangle_items(busy, {0, 1, 1, 0, ""}).size(), 2u);
}

class RasterImageItems : public ::testing::Test {
 protected:
  RasterImageEntity entity() {
    RasterImageEntity e;
    e.layer = "photo";
    e.display_flags = 1;
    e.file_name = "maps\\pic.png";
    e.insertion = {100, 200};
    e.u_vector = {0.5, 0};
    e.v_vector = {0, 0.5};
    e.size_px = {2, 1};
    return e;
  }
  test_images::TempFolder folder;
};

TEST_F(RasterImageItems, places_the_picture_through_its_pixel_vectors) {
  fs::create_directory(folder.path() / "maps");
  test_images::write_bytes(folder.path() / "maps" / "pic.png",
                           test_images::png_bytes(rgba(2, 1, {255, 0, 0, 255, 0, 0, 255, 255})));
  auto items = raster_image_items(entity(), folder.path() / "plan.dxf");
  ASSERT_EQ(items.size(), 2u);
  const auto& red = std::get<Polyline>(items[1].geometry[0]);
  // The red (left) pixel spans u 0..1 over v 0..1 of the 2 × 1 picture: x 100..100.5, y 200..200.5.
  EXPECT_EQ(red.points, (std::vector<geometry2d::Point>{
                            {100, 200.5}, {100.5, 200.5}, {100.5, 200}, {100, 200}}));
  EXPECT_EQ(items[1].name, "photo");
}

TEST_F(RasterImageItems, gives_nothing_when_hidden_missing_or_unreadable) {
  test_images::write_bytes(folder.path() / "def.png",
                           test_images::png_bytes(rgba(1, 1, {1, 2, 3, 255})));
  ASSERT_EQ(::mkfifo((folder.path() / "pipe.png").c_str(), 0600), 0);
  fs::path drawing = folder.path() / "plan.dxf";
  RasterImageEntity e = entity();
  EXPECT_TRUE(raster_image_items(e, drawing).empty());  // maps/pic.png does not exist
  e.definition_file_names = {"pipe.png", "def.png"};
  EXPECT_EQ(raster_image_items(e, drawing).size(), 1u);  // the FIFO is passed over
  RasterImageEntity hidden = e;
  hidden.display_flags = 0;
  EXPECT_TRUE(raster_image_items(hidden, drawing).empty());
  hidden = e;
  hidden.clipping = true;
  EXPECT_TRUE(raster_image_items(hidden, drawing).empty());
  hidden = e;
  hidden.invisible = true;
  EXPECT_TRUE(raster_image_items(hidden, drawing).empty());
  std::vector<std::uint8_t> big(max_raster_file_bytes + 1, 0);
  test_images::write_bytes(folder.path() / "big.png", big);
  e.definition_file_names = {"big.png"};
  EXPECT_TRUE(raster_image_items(e, drawing).empty());
}

TEST_F(RasterImageItems, large_pictures_are_reduced_to_fit_1024) {
  Image large = test_images::solid_rgba8(2048, 1024, 7, 8, 9, 255);
  test_images::write_bytes(folder.path() / "large.png", test_images::png_bytes(large));
  RasterImageEntity e = entity();
  e.file_name = "large.png";
  e.size_px = {2048, 1024};
  auto items = raster_image_items(e, folder.path() / "plan.dxf");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].geometry.size(), 512u);  // one rectangle per row of the 1024 × 512 picture
  const auto& first = std::get<Polyline>(items[0].geometry[0]);
  // The whole picture still spans size × pixel vector: x 100..1124.
  EXPECT_DOUBLE_EQ(first.points[1].x, 100 + 0.5 * 2048);
}

}  // namespace
}  // namespace korvaine::document
