#include "app/program.h"

#include "driver/driver.h"
#include "driver/silent.h"
#include "platform/console.h"
#include "platform/error.h"

namespace tavrel {

void program_main() {
  register_driver(&silent_driver_info);
  error_message = nullptr;
  if (driver_init()) {
    driver_exit();
  }
  if (error_message) {
    console_write_text("Tavrel error: ");
    console_write_text(error_message);
    console_end_line();
  }
  console_exit(0);
}

}  // namespace tavrel
