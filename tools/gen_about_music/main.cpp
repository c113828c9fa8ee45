// gen-about-music <out.ogg>: synthesises the About box music, a seamless five-second loop
// (96 beats per minute, two bars of A minor, F, C and G: a soft pad, a plucked arpeggio panned
// left and right, and a sine bass), two channels at 48 kHz, and encodes it with libvorbisenc at
// quality 0.2. Note tails that run past the end are added to the beginning, so the loop has no
// seam. Everything is computed, nothing random: a run gives the same samples every time.
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int rate = 48000;
constexpr double beat_s = 60.0 / 96.0;
constexpr int loop_frames = int(8 * beat_s * rate);  // 240000
constexpr double pi = 3.14159265358979323846;

double midi_hz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

struct Loop {
  std::vector<double> left = std::vector<double>(loop_frames), right = std::vector<double>(loop_frames);

  // Adds a tone starting at `start_s`, wrapping its tail to the loop's start.
  template <class Sample>
  void add(double start_s, double length_s, double pan, Sample sample) {
    const int first = int(start_s * rate);
    const int count = int(length_s * rate);
    const double l = std::cos((pan + 1) * pi / 4), r = std::sin((pan + 1) * pi / 4);
    for (int i = 0; i < count; ++i) {
      const double v = sample(double(i) / rate);
      const int at = (first + i) % loop_frames;
      left[at] += v * l;
      right[at] += v * r;
    }
  }
};

// A note with a quick attack and a smooth end, so no tone starts or stops with a click.
double envelope(double t, double attack_s, double length_s, double release_s) {
  if (t < attack_s) return t / attack_s;
  if (t > length_s - release_s) return std::max(0.0, (length_s - t) / release_s);
  return 1.0;
}

void synthesise(Loop& loop) {
  const int chords[4][3] = {{57, 60, 64}, {53, 57, 60}, {60, 64, 67}, {55, 59, 62}};  // Am F C G
  const double chord_s = 2 * beat_s;
  for (int c = 0; c < 4; ++c) {
    const double start = c * chord_s;
    // Pad: the chord's three notes, slightly detuned between the channels.
    for (int note : chords[c]) {
      const double hz = midi_hz(note);
      const double length = chord_s + 0.45;
      loop.add(start, length, -0.6, [=](double t) {
        return 0.05 * envelope(t, 0.25, length, 0.5) * std::sin(2 * pi * hz * t);
      });
      loop.add(start, length, 0.6, [=](double t) {
        return 0.05 * envelope(t, 0.25, length, 0.5) * std::sin(2 * pi * (hz + 0.7) * t);
      });
    }
    // Bass: the root two octaves down.
    const double bass_hz = midi_hz(chords[c][0] - 24);
    loop.add(start, chord_s, 0.0, [=](double t) {
      return 0.16 * envelope(t, 0.02, chord_s, 0.3) * std::sin(2 * pi * bass_hz * t);
    });
    // Arpeggio: eighth notes up and down the chord an octave higher.
    const int pattern[4] = {0, 1, 2, 1};
    for (int e = 0; e < 4; ++e) {
      const int step = pattern[e];
      const double hz = midi_hz(chords[c][step] + 12);
      const double pan = e % 2 == 0 ? -0.35 : 0.35;
      loop.add(start + e * beat_s / 2, 1.2, pan, [=](double t) {
        const double decay = std::exp(-t / 0.28) * envelope(t, 0.004, 1.2, 0.1);
        return 0.12 * decay * (std::sin(2 * pi * hz * t) + 0.3 * std::sin(4 * pi * hz * t));
      });
    }
  }
  double peak = 0;
  for (int i = 0; i < loop_frames; ++i) peak = std::max({peak, std::abs(loop.left[i]), std::abs(loop.right[i])});
  const double gain = peak > 0 ? 0.8 / peak : 1.0;
  for (int i = 0; i < loop_frames; ++i) {
    loop.left[i] *= gain;
    loop.right[i] *= gain;
  }
}

// Writes the pages that are ready (all of them with `flush`); false when a write fails. Sets
// `end` once the last page is out.
bool write_pages(ogg_stream_state& stream, FILE* out, bool flush, bool& end) {
  ogg_page page;
  while (flush ? ogg_stream_flush(&stream, &page) : ogg_stream_pageout(&stream, &page)) {
    if (std::fwrite(page.header, 1, size_t(page.header_len), out) != size_t(page.header_len)) return false;
    if (std::fwrite(page.body, 1, size_t(page.body_len), out) != size_t(page.body_len)) return false;
    if (ogg_page_eos(&page)) end = true;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gen-about-music <out.ogg>\n");
    return 2;
  }
  Loop loop;
  synthesise(loop);

  vorbis_info info;
  vorbis_info_init(&info);
  if (vorbis_encode_init_vbr(&info, 2, rate, 0.2f) != 0) {
    std::fprintf(stderr, "gen-about-music: the encoder refused 2 channels at 48 kHz\n");
    return 1;
  }
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  vorbis_comment_add_tag(&comment, "TITLE", "Korvaine About loop");
  vorbis_comment_add_tag(&comment, "DESCRIPTION", "Synthesised by tools/gen-about-music");
  vorbis_dsp_state dsp;
  vorbis_block block;
  vorbis_analysis_init(&dsp, &info);
  vorbis_block_init(&dsp, &block);
  ogg_stream_state stream;
  ogg_stream_init(&stream, 0x4B4F5256);  // fixed serial number: the same bytes on every run

  FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  ogg_packet header, header_comment, header_code;
  vorbis_analysis_headerout(&dsp, &comment, &header, &header_comment, &header_code);
  ogg_stream_packetin(&stream, &header);
  ogg_stream_packetin(&stream, &header_comment);
  ogg_stream_packetin(&stream, &header_code);
  bool end = false;
  bool ok = write_pages(stream, out, true, end);

  int written = 0;
  while (ok && !end) {
    const int count = std::min(1024, loop_frames - written);
    if (count > 0) {
      float** buffer = vorbis_analysis_buffer(&dsp, count);
      for (int i = 0; i < count; ++i) {
        buffer[0][i] = float(loop.left[written + i]);
        buffer[1][i] = float(loop.right[written + i]);
      }
      vorbis_analysis_wrote(&dsp, count);
      written += count;
    } else {
      vorbis_analysis_wrote(&dsp, 0);  // the end of the stream
    }
    while (ok && vorbis_analysis_blockout(&dsp, &block) == 1) {
      vorbis_analysis(&block, nullptr);
      vorbis_bitrate_addblock(&block);
      ogg_packet packet;
      while (ok && vorbis_bitrate_flushpacket(&dsp, &packet)) {
        ogg_stream_packetin(&stream, &packet);
        ok = write_pages(stream, out, false, end);
      }
    }
  }
  ok = std::fclose(out) == 0 && ok;
  ogg_stream_clear(&stream);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  if (!ok) {
    std::fprintf(stderr, "gen-about-music: could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
