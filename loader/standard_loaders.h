// The loaders a host program offers: every format the library reads, in the order the load
// pipeline must ask them.
#pragma once

namespace tavrel {

// Registers the standard loaders, once a process: a record linked a second time would turn
// the list into a ring, so later calls do nothing. The test player registers the UNI loader
// alone instead.
void register_standard_loaders();

}  // namespace tavrel
