// The keys a session takes as a song plays.
#include <cstdint>

#include "machine/machine.h"
#include "tools/play/info.h"
#include "tools/play/options.h"
#include "tools/play/session.h"

namespace tavrel::play {
namespace {

// The volume keys' step, in dB.
constexpr double VOLUME_STEP_DB = 1;
constexpr int ESC = 0x1B;

}  // namespace

// Key 1 gives channel 0 and key 0 gives channel 9. In a song of four channels, key 5 gives 4,
// which is not below 4, so the result is -1.
int Session::channel_key(int key) const {
  if (key < '0' || key > '9') return -1;
  int channel = key == '0' ? 9 : key - '1';
  return channel < engine_.status().channels ? channel : -1;
}

bool Session::handle_keys(After& after) {
  machine::Machine& machine = engine_.machine();
  for (int key = machine.read_key(); key >= 0; key = machine.read_key()) {
    // The prefix is a member, so the channel's key may arrive in a later call. Any other key drops
    // the prefix and then acts as usual.
    if (solo_key_) {
      // s, then the channel's key.
      solo_key_ = false;
      int channel = channel_key(key);
      if (channel >= 0) {
        // The same channel again ends the solo. mutes_ is left alone, so the earlier mutes come
        // back.
        solo_ = solo_ == channel ? -1 : channel;
        apply_mutes();
        draw();
        continue;
      }
    }
    if (key == ESC) {
      // An arrow key comes as ESC [ C or ESC O C; Esc alone quits.
      if (!machine.console().wait_input(30 * 1000000LL)) {
        after = After::quit;
        return true;
      }
      int second = machine.read_key();
      if (second != '[' && second != 'O') {
        after = After::quit;
        return true;
      }
      int third = machine.read_key();
      // The last byte may lag behind the first two, so it gets one more wait.
      if (third < 0 && machine.console().wait_input(30 * 1000000LL)) third = machine.read_key();
      if (third == 'C') jump(true);
      if (third == 'D') jump(false);
      if (third == 'A' || third == 'B') {
        after = third == 'A' ? After::next_file : After::previous_file;
        return true;
      }
      // This skips the draw below; a jump shows at the next timed redraw.
      continue;
    }
    if (int channel = channel_key(key); channel >= 0) {
      // A mute while a channel plays solo starts from what the solo left audible.
      if (solo_ >= 0) mutes_ = silent_channels();
      // Cleared only after silent_channels() has read it. With channel 2 solo, mutes_ becomes all
      // bits but bit 2; key 5 then clears bit 4, so channels 2 and 4 sound.
      solo_ = -1;
      mutes_ ^= uint32_t{1} << channel;
      apply_mutes();
      draw();
      continue;
    }
    switch (key) {
      case ' ':
        paused_ = !paused_;
        break;
      case 'q':
      case 'Q':
        after = After::quit;
        return true;
      case 'f':
        jump(true);
        break;
      case 'b':
        jump(false);
        break;
      case 'n':
        after = After::next_file;
        return true;
      case 'p':
        after = After::previous_file;
        return true;
      case '>':
        // play_file() steps the index without checking it, so the bounds at both ends are kept
        // here.
        if (choice_.subsong + 1 < choice_.subsongs.size()) {
          after = After::next_subsong;
          return true;
        }
        break;
      case '<':
        if (choice_.subsong > 0) {
          after = After::previous_subsong;
          return true;
        }
        break;
      case '+':
      case '=':
        gain_.set_db(gain_.db() + VOLUME_STEP_DB);
        break;
      case '-':
      case '_':
        gain_.set_db(gain_.db() - VOLUME_STEP_DB);
        break;
      case 's':
      case 'S':
        solo_key_ = true;
        break;
      case '!':
        mutes_ = 0;
        solo_ = -1;
        apply_mutes();
        break;
      case 'l':
      case 'L':
        // Any repeat count, or endless repeat, goes to 0, and 0 goes to -1, endless. A count of 3
        // is therefore not restored by a second press. The new value also holds for the files that
        // follow.
        repeat_ = repeat_ != 0 ? 0 : -1;
        engine_.set_repeat(repeat_);
        break;
      case 'i':
      case 'I':
        show(describe_instruments(*engine_.module()));
        break;
      case 'h':
      case '?':
        show(std::string(keys_text()) + "\n");
        break;
      default:
        break;
    }
    // Shows the key's effect at once, and puts back the status line that show() took off.
    draw();
  }
  return false;
}

}  // namespace tavrel::play
