/* The floor for uartmode -d 2 -m 3 -f 1 on Linux: the same library load, the
 * same port calls and the same three printf calls, the port calls inside
 * the run lock that keeps concurrent runs apart, and nothing else. */
/* Strict ISO C hides flock and the open flags, which C++ (g++ defines
 * _GNU_SOURCE) gives the tool. */
#define _DEFAULT_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include "minimal.h"

typedef void (*Out32Fn)(uint16_t, uint16_t);
typedef uint16_t (*Inp32Fn)(uint16_t);
typedef int (*DriverFn)(void);

int main(void) {
  /* The simulator by its full path, as the tool loads it with
   * UARTMODE_SIM=1; the dynamic linker expands $ORIGIN. */
  void* lib = dlopen("$ORIGIN/sim/libinpout32.so", RTLD_NOW);
  if (lib == NULL) return -1;
  Out32Fn out32 = (Out32Fn)dlsym(lib, "Out32");
  Inp32Fn inp32 = (Inp32Fn)dlsym(lib, "Inp32");
  DriverFn driver_open = (DriverFn)dlsym(lib, "IsInpOutDriverOpen");
  if (out32 == NULL || inp32 == NULL || driver_open == NULL || !driver_open()) {
    dlclose(lib);
    return -1;
  }
  int lock =
      open("/run/lock/uartmode.lock",
           O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (lock >= 0) flock(lock, LOCK_EX);
  MINIMAL_CONFIGURE(out32, inp32);
  if (lock >= 0) close(lock);
  dlclose(lib);
  return 0;
}
