// A song playing: its start, the frames render() hands out, and what a host may change or
// read while it plays.
#include <algorithm>
#include <string>

#include "driver/driver.h"
#include "driver/voice.h"
#include "host/engine_state.h"
#include "player/player.h"
#include "timer/timer.h"

namespace tavrel::host {

void begin_song(const Module* module, int16_t start_position) {
  for (ChannelControl& c : channel_table) c = ChannelControl{};
  player_start(module);
  // The first boundary applies a step of 0 from here: row 0 of the start position.
  player_position = start_position;
}

bool Engine::start(const PlaySettings& settings, std::string& error) {
  State& s = *state_;
  stop();
  if (!s.module) {
    error = "no module is loaded";
    return false;
  }
  // A song played before starts again from a machine just switched on.
  if (s.used) {
    s.drop_module();
    if (!s.load_module(error)) {
      unload();
      return false;
    }
  }
  if (settings.start_position < 0 || settings.start_position >= s.module->num_positions ||
      settings.start_position >= MAX_POSITIONS) {
    error = "the start position is not one of the song's positions";
    return false;
  }
  if (settings.volume > 100 || settings.repeat < -1) {
    error = "volume must be 0 to 100 and repeat -1 or more";
    return false;
  }
  s.settings = settings;
  s.muted = 0;
  player_volume = settings.volume;
  player_loop = settings.repeat != 0 ? 1 : 0;
  player_tempo_effects = settings.tempo_effects ? 1 : 0;
  player_panning_effects = settings.panning_effects ? 1 : 0;
  begin_song(s.module, settings.start_position);
  voice_count = channel_count;
  driver_play_start();

  // The card runs at 617400 / voices Hz; at 14 voices that is already the output's rate
  // and the frames go out as they are.
  s.card_rate = s.card ? s.card->output_rate() : OUTPUT_RATE;
  s.resampler.reset();
  if (s.card_rate != OUTPUT_RATE) {
    // The converter is all integer: the same song renders the same every time. Its kernel
    // is centred on each output frame's time, so the song starts on time to the frame.
    // Without it the card's frames go out as they are.
    std::string why;
    s.resampler = hostio::Resampler::create(s.card_rate, OUTPUT_RATE, why);
  }
  s.resampled.clear();
  s.capturing = false;
  s.record_head = s.record_tail = 0;
  s.song_ended = false;
  s.song_ended_when = 0;
  s.output_given = 0;
  s.end_known = false;
  s.end_output = 0;
  s.passes = 0;
  s.finder.reset();

  // Armed with the song's own tempo, so the first intervals are already the song's.
  s.clock.start(player_tempo);
  timer_set_bpm(s.slot, player_tempo);
  timer_enable(s.slot);
  s.playing = true;
  s.used = true;
  return true;
}

void Engine::State::stop_playing() {
  if (!playing) return;
  // The slot stops before the output and the song it reads.
  timer_disable(slot);
  driver_play_stop();
  end_capture();
  resampler.reset();
  resampled.clear();
  playing = false;
}

void Engine::stop() {
  state_->stop_playing();
}

size_t Engine::take(size_t most, const int16_t*& frames) {
  State& s = *state_;
  if (!s.playing || most == 0) return 0;
  for (;;) {
    machine::FrameQueue& ready = s.ready();
    size_t waiting = ready.size();
    // Nothing past the song's end.
    if (s.end_known) {
      waiting = static_cast<size_t>(
          std::min<uint64_t>(waiting, s.end_output - std::min(s.end_output, s.output_given)));
    }
    if (waiting > 0) {
      // Taken from the queue's front, the values stay where they are until the queue next
      // makes room, which only the next step does.
      const size_t n = std::min(waiting, most);
      frames = ready.front();
      ready.pop(n);
      s.output_given += n;
      return n;
    }
    if (s.all_made()) return 0;
    s.step();
  }
}

size_t Engine::render(int16_t* frames, size_t count) {
  size_t done = 0;
  while (done < count) {
    const int16_t* ready = nullptr;
    const size_t n = take(count - done, ready);
    if (n == 0) break;
    std::copy_n(ready, 2 * n, frames + 2 * done);
    done += n;
  }
  return done;
}

bool Engine::finished() const {
  const State& s = *state_;
  return s.playing && s.end_known && s.output_given >= s.end_output;
}

void Engine::next_position() {
  State& s = *state_;
  if (!s.playing) return;
  // What played before the jump counts no more towards a pass.
  s.read_records();
  s.finder.reset();
  player_next_position();
}

void Engine::prev_position() {
  State& s = *state_;
  if (!s.playing) return;
  s.read_records();
  s.finder.reset();
  player_prev_position();
}

void Engine::set_volume(uint8_t percent) {
  state_->settings.volume = percent > 100 ? 100 : percent;
  player_volume = state_->settings.volume;
}

void Engine::set_muted(uint8_t channel, bool muted) {
  if (channel >= MAX_CHANNELS) return;
  uint32_t bit = uint32_t{1} << channel;
  state_->muted = muted ? state_->muted | bit : state_->muted & ~bit;
}

bool Engine::muted(uint8_t channel) const {
  return channel < MAX_CHANNELS && (state_->muted >> channel & 1) != 0;
}

void Engine::set_repeat(int32_t repeat) {
  State& s = *state_;
  s.settings.repeat = repeat < -1 ? -1 : repeat;
  player_loop = s.settings.repeat != 0 ? 1 : 0;
}

PlayStatus Engine::status() const {
  const State& s = *state_;
  PlayStatus status;
  status.playing = s.playing;
  status.finished = finished();
  status.volume = s.settings.volume;
  status.repeat = s.settings.repeat;
  status.pass = s.passes;
  status.frames = s.output_given;
  if (!s.module || !s.playing) return status;
  const Module& m = *s.module;
  status.positions = m.num_positions;
  status.channels = channel_count;
  status.position = player_position;
  if (player_position >= 0 && player_position < player_song_length()) {
    status.pattern = m.positions[player_position];
  }
  status.row = player_row;
  status.speed = player_speed;
  status.tempo = player_tempo;
  return status;
}

uint8_t Engine::voice_volume(uint8_t voice) const {
  return voice < MAX_VOICES ? voice_table[voice].volume : 0;
}

}  // namespace tavrel::host
