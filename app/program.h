#pragma once

namespace tavrel {

// The program's entry point; ends the process with exit code 0.
[[noreturn]] void program_main();

}  // namespace tavrel
