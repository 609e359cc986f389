/*
 * Serializes a Module and its sample frames into the UNI layout that uni_load reads back, first as
 * a byte vector and then, if asked, as a file on disk. The put helpers append to one growing
 * vector, so the order of the calls is the file format: header, texts, instruments with their
 * samples, pattern tables, tracks, sample data. One decision taken before the magic, UN04 or UN05,
 * settles whether extension blocks appear. Failures come back as false with a message in `error`.
 */
#include "loader/uni_writer.h"

#include <cstdio>
#include <cstring>

#include "loader/track.h"

namespace tavrel {

namespace {

void put8(std::vector<uint8_t>& out, uint8_t value) {
  out.push_back(value);
}

// Low byte first whatever the host's byte order, as get_le16 expects: 0x1234 goes out as 34 12.
void put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t value) {
  put16(out, static_cast<uint16_t>(value & 0xFFFF));
  put16(out, static_cast<uint16_t>(value >> 16));
}

// A length-prefixed text; nil and "" both store length 0.
bool put_text(std::vector<uint8_t>& out, const char* text, const char* what, std::string& error) {
  size_t length = text ? std::strlen(text) : 0;
  if (length > UINT16_MAX) {
    error = std::string(what) + " is longer than 65535 bytes";
    return false;
  }
  put16(out, static_cast<uint16_t>(length));
  // A nil text gives an empty range here, as its length is 0.
  out.insert(out.end(), text, text + length);
  return true;
}

// All points go out, even those past num_points, because the reader finds the fields behind the
// envelope at fixed offsets.
void put_envelope(std::vector<uint8_t>& out, const Envelope& envelope) {
  put8(out, envelope.flags);
  put8(out, envelope.num_points);
  put8(out, envelope.sustain_point);
  put8(out, envelope.loop_start);
  put8(out, envelope.loop_end);
  for (const EnvelopePoint& point : envelope.points) {
    put16(out, static_cast<uint16_t>(point.position));
    put16(out, static_cast<uint16_t>(point.value));
  }
}

// UN04 has no place for these four fields, so a single nonzero one makes the whole file UN05.
bool instrument_extended(const Instrument& instrument) {
  return instrument.vibrato_type || instrument.vibrato_sweep || instrument.vibrato_depth ||
         instrument.vibrato_rate;
}

// UN05 only where the song uses what UN04 cannot say. The global volume is read only in a
// compatibility mode, which is itself written only in UN05.
bool needs_extension(const Module& module) {
  if (module.compat != COMPAT_NONE || module.compat_flags != 0 || module.restart_position != 0 ||
      module.extended_opcodes != 0) {
    return true;
  }
  for (uint16_t i = 0; i < module.num_instruments; ++i) {
    if (instrument_extended(module.instruments[i])) return true;
  }
  return false;
}

// An extension block: its size, then its bytes.
void put_block(std::vector<uint8_t>& out, const std::vector<uint8_t>& block) {
  // An empty block still takes two bytes, its size of 0.
  put16(out, static_cast<uint16_t>(block.size()));
  out.insert(out.end(), block.begin(), block.end());
}

// The order matches the offsets read_module_extension uses: compat at 0, global volume at 1,
// restart position at 2, flags at 3 and 4, the count at 5, the operand counts from 6.
std::vector<uint8_t> module_extension(const Module& module) {
  std::vector<uint8_t> block;
  put8(block, module.compat);
  put8(block, module.initial_global_volume);
  put8(block, module.restart_position);
  put16(block, module.compat_flags);
  // Bounded by the array's size, so that the insert below never reads past extended_operands.
  uint8_t count =
      module.extended_opcodes > EXTENDED_OPCODES ? EXTENDED_OPCODES : module.extended_opcodes;
  put8(block, count);
  block.insert(block.end(), module.extended_operands, module.extended_operands + count);
  return block;
}

std::vector<uint8_t> instrument_extension(const Instrument& instrument) {
  return {instrument.vibrato_type, instrument.vibrato_sweep, instrument.vibrato_depth,
          instrument.vibrato_rate};
}

// A UNI file holds plain frames, never packed ones.
uint16_t stored_flags(const Sample& sample) {
  return static_cast<uint16_t>(sample.flags & ~SAMPLE_ADPCM);
}

// Measured with the flags as they will be stored, so a sample marked SAMPLE_ADPCM must still be
// supplied as plain frames.
uint64_t data_bytes(const Sample& sample) {
  return sample_data_bytes(sample.length, stored_flags(sample));
}

}  // namespace

