// A small program for the virtual-machine check: it binds a port-I/O
// library by name, as the tool does, and makes round trips through it.
//
//   probe PORT [VALUE]
//
// With a value it writes it with Out32 and then reads the port back with
// Inp32; without, it only reads.  Numbers are hexadecimal.  It prints the
// value read as "0x%04X", or why it could not, and exits 0 on success.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "inpout/inpout32.h"

int main(int argc, char* argv[]) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: probe PORT [VALUE]\n");
    return 2;
  }
  void* library = dlopen("libinpout32.so", RTLD_NOW);
  if (library == nullptr) {
    fprintf(stderr, "probe: %s\n", dlerror());
    return 1;
  }
  Out32Fn out32 = reinterpret_cast<Out32Fn>(dlsym(library, "Out32"));
  Inp32Fn inp32 = reinterpret_cast<Inp32Fn>(dlsym(library, "Inp32"));
  IsInpOutDriverOpenFn driver_open = reinterpret_cast<IsInpOutDriverOpenFn>(
      dlsym(library, "IsInpOutDriverOpen"));
  if (out32 == nullptr || inp32 == nullptr || driver_open == nullptr) {
    fprintf(stderr, "probe: the library lacks an entry point\n");
    return 1;
  }
  if (driver_open() == 0) {
    fprintf(stderr, "probe: the driver is not open\n");
    return 1;
  }
  uint16_t port = static_cast<uint16_t>(strtoul(argv[1], nullptr, 16));
  if (argc == 3) {
    out32(port, static_cast<uint16_t>(strtoul(argv[2], nullptr, 16)));
  }
  printf("0x%04X\n", static_cast<unsigned>(inp32(port)));
  dlclose(library);
  return 0;
}
