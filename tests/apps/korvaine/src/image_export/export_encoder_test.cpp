/*
 * Runs the export encoder against real files in a temporary folder and reads the results back
 * through the image decoders. The first tests check what each format stores: which buffers are
 * rejected, what happens to alpha, how HDR and SDR values are converted, and how large the gain
 * map is. The parameterised fixture then runs the same file replacement checks for the four
 * formats: it exports one SDR image to a target and looks at the target, its mode and the names
 * left in the folder. A failed export must leave the earlier content and no extra file.
 */
#include "apps/korvaine/src/image_export/export_encoder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>

#include "formats/images/image_codecs.h"
#include "formats/ultrahdr/ultrahdr_layout.h"
#include "tests/support/temp_folder.h"

namespace korvaine::image_export {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A noisy RGBA8 image (so that every format's file is several kilobytes) with a transparent
// left column.
Bytes noisy_rgba(std::uint32_t w, std::uint32_t h) {
  // Widening w first makes the product a std::size_t calculation, not a 32-bit one.
  Bytes rgba(std::size_t{w} * h * 4);
  std::uint32_t seed = 12345;
  // The fixed seed gives the same bytes on every run. Each byte comes from bits 16 to 23 of the
  // state, because the low bits of such a generator repeat with short periods.
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    seed = seed * 1103515245 + 12345;
    rgba[i] = static_cast<std::uint8_t>(seed >> 16);
    // Byte i belongs to pixel i / 4, so (i / 4) % w is its column. With w = 16, byte 67 is the
    // alpha of pixel 16, which starts the second row, and becomes 0.
    if (i % 4 == 3) rgba[i] = (i / 4) % w == 0 ? 0 : 255;
  }
  return rgba;
}

ImageExportOptions options_for(ExportFormat format) {
  ImageExportOptions options;
  options.format = format;
  return options;
}

// A file that cannot be opened reads as an empty buffer, so a missing export shows up as a failed
// decode or comparison.
Bytes read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// caller goes on.
void write_all(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// A set makes the comparison independent of the order in which the directory lists its entries.
std::set<std::string> folder_names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Several cases are wrong in more than one way, and the expected text fixes which check comes
// first: the zero width is reported although its 3 SDR bytes and 5 HDR values are odd counts too.
TEST(ExportEncodeWorker, validates_the_buffers_in_order) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    std::size_t sdr_bytes;
    std::optional<std::size_t> hdr_values;
    const char* error;
  };
  // In the second case 2^31 × 2^31 × 4 is 2^64, which wraps to 0 in 64 bits and would match the
  // empty SDR buffer, so the size has to be checked for overflow before the counts are compared. A
  // 4 × 4 image needs 64 SDR bytes and 64 HDR values.
  const Case cases[] = {
      {"no width", 0, 100, 3, 5, "invalid export dimensions"},
      {"too large", 1u << 31, 1u << 31, 0, std::nullopt, "export image too large"},
      {"sdr one byte short", 4, 4, 63, std::nullopt, "SDR export pixel count does not match dimensions"},
      {"hdr short", 4, 4, 64, 60, "HDR export pixel count does not match dimensions"},
  };
  test_support::TempFolder folder;
  for (const Case& c : cases) {
    const Bytes sdr(c.sdr_bytes, 0);
    const std::vector<float> hdr(c.hdr_values.value_or(0), 0.0f);
    std::optional<std::span<const float>> hdr_span;
    // The span is set only when the case has HDR values, since an absent buffer and one of the
    // wrong length are different inputs.
    if (c.hdr_values) hdr_span = hdr;
    auto result = export_encode_worker(folder.path() / "out.exr", options_for(ExportFormat::open_exr), c.width,
                                       c.height, sdr, hdr_span);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  EXPECT_TRUE(folder_names(folder.path()).empty()) << "no file is touched";
}

TEST(ExportEncodeWorker, png_keeps_alpha) {
  test_support::TempFolder folder;
  const Bytes rgba = noisy_rgba(16, 8);
  ASSERT_TRUE(export_encode_worker(folder.path() / "view.png", options_for(ExportFormat::png), 16, 8, rgba, {}));
  auto decoded = images::decode_image(read_all(folder.path() / "view.png"));
  ASSERT_TRUE(decoded) << decoded.error();
  // PNG is lossless, so the whole buffer must match, including the colour bytes of the fully
  // transparent left column.
  EXPECT_EQ(decoded->pixels, rgba);
}

// The left 16 columns are red at alpha 0 and the right 16 red at alpha 128, so blending over black
// gives 0 and 255 × 128 / 255 = 128. An encoder that just dropped alpha would store 255 in both
// halves.
TEST(ExportEncodeWorker, jpeg_stores_colour_over_black_with_the_chosen_detail) {
  test_support::TempFolder folder;
  Bytes rgba;
  for (int i = 0; i < 32 * 16; ++i) {
    const bool left = i % 32 < 16;
    rgba.insert(rgba.end(), {255, 0, 0, static_cast<std::uint8_t>(left ? 0 : 128)});
  }
  ImageExportOptions options = options_for(ExportFormat::jpeg);
  options.jpeg_color_detail = ColorDetail::yuv422;
  ASSERT_TRUE(export_encode_worker(folder.path() / "view.jpg", options, 32, 16, rgba, {}));
  const Bytes file = read_all(folder.path() / "view.jpg");
  auto header = ultrahdr::read_jpeg_header(file);
  ASSERT_TRUE(header) << header.error();
  EXPECT_TRUE(header->progressive);
  for (const auto& s : header->segments) {
    // 0xC2 marks a progressive frame header. Its payload holds the precision (1 byte), height (2),
    // width (2) and component count (1), then the first component's id at 6 and its sampling
    // factors at 7, horizontal in the high four bits.
    if (s.marker == 0xC2) {
      EXPECT_EQ(file[s.payload_offset + 7], 0x21) << "luma 2 × 1: 4:2:2";
    }
  }
  auto decoded = images::decode_image(file);
  ASSERT_TRUE(decoded) << decoded.error();
  // The decoded JPEG has three bytes per pixel and no alpha. The columns read, 3 and 28, lie well
  // away from the edge at 16, where compression and shared chroma smear the colours.
  const auto at = [&](int x, int y, int c) { return int(decoded->pixels[(std::size_t(y) * 32 + x) * 3 + c]); };
  EXPECT_NEAR(at(3, 8, 0), 0, 6);  // alpha 0: black
  EXPECT_NEAR(at(28, 8, 0), 128, 6);  // alpha 128, red 255: red 128
  EXPECT_NEAR(at(28, 8, 1), 0, 6);
}

// With HDR values, NaN and -1 become 0, 2.5 stays above 1, and alpha 3 is cut to 1. Without them
// the SDR bytes go through the sRGB curve: 188 / 255 is 0.737, which decodes to about 0.503,
// within the 0.003 allowed around 0.5.
TEST(ExportEncodeWorker, openexr_stores_clamped_hdr_or_decoded_sdr_values) {
  test_support::TempFolder folder;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> hdr{nan, -1, 2.5f, 3};
  const Bytes sdr{188, 0, 255, 255};
  struct Case {
    std::optional<std::span<const float>> hdr;
    std::vector<float> expected;
  };
  for (const Case& c : {Case{hdr, {0, 0, 2.5f, 1}}, Case{std::nullopt, {0.5f, 0, 1, 1}}}) {
    for (ExrCompression compression : {ExrCompression::fast, ExrCompression::balanced, ExrCompression::compact}) {
      ImageExportOptions options = options_for(ExportFormat::open_exr);
      options.exr_compression = compression;
      ASSERT_TRUE(export_encode_worker(folder.path() / "view.exr", options, 1, 1, sdr, c.hdr));
      auto decoded = images::decode_image(read_all(folder.path() / "view.exr"));
      ASSERT_TRUE(decoded) << decoded.error();
      ASSERT_EQ(decoded->layout, images::PixelLayout::rgba32f);
      const float* px = reinterpret_cast<const float*>(decoded->pixels.data());
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(px[i], c.expected[i], 0.003) << i;
    }
  }
}

// The odd size shows that halving rounds up: 101 × 51 gives 51 × 26, where rounding down would
// give 50 × 25.
TEST(ExportEncodeWorker, ultra_hdr_gain_map_is_half_size_unless_asked_for_full_resolution) {
  test_support::TempFolder folder;
  // Opaque, as the caller composites every JPEG kind over the background.
  Bytes sdr = noisy_rgba(101, 51);
  for (std::size_t i = 3; i < sdr.size(); i += 4) sdr[i] = 255;
  std::vector<float> hdr(sdr.size());
  // An sRGB value decodes to no more than its code fraction, so twice that fraction is at least
  // double the SDR light wherever the colour is not zero. Alpha stays 1.
  for (std::size_t i = 0; i < hdr.size(); ++i) hdr[i] = i % 4 == 3 ? 1.0f : 2.0f * sdr[i] / 255.0f;
  struct Case {
    bool full;
    bool with_hdr;
    std::uint32_t width, height;
  };
  for (const Case& c : {Case{false, true, 51, 26}, Case{true, true, 101, 51}, Case{false, false, 51, 26}}) {
    // The job is built anew for each case because the call below consumes it. Its HDR pixels start
    // out absent and are filled in only for the cases that have them.
    ImageExportJob job{folder.path() / "view.jpg", options_for(ExportFormat::ultra_hdr_jpeg), 101, 51, sdr, {}};
    job.options.full_resolution_gain_map = c.full;
    if (c.with_hdr) job.hdr_rgba = hdr;
    const ImageExportReply reply = encode_export_job_optional_hdr(std::move(job));
    ASSERT_TRUE(reply.result) << reply.result.error();
    EXPECT_EQ(reply.format, ExportFormat::ultra_hdr_jpeg);
    const Bytes file = read_all(folder.path() / "view.jpg");
    auto layout = ultrahdr::read_ultrahdr_layout(file);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->gain_map.width, c.width);
    EXPECT_EQ(layout->gain_map.height, c.height);
    // Without HDR pixels the decoded SDR pixels stand in: no boost anywhere.
    if (c.with_hdr) {
      EXPECT_GT(layout->metadata.gain_map_max[0], 0.5);
    } else {
      // Equal HDR and SDR light gives a maximum of 0, not 1, as the gain is logarithmic.
      EXPECT_NEAR(layout->metadata.gain_map_max[0], 0, 1e-4);
    }
  }
}

