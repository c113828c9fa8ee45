#include "apps/korvaine/src/image_export/export_encoder.h"

#include <string>

#include "apps/korvaine/src/image_export/export_pixels.h"
#include "formats/image_encoders/image_encoders.h"
#include "formats/ultrahdr/ultrahdr_writer.h"

namespace korvaine::image_export {
namespace {

const char* file_kind(ExportFormat format) {
  switch (format) {
    case ExportFormat::png: return "PNG";
    case ExportFormat::jpeg: return "JPEG";
    case ExportFormat::open_exr: return "OpenEXR";
    case ExportFormat::ultra_hdr_jpeg: return "Ultra HDR JPEG";
  }
  return "image";
}

images::ChromaSampling sampling(ColorDetail detail) {
  switch (detail) {
    case ColorDetail::yuv420: return images::ChromaSampling::yuv420;
    case ColorDetail::yuv422: return images::ChromaSampling::yuv422;
    case ColorDetail::yuv444: return images::ChromaSampling::yuv444;
  }
  return images::ChromaSampling::yuv420;
}

images::PngLevel png_level(PngCompression compression) {
  switch (compression) {
    case PngCompression::fast: return images::PngLevel::fast;
    case PngCompression::balanced: return images::PngLevel::balanced;
    case PngCompression::smallest: return images::PngLevel::smallest;
  }
  return images::PngLevel::balanced;
}

images::ExrLayout exr_layout(ExrCompression compression) {
  switch (compression) {
    case ExrCompression::fast: return images::ExrLayout::rle_tiles_64;
    case ExrCompression::balanced: return images::ExrLayout::zip_scan_lines;
    case ExrCompression::compact: return images::ExrLayout::piz_tiles_256;
  }
  return images::ExrLayout::zip_scan_lines;
}

std::vector<float> export_floats(std::span<const std::uint8_t> sdr, std::optional<std::span<const float>> hdr) {
  return hdr ? clamp_hdr_export_floats(*hdr) : srgb_bytes_to_linear_floats(sdr);
}

base::Result<void> write_export(ExportFormat format, const std::filesystem::path& target,
                                const images::EncodedBytes& bytes, const ExportWriteHooks& hooks) {
  base::ReplaceStep step = base::ReplaceStep::create;
  auto written = base::replace_document_file(target, bytes, {.before_rename = hooks.before_rename}, &step);
  if (written) return {};
  const char* verb = step == base::ReplaceStep::create ? "could not create " : "could not write ";
  return base::make_error(verb + std::string(file_kind(format)) + ": " + written.error());
}

base::Result<void> prefixed(base::Error error, const char* prefix) {
  return base::make_error(prefix + error.message);
}

// Both thread bodies: the HDR pixels go only to the formats that keep them, when present.
ImageExportReply encode_job(ImageExportJob job, const ExportWriteHooks& hooks) {
  const bool hdr_format = job.options.format == ExportFormat::open_exr || job.options.format == ExportFormat::ultra_hdr_jpeg;
  std::optional<std::span<const float>> hdr;
  if (hdr_format && job.hdr_rgba) hdr = std::span<const float>(*job.hdr_rgba);
  ImageExportReply reply{job.target, job.options.format, {}};
  reply.result = export_encode_worker(job.target, job.options, job.width, job.height, job.sdr_rgba, hdr, hooks);
  return reply;
}

}  // namespace

base::Result<void> export_encode_worker(const std::filesystem::path& target, const ImageExportOptions& options,
                                        std::uint32_t width, std::uint32_t height,
                                        std::span<const std::uint8_t> sdr_rgba,
                                        std::optional<std::span<const float>> hdr_rgba,
                                        const ExportWriteHooks& hooks) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels == 0) return base::make_error("invalid export dimensions");
  if (pixels >= (std::uint64_t{1} << 62)) return base::make_error("export image too large");
  if (sdr_rgba.size() != pixels * 4) return base::make_error("SDR export pixel count does not match dimensions");
  if (hdr_rgba && hdr_rgba->size() != sdr_rgba.size()) {
    return base::make_error("HDR export pixel count does not match dimensions");
  }
  const ExportFormat format = options.format;
  switch (format) {
    case ExportFormat::png: {
      auto png = images::encode_png_rgba8(sdr_rgba, width, height, png_level(options.png_compression));
      if (!png) return prefixed(std::move(png).take_error(), "could not write PNG: ");
      return write_export(format, target, *png, hooks);
    }
    case ExportFormat::jpeg: {
      if (auto fits = images::check_jpeg_size(width, height); !fits) {
        return prefixed(std::move(fits).take_error(), "could not prepare JPEG: ");
      }
      const std::vector<std::uint8_t> rgb = rgba_to_rgb_over_black(sdr_rgba);
      auto jpeg = images::encode_jpeg_rgb8(
          rgb, width, height, {.quality = options.jpeg_quality, .sampling = sampling(options.jpeg_color_detail)});
      if (!jpeg) return prefixed(std::move(jpeg).take_error(), "could not encode JPEG: ");
      return write_export(format, target, *jpeg, hooks);
    }
    case ExportFormat::open_exr: {
      const std::vector<float> floats = export_floats(sdr_rgba, hdr_rgba);
      auto exr = images::encode_exr_rgba32f(floats, width, height, exr_layout(options.exr_compression));
      if (!exr) return prefixed(std::move(exr).take_error(), "could not write OpenEXR: ");
      return write_export(format, target, *exr, hooks);
    }
    case ExportFormat::ultra_hdr_jpeg: {
      if (auto fits = images::check_jpeg_size(width, height); !fits) {
        return prefixed(std::move(fits).take_error(), "could not prepare JPEG primary: ");
      }
      const std::vector<std::uint8_t> rgb = rgba_to_rgb_over_black(sdr_rgba);
      const std::vector<float> floats = export_floats(sdr_rgba, hdr_rgba);
      auto file = ultrahdr::encode_ultrahdr_jpeg(rgb, floats, width, height,
                                                 {.primary_quality = options.jpeg_quality,
                                                  .primary_sampling = sampling(options.ultra_hdr_color_detail),
                                                  .gain_map_quality = options.gain_map_quality,
                                                  .full_resolution_gain_map = options.full_resolution_gain_map});
      if (!file) return prefixed(std::move(file).take_error(), "could not encode Ultra HDR JPEG: ");
      return write_export(format, target, *file, hooks);
    }
  }
  return base::make_error("unknown export format " + std::to_string(static_cast<int>(format)));
}

ImageExportReply encode_export_job(ImageExportJob job, const ExportWriteHooks& hooks) {
  return encode_job(std::move(job), hooks);
}

ImageExportReply encode_export_job_optional_hdr(ImageExportJob job, const ExportWriteHooks& hooks) {
  return encode_job(std::move(job), hooks);
}

}  // namespace korvaine::image_export
