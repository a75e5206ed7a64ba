// The simulator's per-user state file on Linux: in the XDG state directory,
// $XDG_STATE_HOME or else ~/.local/state.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "inpout/sim/state_path.h"

// Creates a directory that may already exist; only a real failure counts.
static bool MakeDirectory(const char* path) {
  return mkdir(path, 0700) == 0 || errno == EEXIST;
}

bool DefaultStatePath(char* path, size_t size, const char** why) {
  const char* state_home = getenv("XDG_STATE_HOME");
  const char* home = getenv("HOME");
  int n;
  if (state_home != nullptr && state_home[0] == '/') {
    if (!MakeDirectory(state_home)) {
      *why = "cannot create $XDG_STATE_HOME";
      return false;
    }
    n = snprintf(path, size, "%s/%s", state_home, UARTMODE_SIM_FILE);
  } else if (home != nullptr && home[0] != '\0') {
    n = snprintf(path, size, "%s/.local", home);
    if (n <= 0 || static_cast<size_t>(n) >= size || !MakeDirectory(path)) {
      *why = "cannot create ~/.local";
      return false;
    }
    n = snprintf(path, size, "%s/.local/state", home);
    if (n <= 0 || static_cast<size_t>(n) >= size || !MakeDirectory(path)) {
      *why = "cannot create ~/.local/state";
      return false;
    }
    n = snprintf(path, size, "%s/.local/state/%s", home, UARTMODE_SIM_FILE);
  } else {
    *why = "neither UARTMODE_SIM_STATE nor HOME is set";
    return false;
  }
  if (n <= 0 || static_cast<size_t>(n) >= size) {
    *why = "the state file's path is too long";
    return false;
  }
  return true;
}
