// The simulator's per-user state file on Windows: in %LOCALAPPDATA%, which
// every supported Windows sets for each user.
#include <stdio.h>
#include <stdlib.h>

#include "inpout/sim/state_path.h"

bool DefaultStatePath(char* path, size_t size, const char** why) {
  const char* local = getenv("LOCALAPPDATA");
  if (local == nullptr || local[0] == '\0') {
    *why = "neither UARTMODE_SIM_STATE nor LOCALAPPDATA is set";
    return false;
  }
  int n = snprintf(path, size, "%s\\%s", local, UARTMODE_SIM_FILE);
  if (n <= 0 || static_cast<size_t>(n) >= size) {
    *why = "the state file's path is too long";
    return false;
  }
  return true;
}
