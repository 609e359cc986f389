#include "player/rules.h"

#include "loader/module.h"

namespace tavrel {

PlayerRules player_rules = {};

PlayerRules rules_for_mode(uint8_t compat) {
  PlayerRules rules = {};
  if (compat == COMPAT_NONE || compat > COMPAT_LAST) return rules;
  rules.global_volume_from_song = true;
  switch (compat) {
    case COMPAT_PROTRACKER:
      break;
    case COMPAT_SCREAMTRACKER3:
      break;
    case COMPAT_FASTTRACKER2:
      break;
    default:
      break;
  }
  return rules;
}

}  // namespace tavrel
