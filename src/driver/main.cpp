/*
 * Hands the command line to run_program and returns its status.
 */
#include "driver/run_modes.h"

int main(int argc, char** argv) { return corvala::run_program(argc, argv); }
