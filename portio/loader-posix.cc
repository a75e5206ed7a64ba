// Port-I/O library loading on Linux, through the dynamic linker.
#include <dlfcn.h>

#include "portio/loader.h"

static const char kLibraryName[] = "libinpout32.so";

const char* LoaderLibraryName(void) { return kLibraryName; }

void* LoaderOpen(void) {
  // The plain name lets LD_LIBRARY_PATH, the tool's RUNPATH and the loader
  // cache decide which library is used, as with any shared library.
  return dlopen(kLibraryName, RTLD_NOW);
}

const char* LoaderError(void) {
  const char* reason = dlerror();
  return reason != nullptr ? reason : "unknown reason";
}

LoaderProc LoaderSymbol(void* library, const char* name) {
  return reinterpret_cast<LoaderProc>(dlsym(library, name));
}

void LoaderClose(void* library) { dlclose(library); }
