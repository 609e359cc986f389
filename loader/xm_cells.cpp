#include "loader/xm_cells.h"

#include "loader/track.h"

namespace tavrel {

namespace {

constexpr uint8_t XM_KEY_OFF = 97;

// The volume column, which FastTracker 2 runs before the effect column.
void write_volume_column(uint8_t v) {
  uint8_t x = v >> 4;
  uint8_t y = v & 0x0F;
  switch (x) {
    case 0x1:
    case 0x2:
    case 0x3:
    case 0x4:
      track_write_effect(0xC, static_cast<uint8_t>(v - 0x10));  // set volume 0..63
      break;
    case 0x5:
      if (y == 0) track_write_effect(0xC, VOLUME_MAX);  // 0x51..0x5F are no command
      break;
    // The column's slides remember nothing: 0 does nothing, and the effect column's
    // memories are left alone.
    case 0x6:  // slide down
      if (y != 0) track_write_effect(0xA, y);
      break;
    case 0x7:  // slide up
      if (y != 0) track_write_effect(0xA, static_cast<uint8_t>(y << 4));
      break;
    case 0x8:  // fine slide down
      if (y != 0) track_write_effect(0xE, static_cast<uint8_t>(0xB0 | y));
      break;
    case 0x9:  // fine slide up
      if (y != 0) track_write_effect(0xE, static_cast<uint8_t>(0xA0 | y));
      break;
    case 0xA:  // vibrato speed, without vibrato
      track_write_command(TRACK_VIBRATO_SPEED, y);
      break;
    case 0xB:  // vibrato at this depth and the last speed
      track_write_effect(0x4, y);
      break;
    case 0xC:  // set panning in 16 steps: 0xCF is 240, not 255
      track_write_effect(0x8, static_cast<uint8_t>(y << 4));
      break;
    case 0xD:  // panning slide left; 0 is kept, FastTracker 2 acts on it
      track_write_command(TRACK_PANNING_SLIDE_PLAIN, y);
      break;
    case 0xE:  // panning slide right
      if (y != 0) track_write_command(TRACK_PANNING_SLIDE_PLAIN, static_cast<uint8_t>(y << 4));
      break;
    case 0xF:  // tone portamento, sharing the effect's speed
      track_write_effect(0x3, static_cast<uint8_t>(y << 4));
      break;
    default:
      break;
  }
}

// XM's effect letters past F.
constexpr uint8_t EFFECT_GLOBAL_VOLUME = 16;        // G
constexpr uint8_t EFFECT_GLOBAL_VOLUME_SLIDE = 17;  // H
constexpr uint8_t EFFECT_KEY_OFF = 20;              // K
constexpr uint8_t EFFECT_ENVELOPE_POSITION = 21;    // L
constexpr uint8_t EFFECT_PANNING_SLIDE = 25;        // P
constexpr uint8_t EFFECT_RETRIGGER = 27;            // R
constexpr uint8_t EFFECT_TREMOR = 29;               // T
constexpr uint8_t EFFECT_EXTRA_FINE = 33;           // X

// E4x and E7x: FastTracker 2 keeps the phase on new notes with bit 2, the player with bit 3.
uint8_t waveform_nibble(uint8_t y) {
  return static_cast<uint8_t>((y & 0x03) | ((y & 0x04) << 1));
}

void write_extended(uint8_t p) {
  uint8_t x = p >> 4;
  uint8_t y = p & 0x0F;
  switch (x) {
    case 0x4:
    case 0x7:
      track_write_effect(0xE, static_cast<uint8_t>((x << 4) | waveform_nibble(y)));
      break;
    case 0x5:
      track_write_command(TRACK_SET_FINETUNE, y);
      break;
    case 0x8:  // FastTracker 2 has no E8x: panning is 8xx
      break;
    default:
      track_write_effect(0xE, p);
      break;
  }
}

void write_effect(uint8_t effect, uint8_t p) {
  switch (effect) {
    case 0xA:
      // Axy slides up when x is set and down otherwise, with a memory for A00.
      track_write_command(TRACK_VOLUME_SLIDE_MEMORY, p);
      break;
    case 0xD: {
      // The row is given in decimal digits; FastTracker 2 takes a row past 63 as row 0.
      uint8_t row = static_cast<uint8_t>((p >> 4) * 10 + (p & 0x0F));
      track_write_effect(0xD, row > 63 ? 0 : p);
      break;
    }
    case 0xE:
      write_extended(p);
      break;
    case 0xF:
      // F00 would stop FastTracker 2's song; the player keeps its speed.
      if (p != 0) track_write_effect(0xF, p);
      break;
    case EFFECT_GLOBAL_VOLUME:
      track_write_command(TRACK_GLOBAL_VOLUME, p);
      break;
    case EFFECT_GLOBAL_VOLUME_SLIDE:
      track_write_command(TRACK_GLOBAL_VOLUME_SLIDE, p);
      break;
    case EFFECT_KEY_OFF:
      track_write_command(TRACK_KEY_OFF, p);
      break;
    case EFFECT_ENVELOPE_POSITION:
      track_write_command(TRACK_ENVELOPE_POSITION, p);
      break;
    case EFFECT_PANNING_SLIDE:
      track_write_command(TRACK_PANNING_SLIDE, p);
      break;
    case EFFECT_RETRIGGER:
      track_write_command(TRACK_RETRIGGER_VOLUME, p);
      break;
    case EFFECT_TREMOR:
      track_write_command(TRACK_TREMOR, p);
      break;
    case EFFECT_EXTRA_FINE:
      // X1y and X2y: quarter steps of E1y and E2y, the fine slides' 0xEy form.
      if ((p >> 4) == 1)
        track_write_command(TRACK_SLIDE_UP_FINE, static_cast<uint8_t>(0xE0 | (p & 0x0F)));
      if ((p >> 4) == 2)
        track_write_command(TRACK_SLIDE_DOWN_FINE, static_cast<uint8_t>(0xE0 | (p & 0x0F)));
      break;
    default:
      // 0..9, B, C: as the player reads them; anything else is no effect FastTracker 2 has.
      if (effect <= 0xC) track_write_effect(effect, p);
      break;
  }
}

}  // namespace

void xm_write_cell(const XmCell& cell) {
  // The note comes first: the instrument command picks its sample by the row's note.
  if (cell.note >= 1 && cell.note < XM_KEY_OFF) {
    track_write_note(static_cast<uint8_t>(cell.note - 1));
  } else if (cell.note == XM_KEY_OFF) {
    track_write_note(NOTE_KEY_OFF);
  }
  if (cell.instrument != 0) track_write_instrument(static_cast<uint8_t>(cell.instrument - 1));
  if (cell.volume >= 0x10) write_volume_column(cell.volume);
  // A tone portamento in both columns runs twice a tick at the volume column's speed: the
  // effect's own parameter is not read.
  if (cell.effect == 0x3 && (cell.volume >> 4) == 0xF) {
    track_write_effect(0x3, 0);
  } else {
    write_effect(cell.effect, cell.parameter);
  }
}

}  // namespace tavrel
