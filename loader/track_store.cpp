#include "loader/track_store.h"

#include "loader/loader.h"
#include "loader/track.h"
#include "platform/dos.h"

namespace tavrel {

namespace {

// Track numbers + 1 by the hash of their bytes, probed in turn; room for every track of
// 256 patterns of 32 channels, and more. A song uses the first `bucket_mask + 1` of them,
// a power of two at least twice its most tracks (every channel of every pattern its own),
// so that the table stays at most half full and a small song's tracks land in one page.
constexpr uint16_t TRACK_BUCKETS = 16384;
constexpr uint16_t FEWEST_BUCKETS = 64;
uint16_t track_buckets[TRACK_BUCKETS];
uint16_t bucket_mask = TRACK_BUCKETS - 1;
// The bucket of each track stored, in turn: a reset empties those alone, so a song of a
// few tracks touches a few of the table's pages, not all 32 KB of them.
uint16_t used_buckets[TRACK_BUCKETS];
uint16_t tracks_stored = 0;

// FNV-1a over the track's bytes.
uint16_t track_hash(const TrackStream* track, uint16_t length) {
  uint32_t h = 2166136261u;
  for (uint16_t i = 0; i < length; ++i) h = (h ^ track[i]) * 16777619u;
  return static_cast<uint16_t>(h & bucket_mask);
}

}  // namespace

void track_store_reset() {
  for (uint16_t i = 0; i < tracks_stored; ++i) track_buckets[used_buckets[i]] = 0;
  tracks_stored = 0;
  const uint32_t most = uint32_t{loader_module.num_patterns} * loader_module.num_channels;
  uint32_t buckets = FEWEST_BUCKETS;
  while (buckets < 2 * most && buckets < TRACK_BUCKETS) buckets *= 2;
  bucket_mask = static_cast<uint16_t>(buckets - 1);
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
    bucket = static_cast<uint16_t>((bucket + 1) & bucket_mask);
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
