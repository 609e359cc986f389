#pragma once

namespace tavrel {

// The library's error text: nil when there is no error. Each layer points it at its own
// text just before it reports a failure; the front end prints it.
extern const char* error_message;

}  // namespace tavrel
