#include "platform/error.h"

namespace tavrel {

const char* error_message = nullptr;

}  // namespace tavrel
