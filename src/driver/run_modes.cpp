#include "driver/run_modes.h"

#include "platform/console.h"

namespace corvala {

int run_program(int, char**) {
  console::line("Corvala v1.6 (32bit/96kHz Support) - Starting...");
  return 0;
}

}  // namespace corvala
