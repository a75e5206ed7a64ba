// Port-I/O library loading on Linux, through the dynamic linker.
#include "portio/loader.h"

#include <dlfcn.h>

void* LoaderOpen(void) {
  // The plain name lets LD_LIBRARY_PATH, the tool's RUNPATH and the loader
  // cache decide which library is used, as with any shared library.
  return dlopen("libinpout32.so", RTLD_NOW);
}

LoaderProc LoaderSymbol(void* library, const char* name) {
  return reinterpret_cast<LoaderProc>(dlsym(library, name));
}

void LoaderClose(void* library) { dlclose(library); }
