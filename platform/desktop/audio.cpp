/*
 * Decodes a complete Ogg Vorbis track into one interleaved float buffer and lets SDL's audio
 * callback walk that buffer cyclically. Compressed bytes pass through the memory callbacks into
 * libvorbisfile, and play_looped hands the decoded samples to State. Two locks split the shared
 * state: SDL's device lock covers the samples and the read position, the controls' mutex covers
 * volume and playing. Decoding is finished before either lock is taken, so the callback never
 * waits for it.
 */
#include "platform/desktop/audio.h"

#include <SDL.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

namespace korvaine::desktop {

namespace {

constexpr int output_rate = 48000;
constexpr int output_channels = 2;

// The memory stream libvorbisfile reads through its callbacks.
struct MemoryStream {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;
};

// Follows fread: copies whole items only and returns their number, with 0 for end of data. With 10
// bytes left, size 4 and count 5, it copies 2 items and leaves 2 bytes unread.
std::size_t read_memory(void* out, std::size_t size, std::size_t count, void* source) {
  auto& stream = *static_cast<MemoryStream*>(source);
  if (size == 0) return 0;
  const std::size_t left = stream.bytes.size() - stream.position;
  const std::size_t items = std::min(count, left / size);
  if (items == 0) return 0;
  std::memcpy(out, stream.bytes.data() + stream.position, items * size);
  stream.position += items * size;
  return items;
}

int seek_memory(void* source, ogg_int64_t offset, int whence) {
  auto& stream = *static_cast<MemoryStream*>(source);
  ogg_int64_t base = 0;
  if (whence == SEEK_CUR) base = ogg_int64_t(stream.position);
  if (whence == SEEK_END) base = ogg_int64_t(stream.bytes.size());
  const ogg_int64_t target = base + offset;
  // A target equal to the size is valid, since seeking to the end and asking for the position is
  // how the stream's length is found. A refused seek leaves the position as it was.
  if (target < 0 || target > ogg_int64_t(stream.bytes.size())) return -1;
  stream.position = std::size_t(target);
  return 0;
}

long tell_memory(void* source) { return long(static_cast<MemoryStream*>(source)->position); }

std::string vorbis_error_text(int code) {
  switch (code) {
    case OV_ENOTVORBIS: return "the data is not an Ogg Vorbis stream";
    case OV_EBADHEADER: return "the Vorbis headers are damaged";
    case OV_EVERSION: return "the Vorbis version is not supported";
    case OV_EREAD: return "the stream could not be read";
    case OV_EFAULT: return "the decoder failed internally";
    case OV_HOLE: return "the stream has a gap";
    case OV_EBADLINK: return "a link of the stream is damaged";
    default: return "decoder error " + std::to_string(code);
  }
}

struct VorbisFile {
  OggVorbis_File file{};
  ~VorbisFile() { ov_clear(&file); }
};

}  // namespace

struct AudioPlayer::State {
  PlayerControls controls;
  // The track and the read position; swapped only while SDL holds the device lock.
  std::vector<float> samples;
  // Counts single floats, not frames: in a stereo track, frame 100 starts at 200.
  std::size_t position = 0;
  std::atomic<std::uint64_t> frames_played{0};
};

base::Result<DecodedAudio> decode_ogg_vorbis(std::span<const std::uint8_t> bytes) {
  MemoryStream stream{bytes};
  // The close callback is null because the bytes belong to the caller.
  const ov_callbacks callbacks{read_memory, seek_memory, nullptr, tell_memory};
  // Declared after stream, so it is cleared while the source it points to still exists.
  VorbisFile vorbis;
  if (const int opened = ov_open_callbacks(&stream, &vorbis.file, nullptr, 0, callbacks); opened != 0) {
    // ov_open_callbacks leaves nothing to clear when it fails.
    vorbis.file = OggVorbis_File{};
    return base::make_error(vorbis_error_text(opened));
  }
  const vorbis_info* info = ov_info(&vorbis.file, -1);
  if (!info || info->channels <= 0) return base::make_error("the stream has no channels");
  DecodedAudio audio;
  audio.channels = info->channels;
  audio.sample_rate = int(info->rate);
  for (;;) {
    float** pcm = nullptr;
    int section = 0;
    // Yields at most 4096 frames per call, one array per channel, in memory the decoder owns. Zero
    // means the end and a negative value is an error code.
    const long frames = ov_read_float(&vorbis.file, &pcm, 4096, &section);
    if (frames == 0) break;
    if (frames < 0) {
      // Dividing by the channels turns floats into frames: 8192 stored stereo floats report "after
      // sample 4096".
      return base::make_error(vorbis_error_text(int(frames)) + " after sample " +
                              std::to_string(audio.samples.size() / std::size_t(audio.channels)));
    }
    const vorbis_info* now = ov_info(&vorbis.file, section);
    // Chained streams may change format between links, but the interleaved buffer has a single
    // stride for its whole length.
    if (!now || now->channels != audio.channels) return base::make_error("the channel count changes within the stream");
    for (long f = 0; f < frames; ++f) {
      for (int c = 0; c < audio.channels; ++c) audio.samples.push_back(pcm[c][f]);
    }
  }
  if (audio.samples.empty()) return base::make_error("the stream holds no samples");
  return audio;
}

void set_volume(PlayerControls& controls, float volume) {
  std::lock_guard lock(controls.mutex);
  controls.volume = volume;
}

namespace {

// Runs on SDL's audio thread with the device lock held. For 1024 stereo frames, length is 8192
// bytes and count is 2048 floats.
void fill_output(void* user, Uint8* stream, int length) {
  auto& state = *static_cast<AudioPlayer::State*>(user);
  auto* out = reinterpret_cast<float*>(stream);
  const std::size_t count = std::size_t(length) / sizeof(float);
  float volume = 0.0f;
  bool playing = false;
  {
    // Both controls are copied once, so they hold for the whole buffer and the mutex is free again
    // before mixing.
    std::lock_guard lock(state.controls.mutex);
    volume = state.controls.volume;
    playing = state.controls.playing;
  }
  if (!playing || state.samples.empty()) {
    // The buffer must be written even when idle; the read position and the frame counter stay put.
    std::fill(out, out + count, 0.0f);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = state.samples[state.position] * volume;
    // Wraps inside a buffer, so the loop has no gap; the empty check above keeps the index valid.
    if (++state.position == state.samples.size()) state.position = 0;
  }
  // Relaxed order is enough because no other data is published through this counter.
  state.frames_played.fetch_add(count / output_channels, std::memory_order_relaxed);
}

}  // namespace

AudioPlayer::AudioPlayer(std::uint32_t device, std::unique_ptr<State> state)
    : device_(device), state_(std::move(state)) {}

base::Result<std::unique_ptr<AudioPlayer>> AudioPlayer::open_default_output() {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return base::make_error(SDL_GetError());
  auto state = std::make_unique<State>();
  SDL_AudioSpec want{};
  want.freq = output_rate;
  want.format = AUDIO_F32SYS;
  want.channels = output_channels;
  want.samples = 1024;
  want.callback = fill_output;
  // The raw pointer stays good when the unique_ptr moves into the player, as the State itself does
  // not move.
  want.userdata = state.get();
  SDL_AudioSpec have{};
  // Passing 0 for the allowed changes makes SDL convert, so the callback gets exactly the wanted
  // format. The device starts paused.
  const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (device == 0) {
    // Copied before the subsystem shuts down, because SDL owns the message's storage.
    std::string message = SDL_GetError();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return base::make_error(std::move(message));
  }
  return std::unique_ptr<AudioPlayer>(new AudioPlayer(device, std::move(state)));
}

AudioPlayer::~AudioPlayer() {
  // Closing comes first: the callback can no longer run when state_ is destroyed after this body.
  SDL_CloseAudioDevice(device_);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

base::Result<void> AudioPlayer::play_looped(std::span<const std::uint8_t> ogg) {
  auto audio = decode_ogg_vorbis(ogg);
  if (!audio) return std::move(audio).take_error();
  if (audio->channels != output_channels || audio->sample_rate != output_rate) {
    return base::make_error("the track has " + std::to_string(audio->channels) + " channels at " +
                            std::to_string(audio->sample_rate) + " Hz; the output plays 2 channels at 48000 Hz");
  }
  // Keeps the callback out while the buffer and its position change together; otherwise an old
  // position could index past a shorter track.
  SDL_LockAudioDevice(device_);
  state_->samples = std::move(audio->samples);
  state_->position = 0;
  SDL_UnlockAudioDevice(device_);
  {
    std::lock_guard lock(state_->controls.mutex);
    state_->controls.playing = true;
  }
  SDL_PauseAudioDevice(device_, 0);
  return base::Result<void>();
}

void AudioPlayer::stop() {
  {
    std::lock_guard lock(state_->controls.mutex);
    state_->controls.playing = false;
  }
  SDL_PauseAudioDevice(device_, 1);
}

PlayerControls& AudioPlayer::controls() { return state_->controls; }

std::uint64_t AudioPlayer::frames_played() const { return state_->frames_played.load(std::memory_order_relaxed); }

}  // namespace korvaine::desktop
