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
  // the row's later ticks only, unless the song's COMPAT_FLAG_FAST_VOLUME_SLIDES says on every
  // tick.
  bool st3_volume_slides_after_first_tick;
  // NoCombinedSlidesOnFirstTick-Fast.s3m: the volume slide of the combined commands (vibrato
  // or tone portamento + volume slide) slides up x when y is 0, down y when x is 0, and does
  // nothing else: its fine slides would act on the first tick, where it never runs.
  bool st3_combined_slides_plain_only;
  // FreqLimits.s3m, PeriodLimit.s3m: a slide that takes the period to 0 or below stops the
  // note; the period goes no higher than 32767; what is heard is at least period 64. With
  // the song's COMPAT_FLAG_AMIGA_LIMITS the slides keep within the Amiga's notes instead.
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

  // --- FastTracker 2 ---------------------------------------------------------------------
  // AutoVibratoSweepKeyOff.xm: the auto-vibrato's sweep runs only while the key is held; a
  // key off before it reaches full depth leaves the depth at one step of the sweep.
  bool auto_vibrato_sweep_ends_at_key_off;
  // Every instrument of several samples: a note picks its sample from the instrument's
  // note map (its transpose, finetune and data) with or without an instrument number; the
  // volume and panning stay unless there is one.
  bool note_picks_sample;
  // NoteLimit2.xm: a note that the sample's transpose takes below C-0 or past B-9 is not
  // played; an instrument number beside it still counts.
  bool note_range_checked;
  // Porta-Pickup.xm: an instrument number without a note resets the volume and panning,
  // not the pitch nor the tone portamento's target.
  bool lone_instrument_keeps_pitch;
  // NoteOffInstrChange.xm, 3xxins.xm: an instrument number restarts the envelopes, the
  // fadeout and the auto-vibrato, and takes back a key off, without restarting the sample.
  bool instrument_restarts_envelopes;
  // 3xxins.xm, SamplePortaInInstrument.xm: beside a tone portamento the instrument number
  // is the playing one, and the note takes no other sample.
  bool porta_keeps_playing_sample;
  // delay1.xm, delay3.xm, delaycut.xm, PatternDelay-NoteDelay.xm: a note delay EDx holds
  // the row's cell (note, instrument, set volume and set panning) until tick x, again at
  // each repetition of a pattern delay; without a note it plays the last note again; a
  // delay of the speed or more drops the cell.
  bool note_delay_holds_cell;
  // OffDelay.xm: a key off held by a note delay restarts the envelopes instead.
  bool delayed_key_off_restarts_envelopes;
  // KeyOff2.xm: beside K00 the row's note is dropped; its instrument number (volume and
  // panning) and a set volume act after the key off, so the note fades instead of stopping.
  bool key_off_now_drops_note;
  // PatLoop-Various.xm, PatLoop-Nested.xm: each channel keeps its own pattern loop (its
  // first row and repeats left), and going back sets the break row as a pattern break
  // does, so that a break or a jump in a later channel of the row takes its place.
  bool pattern_loop_through_break_row;
  // PatLoop-Various.xm: after a pattern loop goes back, its row is where the next position
  // starts, unless a pattern break or position jump says otherwise.
  bool pattern_loop_row_kept;
  // PatLoop-Various.xm: a position jump and a pattern break act on the row's first tick
  // only, so that a pattern loop in a later channel keeps the row it sets.
  bool jumps_on_first_tick;
  // PatternDelaysRetrig.xm: the rows a pattern delay repeats have one first tick in all.
  bool pattern_delay_one_first_tick;
  // Porta-LinkMem_old.xm: 1xx, 2xx, E1x, E2x, X1x and X2x each remember their own
  // parameter.
  bool slide_memories_apart;
  // FineVol-LinkMem.xm: EAx and EBx remember their parameters, each its own.
  bool fine_volume_memories;
  // 5xy and 6xy slide the volume as Axy does: up when x is set, and 00 takes Axy's memory.
  bool volume_slides_as_a;
  // ArpeggioClamp.xm: the arpeggio's notes step as FastTracker 2's table has them for the
  // ticks counted down from the speed, and go no higher than C-8 (note 96) without
  // finetune.
  bool arpeggio_counts_down;
  // Tremor.xm, TremorInstr.xm: tremor counts on later ticks only, in phases of x + 1 ticks
  // on and y + 1 off kept across rows; T00 takes the last parameter; an instrument number
  // starts it afresh; the silence of an off phase lasts past the tremor until the volume
  // is set again.
  bool tremor_phases;
  // retrig.xm, RetrigTick0.xm: Rxy counts the ticks up to y from its row's note and
  // retriggers there, changing the volume each time; without a note or a set volume beside
  // it it counts on the first tick too.
  bool multi_retrigger_counts_up;
  // E90.xm: E9x retriggers on the ticks that x divides, the first included; E90 on the
  // first tick alone.
  bool note_retrigger_by_tick;
  // RetrigTick0.xm, RetrigFade.xm: a retrigger starts the sample and its envelopes again
  // but leaves a key off and the fadeout running.
  bool retrigger_keeps_fadeout;
  // VibratoWaveforms.xm: the ramp waveform of vibrato runs the other way.
  bool vibrato_ramp_inverted;
  // porta-offset.xm: a sample offset beside a tone portamento is ignored and not
  // remembered.
  bool offset_ignored_with_porta;
  // 3xx-no-old-samp-noft.xm, PortaJustStoppedNote.xm: a sample offset past the sample's end
  // stops the channel, silent until a note starts, and a tone portamento does not pick the
  // stopped note up again.
  bool offset_past_end_stops;
  // GlobalVolume.xm: a channel's volume takes the global volume as its own effects left it
  // on this tick, so that a change reaches the channels left of it one tick later.
  bool global_volume_per_channel;
  // PanSlideZero.xm: the volume column's panning slide left by 0 pans hard left on the
  // later ticks.
  bool pan_slide_left_zero_hard_left;
};

// The rules a compatibility mode switches on; an unknown mode switches on none.
PlayerRules rules_for_mode(uint8_t compat);

// The rules of the song being played, set by player_start.
extern PlayerRules player_rules;

}  // namespace tavrel
