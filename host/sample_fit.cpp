/*
 * Plans how a module's samples are stored so that together they fit a budget of card bytes. The
 * plan lives in each sample's `reduction`, which the size helpers read back, so a total reflects
 * the choices made so far. No sample data is converted here: only the `reduction` fields and the
 * returned figures change.
 */
#include "host/sample_fit.h"

#include "driver/driver.h"
#include "driver/sample_flags.h"
#include "gus/gus_memory.h"

namespace tavrel::host {

namespace {

// The card's allocator hands out blocks in multiples of 32 bytes.
constexpr uint64_t BLOCK_UNIT = 32;

bool stored_wide(const Sample& sample) {
  return (sample.flags & SAMPLE_16BIT) && !(sample.reduction & REDUCTION_8BIT);
}

uint64_t stored_bytes(const Sample& sample) {
  uint8_t halvings = sample.reduction & REDUCTION_HALVINGS;
  return card_bytes(gus_reduced_frames(sample.length, halvings), stored_wide(sample));
}

template <typename Visit>
void each_sample(Module& module, Visit visit) {
  for (uint16_t i = 0; i < module.num_instruments && module.instruments; ++i) {
    Instrument& instrument = module.instruments[i];
    if (!instrument.samples) continue;
    for (uint8_t s = 0; s < instrument.num_samples; ++s) {
      if (instrument.samples[s].length != 0) visit(instrument.samples[s]);
    }
  }
}

uint64_t total(Module& module) {
  uint64_t sum = 0;
  each_sample(module, [&sum](Sample& sample) { sum += stored_bytes(sample); });
  return sum;
}

}  // namespace

uint64_t card_bytes(uint32_t frames, bool wide) {
  uint64_t bytes = static_cast<uint64_t>(frames) * (wide ? 2 : 1) + GUS_SAMPLE_TAIL;
  // Rounds up to whole blocks: 33 bytes become (33 + 31) / 32 * 32 = 64, while 32 stay 32.
  return (bytes + BLOCK_UNIT - 1) / BLOCK_UNIT * BLOCK_UNIT;
}

SampleFit plan_sample_fit(Module& module, uint64_t budget) {
  SampleFit plan;
  // Reductions left by an earlier plan would make the first total too small.
  each_sample(module, [](Sample& sample) { sample.reduction = 0; });
  plan.bytes_needed = plan.bytes_planned = total(module);
  if (plan.bytes_needed <= budget) return plan;
  plan.reduced = true;

  // First every 16-bit sample keeps only its high bytes.
  each_sample(module, [&plan](Sample& sample) {
    if (!(sample.flags & SAMPLE_16BIT)) return;
    sample.reduction |= REDUCTION_8BIT;
    ++plan.to_8bit;
  });
  // Then the largest sample, as it is stored now, is halved, until everything fits.
  uint64_t sum = total(module);
  while (sum > budget) {
    Sample* largest = nullptr;
    uint64_t largest_bytes = 0;
    each_sample(module, [&](Sample& sample) {
      uint64_t bytes = stored_bytes(sample);
      // Samples at the halving limit are passed over, so the increment below cannot push a count
      // beyond it; of equal sizes the first found wins.
      if ((sample.reduction & REDUCTION_HALVINGS) < GUS_MAX_HALVINGS && bytes > largest_bytes) {
        largest = &sample;
        largest_bytes = bytes;
      }
    });
    if (!largest) break;  // nothing can shrink further
    // Counts samples, not halvings: one halved three times adds 1.
    if ((largest->reduction & REDUCTION_HALVINGS) == 0) ++plan.halved;
    ++largest->reduction;
    // Only this sample changed, so its old size is swapped for its new one without a recount.
    sum = sum - largest_bytes + stored_bytes(*largest);
  }
  plan.bytes_planned = sum;
  plan.fits = sum <= budget;
  return plan;
}

}  // namespace tavrel::host