// `sample_data` holds one entry per sample, instrument by instrument. `file` is emptied at the
// start and filled only on success, so a failure leaves it empty.
bool uni_write(const Module& module, const std::vector<std::vector<uint8_t>>& sample_data,
               std::vector<uint8_t>& file, std::string& error) {
  file.clear();
  // A table may be nil only when its count is 0; the loops below index the tables without looking
  // again.
  if ((module.num_instruments && !module.instruments) || (module.num_tracks && !module.tracks) ||
      (module.num_patterns && !module.pattern_rows) ||
      (module.num_patterns && module.num_channels && !module.pattern_tracks)) {
    error = "module table missing";
    return false;
  }
  size_t sample_count = 0;
  for (uint16_t i = 0; i < module.num_instruments; ++i) {
    const Instrument& instrument = module.instruments[i];
    if (instrument.num_samples && !instrument.samples) {
      error = "instrument " + std::to_string(i) + " has no sample table";
      return false;
    }
    for (uint16_t s = 0; s < instrument.num_samples; ++s, ++sample_count) {
      // Counting goes on past the last entry given, so that the message below can name the
      // module's full number of samples.
      if (sample_count >= sample_data.size()) continue;
      if (sample_data[sample_count].size() != data_bytes(instrument.samples[s])) {
        error = "sample data of instrument " + std::to_string(i) + " sample " + std::to_string(s) +
                " does not match its length";
        return false;
      }
    }
  }
  if (sample_count != sample_data.size()) {
    error = "module has " + std::to_string(sample_count) + " samples but " +
            std::to_string(sample_data.size()) + " data entries were given";
    return false;
  }

  // The reader learns from the magic alone whether to expect extension blocks, so this one answer
  // must govern every block below.
  bool extended = needs_extension(module);
  std::vector<uint8_t> out = {'U', 'N', '0', static_cast<uint8_t>(extended ? '5' : '4')};
  put8(out, module.num_channels);
  put16(out, module.num_positions);
  put16(out, module.num_patterns);
  put16(out, module.num_tracks);
  put16(out, module.num_instruments);
  put8(out, module.initial_speed);
  put8(out, module.initial_tempo);
  // Both arrays are written whole, whatever num_positions and num_channels say: 11 bytes before
  // them, 256 positions, 32 pannings and the flags make the reader's fixed 300.
  out.insert(out.end(), std::begin(module.positions), std::end(module.positions));
  out.insert(out.end(), std::begin(module.panning), std::end(module.panning));
  put8(out, module.flags);
  if (extended) put_block(out, module_extension(module));
  if (!put_text(out, module.song_name, "song name", error) ||
      !put_text(out, module.module_type, "module type", error) ||
      !put_text(out, module.comment, "comment", error)) {
    return false;
  }

  for (uint16_t i = 0; i < module.num_instruments; ++i) {
    const Instrument& instrument = module.instruments[i];
    // From here to the fadeout is the fixed 209-byte block: 1 + 96 notes + 2 envelopes of 53 + 4
    // reserved + 2.
    put8(out, instrument.num_samples);
    out.insert(out.end(), std::begin(instrument.note_samples), std::end(instrument.note_samples));
    put_envelope(out, instrument.volume_envelope);
    put_envelope(out, instrument.panning_envelope);
    out.insert(out.end(), std::begin(instrument.reserved), std::end(instrument.reserved));
    put16(out, instrument.fadeout);
    if (!put_text(out, instrument.name, "instrument name", error)) return false;
    if (extended) put_block(out, instrument_extension(instrument));
    for (uint16_t s = 0; s < instrument.num_samples; ++s) {
      const Sample& sample = instrument.samples[s];
      put16(out, sample.rate);
      put8(out, static_cast<uint8_t>(sample.transpose));
      put8(out, sample.volume);
      put8(out, sample.panning);
      put32(out, sample.length);
      put32(out, sample.loop_start);
      put32(out, sample.loop_end);
      put16(out, stored_flags(sample));
      if (!put_text(out, sample.name, "sample name", error)) return false;
      // No fields, but the size must be there: the reader of a UN05 file takes two bytes after
      // each sample's name.
      if (extended) put_block(out, {});
    }
  }

  for (uint16_t p = 0; p < module.num_patterns; ++p) put16(out, module.pattern_rows[p]);
  // Counted in 32 bits, since the product can pass 65535: 4096 patterns of 16 channels already
  // make 65536.
  uint32_t entries = static_cast<uint32_t>(module.num_patterns) * module.num_channels;
  for (uint32_t e = 0; e < entries; ++e) put16(out, module.pattern_tracks[e]);

  for (uint16_t t = 0; t < module.num_tracks; ++t) {
    const TrackStream* track = module.tracks[t];
    if (!track) {
      error = "track " + std::to_string(t) + " is missing";
      return false;
    }
    // The stored count includes the terminator.
    uint16_t length = track_length(track);
    put16(out, length);
    out.insert(out.end(), track, track + length);
  }

  // Nothing separates the samples; the reader finds each by adding up the lengths before it, which
  // is why the sizes were checked above.
  for (const std::vector<uint8_t>& data : sample_data)
    out.insert(out.end(), data.begin(), data.end());
  file = std::move(out);
  return true;
}

// The whole image is built in memory first, so a module that cannot be written neither creates nor
// truncates the file at `path`.
bool uni_write_file(const Module& module, const std::vector<std::vector<uint8_t>>& sample_data,
                    const std::string& path, std::string& error) {
  std::vector<uint8_t> bytes;
  if (!uni_write(module, sample_data, bytes, error)) return false;
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) {
    error = "cannot create " + path;
    return false;
  }
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  // fclose stands first so that it runs even after a short fwrite; its result counts too, as
  // buffered bytes may reach the disk only then.
  written = std::fclose(out) == 0 && written;
  if (!written) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace tavrel
