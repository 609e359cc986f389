#include "loader/track_store.h"

#include "loader/loader.h"
#include "loader/track.h"
#include "platform/dos.h"

namespace tavrel {

namespace {

// Track numbers + 1 by the hash of their bytes, probed in turn; room for every track of
// 256 patterns of 32 channels, and more.
constexpr uint16_t TRACK_BUCKETS = 16384;
uint16_t track_buckets[TRACK_BUCKETS];
// The bucket of each track stored, in turn: a reset empties those alone, so a song of a
// few tracks touches a few of the table's pages, not all 32 KB of them.
uint16_t used_buckets[TRACK_BUCKETS];
uint16_t tracks_stored = 0;

// FNV-1a over the track's bytes.
uint16_t track_hash(const TrackStream* track, uint16_t length) {
  uint32_t h = 2166136261u;
  for (uint16_t i = 0; i < length; ++i) h = (h ^ track[i]) * 16777619u;
  return static_cast<uint16_t>(h % TRACK_BUCKETS);
}

}  // namespace

void track_store_reset() {
  for (uint16_t i = 0; i < tracks_stored; ++i) track_buckets[used_buckets[i]] = 0;
  tracks_stored = 0;
}

bool track_store_finish(uint16_t& number) {
  Module& m = loader_module;
  // A track that lost bytes for want of memory fails here, as the allocation that failed.
  TrackStream* track = track_finish();
  if (!track) return false;
  uint16_t length = track_length(track);
  uint16_t bucket = track_hash(track, length);
  while (track_buckets[bucket] != 0) {
    uint16_t earlier = static_cast<uint16_t>(track_buckets[bucket] - 1);
    const TrackStream* other = m.tracks[earlier];
    if (track_length(other) == length && mem_compare(track, other, length) == 0) {
      mem_free(track);
      number = earlier;
      return true;
    }
    bucket = static_cast<uint16_t>((bucket + 1) % TRACK_BUCKETS);
  }
  // The table has room for every track the patterns can have, and the buckets for more.
  number = tracks_stored++;
  m.tracks[number] = track;
  track_buckets[bucket] = static_cast<uint16_t>(number + 1);
  used_buckets[number] = bucket;
  return true;
}

uint16_t track_store_count() {
  return tracks_stored;
}

}  // namespace tavrel
