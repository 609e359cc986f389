#include "app/program.h"

#include "driver/driver.h"
#include "driver/silent.h"
#include "gus/gus_driver.h"
#include "loader/loader.h"
#include "loader/uni.h"
#include "platform/console.h"
#include "platform/error.h"
#include "player/player.h"
#include "timer/timer.h"

namespace tavrel {

namespace {

Module* module = nullptr;
int16_t play_slot = -1;

// Runs from the timer interrupt with interrupts enabled and the controller acknowledged.
void tick_handler() {
  player_tick();
  // A tempo change takes effect from the slot's next interval.
  timer_set_bpm(play_slot, player_tempo);
  driver_update();
}

void write_line(const char* label, const char* text) {
  console_write_text(label);
  console_write_text(text);
  console_end_line();
}

}  // namespace

void program_main() {
  // Registration pushes at the head: the GUS is tried first, the silent driver is device 2.
  register_driver(&silent_driver_info);
  register_driver(&gus_driver_info);
  register_loader(uni_loader_info());

  timer_install();
  play_slot = timer_alloc_slot();
  timer_set_callback(play_slot, tick_handler);

  error_message = nullptr;
  if (driver_init()) {
    module = load_module_file("testmod.uni");
    if (!module) {
      driver_exit();
    } else {
      write_line("Songname: ", module->song_name);
      write_line("Modtype : ", module->module_type);
      player_start(module);
      player_loop = 0;
      voice_count = channel_count;
      console_write_text("Using ");
      console_write_number(channel_count);
      console_write_text(" channels");
      console_end_line();

      driver_play_start();
      // 125 beats per minute only sets the first intervals: from its first run on the
      // handler re-arms the slot with the song's own tempo.
      timer_set_bpm(play_slot, 125);
      timer_enable(play_slot);

      write_line("Playing module.. press any key to quit", nullptr);
      while (!console_key_waiting()) {
      }
      // The slot stops before the output and the song it reads go away.
      timer_disable(play_slot);
      driver_play_stop();
      free_module(module);
      module = nullptr;
      driver_exit();
    }
  }
  if (error_message) write_line("Tavrel error: ", error_message);
  timer_remove();
  console_exit(0);
}

}  // namespace tavrel
