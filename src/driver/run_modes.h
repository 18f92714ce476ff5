// The three ways the program runs: usage text, ALAC-only, and the normal run.
#pragma once

namespace corvala {

// Everything main() does; returns the process exit status.
int run_program(int argc, char** argv);

}  // namespace corvala
