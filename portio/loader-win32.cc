// Port-I/O library loading on Windows, with the library search kept to the
// tool's own folder and the system folders.
#include "portio/loader.h"

#include <windows.h>

typedef BOOL(WINAPI* SetDefaultDllDirectoriesFn)(DWORD flags);

// The normal search order would also look in the current folder, so that an
// InpOut32.DLL planted wherever the tool is started from would run with the
// user's rights.  Windows 8, and 7 with KB2533623, can restrict the search to
// the tool's folder and the system folders; older systems can at least drop
// the current folder.
static void RestrictLibrarySearch(void) {
  HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
  FARPROC proc = kernel32 != nullptr
                     ? GetProcAddress(kernel32, "SetDefaultDllDirectories")
                     : nullptr;
  if (proc != nullptr) {
    SetDefaultDllDirectoriesFn set_default_dll_directories =
        reinterpret_cast<SetDefaultDllDirectoriesFn>(
            reinterpret_cast<LoaderProc>(proc));
    if (set_default_dll_directories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) return;
  }
  SetDllDirectoryA("");
}

void* LoaderOpen(void) {
  RestrictLibrarySearch();
  return LoadLibraryA("InpOut32.DLL");
}

LoaderProc LoaderSymbol(void* library, const char* name) {
  return reinterpret_cast<LoaderProc>(
      GetProcAddress(static_cast<HMODULE>(library), name));
}

void LoaderClose(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
