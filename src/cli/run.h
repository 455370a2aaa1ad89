// The front end's whole run: console set-up, argument scan, input
// collection, then every input in order with its report. Returns the exit code.
#pragma once

namespace kivor {

// argv[0] is the program name; argv[argc] is nullptr.
int run_program(int argc, const char* const* argv);

}  // namespace kivor
