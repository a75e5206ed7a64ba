/* The floor for uartmode -d 2 -m 3 -f 1 on Linux: the same library load, the
 * same port calls and the same three printf calls, and nothing else. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>

#include "minimal.h"

typedef void (*Out32Fn)(uint16_t, uint16_t);
typedef uint16_t (*Inp32Fn)(uint16_t);
typedef int (*DriverFn)(void);

int main(void) {
  void* lib = dlopen("libinpout32.so", RTLD_NOW);
  if (lib == NULL) return -1;
  Out32Fn out32 = (Out32Fn)dlsym(lib, "Out32");
  Inp32Fn inp32 = (Inp32Fn)dlsym(lib, "Inp32");
  DriverFn driver_open = (DriverFn)dlsym(lib, "IsInpOutDriverOpen");
  if (out32 == NULL || inp32 == NULL || driver_open == NULL || !driver_open()) {
    dlclose(lib);
    return -1;
  }
  MINIMAL_CONFIGURE(out32, inp32);
  dlclose(lib);
  return 0;
}
