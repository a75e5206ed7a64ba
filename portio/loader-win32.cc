// Port-I/O library loading on Windows, with the library search kept to the
// tool's own directory and the system directories.
#include <stdio.h>
#include <windows.h>

#include "portio/loader.h"

static const char kLibraryName[] = "InpOut32.DLL";

typedef BOOL(WINAPI* SetDefaultDllDirectoriesFn)(DWORD flags);

// The normal search order also looks in the current directory, where an
// InpOut32.DLL planted wherever the tool is started from would run with the
// user's rights.  Windows 8, and 7 with KB2533623, can restrict the search to
// the tool's directory and the system directories; older systems can at
// least drop the current directory.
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

static DWORD g_load_error;

const char* LoaderLibraryName(void) { return kLibraryName; }

void* LoaderOpen(void) {
  RestrictLibrarySearch();
  HMODULE library = LoadLibraryA(kLibraryName);
  if (library == nullptr) g_load_error = GetLastError();
  return library;
}

// The system's text for the error code, on one line, and the code itself.
const char* LoaderError(void) {
  static char text[256];
  DWORD n =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, g_load_error, 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' ||
                   text[n - 1] == ' ' || text[n - 1] == '.')) {
    --n;
  }
  snprintf(text + n, sizeof text - n, "%serror %lu%s", n > 0 ? " (" : "",
           static_cast<unsigned long>(g_load_error), n > 0 ? ")" : "");
  return text;
}

LoaderProc LoaderSymbol(void* library, const char* name) {
  return reinterpret_cast<LoaderProc>(
      GetProcAddress(static_cast<HMODULE>(library), name));
}

void LoaderClose(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