// ---- the file replacement, for every format ----

std::string format_test_name(ExportFormat format) {
  // The enum value is the index, so the names must stay in the order of ExportFormat, with an
  // entry for each format. GoogleTest accepts only letters, digits and underscores here, and the
  // names must differ.
  static const char* const names[] = {"png", "jpeg", "open_exr", "ultra_hdr_jpeg"};
  return names[static_cast<int>(format)];
}

// GoogleTest builds a new fixture for each test and format, so the folder starts empty and the
// name checks can list its exact content.
class ExportFileSafety : public ::testing::TestWithParam<ExportFormat> {
 protected:
  static constexpr std::uint32_t w = 64, h = 48;
  const Bytes sdr = noisy_rgba(w, h);
  test_support::TempFolder folder;

  // No HDR pixels are passed, so the Ultra HDR case also has to succeed from SDR alone. The hooks
  // are empty unless a test injects a failure.
  base::Result<void> export_to(const fs::path& target, const ExportWriteHooks& hooks = {}) {
    return export_encode_worker(target, options_for(GetParam()), w, h, sdr, std::nullopt, hooks);
  }
  // The format's name as it appears in error texts, which begin with "could not create" or "could
  // not write" depending on how far the export got.
  std::string kind() const {
    switch (GetParam()) {
      case ExportFormat::png: return "PNG";
      case ExportFormat::jpeg: return "JPEG";
      case ExportFormat::open_exr: return "OpenEXR";
      case ExportFormat::ultra_hdr_jpeg: return "Ultra HDR JPEG";
    }
    return "";
  }
  // Compares only the size, because JPEG does not keep the exact pixels. The decoder gets bytes
  // and no path, so the .img extension plays no part.
  bool holds_an_image(const fs::path& path) {
    auto decoded = images::decode_image(read_all(path));
    return decoded && decoded->width == w && decoded->height == h;
  }
};

