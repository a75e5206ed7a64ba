// Where the simulator keeps its registers when UARTMODE_SIM_STATE names no
// file: a per-user location, one implementation per OS.
#ifndef UARTMODE_INPOUT_SIM_STATE_PATH_H_
#define UARTMODE_INPOUT_SIM_STATE_PATH_H_

#include <stddef.h>

// The state file's base name, the same on every OS.
#define UARTMODE_SIM_FILE "uartmode-sim.ports"

// Fills path with the per-user state file's full name, creating the
// directory that holds it when needed.  Returns false, with the reason in
// why, when there is no such place.
bool DefaultStatePath(char* path, size_t size, const char** why);

#endif  // UARTMODE_INPOUT_SIM_STATE_PATH_H_
