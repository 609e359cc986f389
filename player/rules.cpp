/*
 * Turns a song's compatibility mode into the set of flags that the player's steps test as they
 * run. rules_for_mode builds a fresh set and changes no shared state; a set takes effect once it
 * is stored in player_rules, which steps such as note_command read directly.
 */
#include "player/rules.h"

#include "loader/module.h"

namespace tavrel {

// All flags start false, which selects the player's own behaviour.
PlayerRules player_rules = {};

PlayerRules rules_for_mode(uint8_t compat) {
  PlayerRules rules = {};
  // This return comes before the flag shared by all trackers, so an unknown mode behaves exactly
  // like COMPAT_NONE.
  if (compat == COMPAT_NONE || compat > COMPAT_LAST) return rules;
  rules.global_volume_from_song = true;
  switch (compat) {
    case COMPAT_PROTRACKER:
      rules.amiga_pitch = true;
      // Not enough alone: protracker_limits_periods also wants the song's
      // COMPAT_FLAG_AMIGA_LIMITS.
      rules.amiga_period_limits = true;
      rules.instrument_swap = true;
      rules.vibrato_skips_first_tick = true;
      // With instrument_swap, a note beside an instrument number gets its period recomputed while
      // target_period stays.
      rules.portamento_target_kept = true;
      rules.pattern_loop_per_channel = true;
      rules.retrigger_by_tick = true;
      rules.note_delay_holds_pitch = true;
      rules.sample_offset_adds_up = true;
      rules.tempo_after_first_tick = true;
      break;
    case COMPAT_SCREAMTRACKER3:
      rules.st3_shared_effect_memory = true;
      rules.st3_volume_slides_after_first_tick = true;
      rules.st3_combined_slides_plain_only = true;
      rules.st3_period_limits = true;
      rules.st3_note_cut_silences = true;
      rules.st3_offset_memory = true;
      rules.st3_offset_past_end = true;
      rules.st3_portamento_after_arpeggio = true;
      rules.st3_first_pattern_delay = true;
      // select_sample then skips the panning but still resets the volume.
      rules.st3_channel_panning = true;
      break;
    // None of the flags tested in player/row.cpp is set here, so note_command and
    // instrument_command keep their default paths.
    case COMPAT_FASTTRACKER2:
      rules.auto_vibrato_sweep_ends_at_key_off = true;
      rules.note_picks_sample = true;
      rules.note_range_checked = true;
      rules.lone_instrument_keeps_pitch = true;
      rules.instrument_restarts_envelopes = true;
      rules.porta_keeps_playing_sample = true;
      rules.note_delay_holds_cell = true;
      rules.delayed_key_off_restarts_envelopes = true;
      rules.key_off_now_drops_note = true;
      rules.pattern_loop_through_break_row = true;
      rules.pattern_loop_row_kept = true;
      rules.jumps_on_first_tick = true;
      rules.pattern_delay_one_first_tick = true;
      rules.slide_memories_apart = true;
      rules.fine_volume_memories = true;
      rules.volume_slides_as_a = true;
      rules.arpeggio_counts_down = true;
      rules.tremor_phases = true;
      rules.multi_retrigger_counts_up = true;
      rules.note_retrigger_by_tick = true;
      rules.retrigger_keeps_fadeout = true;
      rules.vibrato_ramp_inverted = true;
      rules.offset_ignored_with_porta = true;
      rules.offset_past_end_stops = true;
      rules.global_volume_per_channel = true;
      rules.pan_slide_left_zero_hard_left = true;
      break;
    // A mode up to COMPAT_LAST without a case keeps global_volume_from_song alone.
    default:
      break;
  }
  return rules;
}

}  // namespace tavrel
