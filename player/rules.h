// The compatibility rules: where a tracker's rules differ from the player's own, the player
// follows the tracker the song was written for. Each difference is one named rule, a flag
// here with the case that shows it; a song's compatibility mode (Module::compat) switches
// its tracker's rules on when the song starts. Mode 0 switches none: the player exactly as
// it was.
#pragma once

#include <cstdint>

namespace tavrel {

struct PlayerRules {
  // Every tracker: the song starts at the global volume its file gives (Scream Tracker 3's
  // header, Impulse Tracker's); without a tracker the player has no global volume of its
  // own and starts at full.
  bool global_volume_from_song;

  // --- Scream Tracker 3 (player/screamtracker.cpp) ---------------------------------------
  // NOP.s3m: a channel has one effect memory, the last non-zero parameter of its cells
  // (whatever the command, none included), and a parameter of 0 takes it for the volume
  // slide, the portamentos up and down, tremor, arpeggio, the combined slides, retrigger and
  // tremolo.
  bool st3_shared_effect_memory;
  // NoCombinedSlidesOnFirstTick-Fast.s3m: a volume slide's plain slides (D0y, Dx0) act on
  // the row's later ticks only, unless the song's S3M_FAST_VOLUME_SLIDES says on every tick.
  bool st3_volume_slides_after_first_tick;
  // NoCombinedSlidesOnFirstTick-Fast.s3m: the volume slide of the combined commands (vibrato
  // or tone portamento + volume slide) slides up x when y is 0, down y when x is 0, and does
  // nothing else: its fine slides would act on the first tick, where it never runs.
  bool st3_combined_slides_plain_only;
  // FreqLimits.s3m, PeriodLimit.s3m: a slide that takes the period to 0 or below stops the
  // note; the period goes no higher than 32767; what is heard is at least period 64. With
  // the song's S3M_AMIGA_LIMITS the slides keep within the Amiga's notes instead.
  bool st3_period_limits;
  // RetrigAfterNoteCut.s3m: the note cut (^^^ or SCx) silences the channel until the next
  // note; a volume or a retrigger does not bring it back.
  bool st3_note_cut_silences;
  // OxxMemoryWithRetrig.s3m: a note without an instrument starts at the offset of the last
  // sample offset command, until an instrument number clears it; a retrigger starts the
  // sample at its beginning. The retrigger acts on the row's ticks y, 2y, ... (never its
  // first).
  bool st3_offset_memory;
  // OffsetPastSampleEnd.s3m: an offset past a looping sample's end starts at its loop (as
  // the GUS plays it); past another sample's end the channel falls silent until the next
  // start.
  bool st3_offset_past_end;
  // PortaAfterArp.s3m: a portamento up or down on the row after an arpeggio slides from the
  // arpeggio's last note; a tone portamento there starts from the note the arpeggio was
  // played on.
  bool st3_portamento_after_arpeggio;
  // PatternDelays.s3m: of the pattern delays in one row only the first that delays counts.
  bool st3_first_pattern_delay;
  // Scream Tracker 3 pans channels, not instruments: an instrument leaves the channel's
  // panning as the song's pannings and panning commands set it.
  bool st3_channel_panning;
  // --- ProTracker (MOD) ---------------------------------------------------------------
  // A note plays ProTracker's own period for the sample's finetune (the sample's rate is a
  // finetune value, as with MODULE_FINETUNE_PITCH), and a period p sounds at the PAL
  // Amiga's 3546895 Hz over p, so that slides move by ProTracker's units
  // (AmigaLimitsFinetune.mod, the corpus songs). Periods stay four times the Amiga's.
  bool amiga_pitch;
  // With COMPAT_FLAG_AMIGA_LIMITS: notes and slides keep the period inside ProTracker's
  // three octaves for the finetune, B-3 (never above period 113) to C-1
  // (AmigaLimitsFinetune.mod); a slide past either end stops there.
  bool amiga_period_limits;
  // An instrument number without a note (or under a tone portamento) makes its sample the
  // channel's at once, with its volume and finetune, but the voice plays on to the end of
  // its loop (or of its sample) before the new sample's loop takes over; the period is
  // not recomputed (PTSwapEmpty.mod, PortaSmpChange.mod, InstrDelay.mod).
  bool instrument_swap;
  // Vibrato and tremolo neither move nor apply their offset on a row's first tick
  // (VibratoReset.mod in ProTracker's suite).
  bool vibrato_skips_first_tick;
  // A note without a tone portamento leaves the portamento's target where it was, and a
  // portamento that reaches its target forgets it (PortaTarget.mod).
  bool portamento_target_kept;
  // Pattern loops (E6x) keep their start row and count per channel.
  bool pattern_loop_per_channel;
  // E9x restarts the sample on the ticks that y divides, counted from the row's first tick
  // (and from it again in each repeat of a pattern delay), but not on tick 0 beside a note
  // (PTRetrigger.mod).
  bool retrigger_by_tick;
  // A delayed note (EDx) leaves the sounding pitch until it starts; a delay of the speed or
  // more starts it on no row, and its pitch comes in with the next row, on the voice that
  // plays on (NoteDelay-NextRow.mod, InstrDelay.mod).
  bool note_delay_holds_pitch;
  // 9xx adds its offset to where the channel's sample starts, and a note after it starts
  // there: two offsets in a row add up, until an instrument number starts the sample from
  // its beginning again (ptoffset.mod in ProTracker's suite).
  bool sample_offset_adds_up;
  // A new tempo (Fxx from 0x20) takes effect after the row's first tick: that tick still
  // lasts as long as the old tempo says, so at one tick per row the change is heard on the
  // next row (TempoChange.mod, DelayBreak.mod).
  bool tempo_after_first_tick;
};

// The rules a compatibility mode switches on; an unknown mode switches on none.
PlayerRules rules_for_mode(uint8_t compat);

// The rules of the song being played, set by player_start.
extern PlayerRules player_rules;

}  // namespace tavrel
