// ProTracker's rules where they differ from the player's own (compatibility mode 1): its
// period table and the PAL Amiga's clock, its period limits, its instrument swap and its
// per-channel pattern loops. The shared steps call these when player_rules say so.
#include "driver/voice.h"
#include "player/player.h"
#include "player/rules.h"

namespace tavrel {

namespace {

// The PAL Amiga's sound chip counts periods at 3546895 Hz; the player keeps periods four
// times ProTracker's, so that its slides of 4 units a step are ProTracker's steps of 1.
constexpr uint32_t PAL_PERIOD_CLOCK = 3546895u * 4u;
constexpr uint8_t PERIOD_SCALE = 4;

// ProTracker's notes: C-1 (the player's note 36) to B-3 (note 71).
constexpr uint8_t FIRST_NOTE = 36;
constexpr uint8_t NOTES = 36;
// The highest pitch any finetune reaches, as ProTracker limits it.
constexpr uint16_t HIGHEST_PITCH_PERIOD = 113;

// A finetune value (MODULE_FINETUNE_PITCH: 128 none, 16 a step) as ProTracker's row: 0..7
// for the finetunes 0..7, 8..15 for -8..-1.
uint8_t finetune_row(uint16_t rate) {
  int finetune = (rate > 255 ? 255 : rate) / 16 - 8;
  return static_cast<uint8_t>(finetune & 15);
}

}  // namespace

// ProTracker's periods, C-1 to B-3, one row per finetune in the order of its nibble.
const uint16_t protracker_period_table[16][36] = {
    // finetune 0
    {856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453, 428, 404, 381, 360, 339, 320,
     302, 285, 269, 254, 240, 226, 214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120, 113},
    // finetune 1
    {850, 802, 757, 715, 674, 637, 601, 567, 535, 505, 477, 450, 425, 401, 379, 357, 337, 318,
     300, 284, 268, 253, 239, 225, 213, 201, 189, 179, 169, 159, 150, 142, 134, 126, 119, 113},
    // finetune 2
    {844, 796, 752, 709, 670, 632, 597, 563, 532, 502, 474, 447, 422, 398, 376, 355, 335, 316,
     298, 282, 266, 251, 237, 224, 211, 199, 188, 177, 167, 158, 149, 141, 133, 125, 118, 112},
    // finetune 3
    {838, 791, 746, 704, 665, 628, 592, 559, 528, 498, 470, 444, 419, 395, 373, 352, 332, 314,
     296, 280, 264, 249, 235, 222, 209, 198, 187, 176, 166, 157, 148, 140, 132, 125, 118, 111},
    // finetune 4
    {832, 785, 741, 699, 660, 623, 588, 555, 524, 495, 467, 441, 416, 392, 370, 350, 330, 312,
     294, 278, 262, 247, 233, 220, 208, 196, 185, 175, 165, 156, 147, 139, 131, 124, 117, 110},
    // finetune 5
    {826, 779, 736, 694, 655, 619, 584, 551, 520, 491, 463, 437, 413, 390, 368, 347, 328, 309,
     292, 276, 260, 245, 232, 219, 206, 195, 184, 174, 164, 155, 146, 138, 130, 123, 116, 109},
    // finetune 6
    {820, 774, 730, 689, 651, 614, 580, 547, 516, 487, 460, 434, 410, 387, 365, 345, 325, 307,
     290, 274, 258, 244, 230, 217, 205, 193, 183, 172, 163, 154, 145, 137, 129, 122, 115, 109},
    // finetune 7
    {814, 768, 725, 684, 646, 610, 575, 543, 513, 484, 457, 431, 407, 384, 363, 342, 323, 305,
     288, 272, 256, 242, 228, 216, 204, 192, 181, 171, 161, 152, 144, 136, 128, 121, 114, 108},
    // finetune -8
    {907, 856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453, 428, 404, 381, 360, 339,
     320, 302, 285, 269, 254, 240, 226, 214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120},
    // finetune -7
    {900, 850, 802, 757, 715, 675, 636, 601, 567, 535, 505, 477, 450, 425, 401, 379, 357, 337,
     318, 300, 284, 268, 253, 238, 225, 212, 200, 189, 179, 169, 159, 150, 142, 134, 126, 119},
    // finetune -6
    {894, 844, 796, 752, 709, 670, 632, 597, 563, 532, 502, 474, 447, 422, 398, 376, 355, 335,
     316, 298, 282, 266, 251, 237, 223, 211, 199, 188, 177, 167, 158, 149, 141, 133, 125, 118},
    // finetune -5
    {887, 838, 791, 746, 704, 665, 628, 592, 559, 528, 498, 470, 444, 419, 395, 373, 352, 332,
     314, 296, 280, 264, 249, 235, 222, 209, 198, 187, 176, 166, 157, 148, 140, 132, 125, 118},
    // finetune -4
    {881, 832, 785, 741, 699, 660, 623, 588, 555, 524, 494, 467, 441, 416, 392, 370, 350, 330,
     312, 294, 278, 262, 247, 233, 220, 208, 196, 185, 175, 165, 156, 147, 139, 131, 123, 117},
    // finetune -3
    {875, 826, 779, 736, 694, 655, 619, 584, 551, 520, 491, 463, 437, 413, 390, 368, 347, 328,
     309, 292, 276, 260, 245, 232, 219, 206, 195, 184, 174, 164, 155, 146, 138, 130, 123, 116},
    // finetune -2
    {868, 820, 774, 730, 689, 651, 614, 580, 547, 516, 487, 460, 434, 410, 387, 365, 345, 325,
     307, 290, 274, 258, 244, 230, 217, 205, 193, 183, 172, 163, 154, 145, 137, 129, 122, 115},
    // finetune -1
    {862, 814, 768, 725, 684, 646, 610, 575, 543, 513, 484, 457, 431, 407, 384, 363, 342, 323,
     305, 288, 272, 256, 242, 228, 216, 203, 192, 181, 171, 161, 152, 144, 136, 128, 121, 114},
};

uint16_t protracker_period(uint8_t note, uint16_t rate) {
  const uint16_t* row = protracker_period_table[finetune_row(rate)];
  // Notes outside the three octaves (other trackers write them) go on by whole octaves.
  int n = static_cast<int>(note) - FIRST_NOTE;
  int octave = 0;
  while (n < 0) {
    n += 12;
    --octave;
  }
  while (n >= NOTES) {
    n -= 12;
    ++octave;
  }
  uint32_t period = static_cast<uint32_t>(row[n]) * PERIOD_SCALE;
  if (octave < 0) {
    period <<= -octave;
  } else {
    period >>= octave;
  }
  return period > UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(period);
}

uint32_t protracker_frequency(uint16_t period) {
  return PAL_PERIOD_CLOCK / (period ? period : 1u);
}

bool protracker_limits_periods() {
  return player_rules.amiga_period_limits && player_module &&
         (player_module->compat_flags & COMPAT_FLAG_AMIGA_LIMITS);
}

uint16_t protracker_limit_period(int32_t period, uint16_t rate) {
  const uint16_t* row = protracker_period_table[finetune_row(rate)];
  uint16_t b3 = row[NOTES - 1] < HIGHEST_PITCH_PERIOD ? HIGHEST_PITCH_PERIOD : row[NOTES - 1];
  const int32_t top = b3 * PERIOD_SCALE;         // the highest pitch
  const int32_t bottom = row[0] * PERIOD_SCALE;  // the lowest, C-1
  if (period < top) return static_cast<uint16_t>(top);
  if (period > bottom) return static_cast<uint16_t>(bottom);
  return static_cast<uint16_t>(period);
}

void protracker_queue_swap(uint8_t n, ChannelControl& c) {
  const uint8_t asked = c.swap;
  c.swap = 0;
  // A start in the same tick plays the new sample from its beginning anyway; the same
  // sample again changes nothing the voice would play.
  if (!asked || !c.sample || c.sample == c.voice_sample) return;
  const Sample& s = *c.sample;
  voice_queue(n, s.length != 0 ? c.handle : int16_t{-1}, s.length, s.loop_start, s.loop_end,
              s.flags);
  c.voice_sample = c.sample;
}

void protracker_tone_portamento(ChannelControl& c) {
  if (player_tick_count == 0) {
    // A note beside the portamento is its new target; one already reached is none.
    if (c.row_note) c.target_period = c.note_period == c.period ? 0 : c.note_period;
    // The pitch sounding now stays.
    c.base_period = c.period;
    return;
  }
  if (c.target_period != 0) {
    int32_t d = static_cast<int32_t>(c.period) - c.target_period;
    int32_t distance = d < 0 ? -d : d;
    if (distance <= c.porta_speed) {
      // There: the target is forgotten, so a later portamento does not slide back to it.
      c.period = c.target_period;
      c.target_period = 0;
    } else {
      c.period = static_cast<uint16_t>(d > 0 ? c.period - c.porta_speed : c.period + c.porta_speed);
    }
  }
  c.base_period = c.period;
}

}  // namespace tavrel
