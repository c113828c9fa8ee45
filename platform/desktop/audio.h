// Audio output for the About music: one Ogg Vorbis track decoded from memory (libvorbisfile)
// and played in an endless loop on the default output device (SDL2 audio). The player's
// controls (volume, playing) are shared with SDL's audio thread, which reads them under their
// lock for every buffer it fills; the GUI thread changes them through set_volume and stop.
// Opening the output initialises SDL's audio subsystem for as long as an output is open.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "libs/base/result.h"

namespace korvaine::desktop {

// Interleaved 32-bit float samples.
struct DecodedAudio {
  std::vector<float> samples;
  int channels = 0;
  int sample_rate = 0;
};

// Decodes a whole Ogg Vorbis stream held in memory. Errors name the decoder's reason ("the
// data is not an Ogg Vorbis stream", "the stream is damaged at sample 4096").
base::Result<DecodedAudio> decode_ogg_vorbis(std::span<const std::uint8_t> bytes);

// What the GUI thread changes and the audio thread reads.
struct PlayerControls {
  std::mutex mutex;  // guards the fields below
  float volume = 1.0f;
  bool playing = false;
};

// Plays one track in an endless loop on the default output device, opened for 32-bit float
// stereo at 48 kHz (SDL converts to what the device takes). The device closes, and its audio
// thread ends, when the player goes.
class AudioPlayer {
 public:
  // Opens the default output; fails with SDL's message ("Audio target 'x' not available",
  // "No available audio device").
  static base::Result<std::unique_ptr<AudioPlayer>> open_default_output();
  ~AudioPlayer();
  AudioPlayer(const AudioPlayer&) = delete;
  AudioPlayer& operator=(const AudioPlayer&) = delete;

  // Decodes `ogg` and plays it from its beginning, looping; the track must have the output's
  // two channels at 48 kHz. Fails with the decoder's message and plays nothing then.
  base::Result<void> play_looped(std::span<const std::uint8_t> ogg);
  // Silences the output; the device stays open until the player goes.
  void stop();

  PlayerControls& controls();
  // Sample frames the audio thread has played from the track so far.
  std::uint64_t frames_played() const;

  struct State;

 private:
  AudioPlayer(std::uint32_t device, std::unique_ptr<State> state);
  std::uint32_t device_ = 0;
  std::unique_ptr<State> state_;  // read by the audio thread while the device is open
};

// Sets the player's volume under the controls' lock.
void set_volume(PlayerControls& controls, float volume);

}  // namespace korvaine::desktop
