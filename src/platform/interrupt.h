// Ctrl+C. The break key ends running FFmpeg children at once; the stages then see the request,
// stop starting new work, and unwind so that temporary files go and the closing steps still run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>

namespace corvala {

// Thrown where a stage notices the user's interruption; the driver catches it.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("Interrupted by user") {}
};

namespace interrupt {

void install();
bool requested();
void throw_if_requested();
// For tests: behave as if the break key had been pressed.
void request();

#ifdef _WIN32
// Set at every press of the break key (a manual-reset event), for a wait that the key must end:
// on Windows a read from the console or a pipe goes on when the key is pressed.
void* break_event();
// How often the key has been pressed, so that a wait can tell a new press from an earlier one.
unsigned break_count();
#endif

// Children the handler must end, each with everything it started, registered while they run: on
// POSIX the id of the child's own process group, on Windows the handle of its job object.
using ChildTree = std::intptr_t;
void track_child(ChildTree tree);
void untrack_child(ChildTree tree);

// Temporary files and folders of the run, swept once more before an interrupted program ends.
void track_temporary(const std::filesystem::path& path);
void untrack_temporary(const std::filesystem::path& path);
void remove_tracked_temporaries();

}  // namespace interrupt
}  // namespace corvala