TEST_P(ExportFileSafety, a_failure_before_the_rename_keeps_the_old_file_and_no_temporary) {
  const fs::path target = folder.path() / "view.img";
  write_all(target, "old content");
  // The hook runs when the temporary file exists but has not yet taken the target's name, the last
  // point at which the old file is still untouched.
  auto result = export_to(target, {.before_rename = [](const fs::path& temp) -> base::Result<void> {
                                 EXPECT_TRUE(fs::exists(temp));
                                 return base::make_error("injected failure");
                               }});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "could not write " + kind() + ": injected failure");
  EXPECT_EQ(read_all(target), Bytes({'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'}));
  // A temporary left beside the target would appear as a second name.
  EXPECT_EQ(folder_names(folder.path()), std::set<std::string>{"view.img"});
}

TEST_P(ExportFileSafety, a_file_size_limit_keeps_the_old_file_and_no_temporary) {
  const fs::path target = folder.path() / "view.img";
  write_all(target, "old content");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The limit applies to a whole process and a lowered hard limit cannot normally be raised again,
  // so it is set in a child and the test process keeps its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child writes under a 512-byte file size limit; SIGXFSZ ignored so that write()
    // reports EFBIG, as the application ignores it.
    ::close(pipe_fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{512, 512};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child sends its result through the pipe, as its memory is not shared with the parent,
    // and leaves with _exit so that it does not go on running the remaining tests.
    auto result = export_to(target);
    const std::string text = result ? "ok" : result.error();
    [[maybe_unused]] auto put = ::write(pipe_fds[1], text.data(), text.size());
    ::_exit(result ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[256];
  // The loop ends when the last write end is closed. The parent has closed its own copy above;
  // otherwise read() would wait forever after the child exits.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(text, "could not write " + kind() + ": File too large");
  // The 11 bytes of "old content".
  EXPECT_EQ(read_all(target).size(), 11u);
  EXPECT_EQ(folder_names(folder.path()), std::set<std::string>{"view.img"});
}

TEST_P(ExportFileSafety, a_new_file_gets_0666_less_the_umask_and_a_replaced_file_keeps_its_mode) {
  // The umask belongs to the whole process, so it is fixed for the two exports and then put back.
  // With 022, a new file gets 0666 & ~022 = 0644.
  const mode_t old_mask = ::umask(022);
  const fs::path fresh = folder.path() / "new.img";
  ASSERT_TRUE(export_to(fresh));
  const fs::path kept = folder.path() / "kept.img";
  write_all(kept, "old");
  // 0600 differs from the 0644 a new file would get, so it shows that the mode was carried over to
  // the replacement.
  ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
  ASSERT_TRUE(export_to(kept));
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(kept.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(holds_an_image(fresh));
  EXPECT_TRUE(holds_an_image(kept));
}

TEST_P(ExportFileSafety, a_linked_target_is_replaced_through_the_link) {
  fs::create_directory(folder.path() / "real");
  const fs::path real = folder.path() / "real" / "view.img";
  write_all(real, "old");
  const fs::path link = folder.path() / "link.img";
  // The link's text is relative, so it must be resolved from the link's own folder and not from
  // the working directory.
  fs::create_symlink("real/view.img", link);
  ASSERT_TRUE(export_to(link));
  // Renaming over the link itself would turn it into a regular file and leave the old content in
  // the real one.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "real/view.img");
  EXPECT_TRUE(holds_an_image(real));
  EXPECT_EQ(folder_names(folder.path() / "real"), std::set<std::string>{"view.img"});
}

TEST_P(ExportFileSafety, a_target_that_is_not_a_regular_file_is_refused) {
  const fs::path directory = folder.path() / "folder.img";
  fs::create_directory(directory);
  const fs::path fifo = folder.path() / "fifo.img";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // An ordinary open of a FIFO for writing waits for a reader, and there is none here, so an
  // export that tried it would hang instead of failing.
  for (const fs::path& target : {directory, fifo}) {
    auto result = export_to(target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "could not create " + kind() + ": " + target.string() + " is not a regular file");
  }
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(folder_names(folder.path()), (std::set<std::string>{"fifo.img", "folder.img"}));
}

TEST_P(ExportFileSafety, a_missing_folder_cannot_be_created) {
  auto result = export_to(folder.path() / "missing" / "view.img");
  ASSERT_FALSE(result);
  // The export does not create parent folders; the system's own error text is passed on.
  EXPECT_EQ(result.error(), "could not create " + kind() + ": No such file or directory");
}

TEST_P(ExportFileSafety, a_name_that_is_not_utf8_is_written) {
  // In UTF-8, 0xE9 must be followed by continuation bytes, which "w" is not, and 0xFF never
  // occurs. POSIX file names are plain bytes, so the path must reach the system calls unconverted.
  const fs::path target = folder.path() / "vi\xe9w\xff.img";
  ASSERT_TRUE(export_to(target));
  EXPECT_TRUE(holds_an_image(target));
}

INSTANTIATE_TEST_SUITE_P(Formats, ExportFileSafety,
                         ::testing::Values(ExportFormat::png, ExportFormat::jpeg, ExportFormat::open_exr,
                                           ExportFormat::ultra_hdr_jpeg),
                         [](const auto& info) { return format_test_name(info.param); });

}  // namespace
}  // namespace korvaine::image_export
