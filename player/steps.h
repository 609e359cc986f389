// The player's own steps on a channel that the trackers' rules build on (player/row.cpp,
// player/effects.cpp, player/modulation.cpp).
#pragma once

#include <cstdint>

#include "player/player.h"

namespace tavrel {

// wave_control bits.
constexpr uint8_t WAVE_KEEP_VIBRATO = 0x08;
constexpr uint8_t WAVE_KEEP_TREMOLO = 0x80;
constexpr uint8_t WAVE_SINE = 0;
constexpr uint8_t WAVE_RAMP = 1;
constexpr uint8_t WAVE_SQUARE = 2;

// A tick other than the row's first, as the song's rules count them.
inline bool later_tick() {
  return !player_first_tick();
}

int8_t clamp_volume(int volume);
uint8_t clamp_panning(int panning);
// Periods are 16-bit and wrap; the output pass clamps them.
uint16_t period_add(uint16_t period, int amount);
// Amplitude 0..255 of a vibrato or tremolo waveform at phase byte `position`.
uint8_t wave_amplitude(uint8_t waveform, int8_t position);
// The sample that the instrument plays for the note; nil when there is none.
const Sample* instrument_sample(const Instrument& instrument, uint8_t note);
// Takes the sample's pitch and handle, and with `defaults` its volume and panning.
void select_sample(ChannelControl& c, const Sample* sample, bool defaults);
// Releases the key: a channel without a volume envelope falls silent at once.
void key_off(ChannelControl& c);
// The note and instrument commands of a row, as the player reads them.
void note_command(ChannelControl& c, uint8_t n);
void instrument_command(ChannelControl& c, uint8_t i);
// The volume change of a retrigger with volume, by retrigger_volume_code.
void retrigger_volume(ChannelControl& c);

}  // namespace tavrel
