// Starting the program again after its event loop ended for a restart: the same executable with
// the same arguments, in place of this process.
#pragma once

namespace fenlo::app {

// Returns only when the new program could not be started (the reason is on standard error).
void restart_program(char** argv);

}  // namespace fenlo::app
