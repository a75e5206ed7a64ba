// Port-I/O library loading on Windows, with the library search kept to the
// tool's own directory and the system directories.
#include <windows.h>

#include "portio/os.h"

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
// The number is put in by hand: snprintf would bring MinGW's emulation of
// it into an executable that is otherwise msvcrt's printf alone.
const char* LoaderError(void) {
  static char text[256];
  DWORD n =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, g_load_error, 0, text, sizeof text - 24, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' ||
                   text[n - 1] == ' ' || text[n - 1] == '.')) {
    --n;
  }
  char digits[12];
  int count = 0;
  DWORD code = g_load_error;
  do {
    digits[count++] = static_cast<char>('0' + code % 10);
    code /= 10;
  } while (code != 0);
  const char* const open = n > 0 ? " (error " : "error ";
  for (const char* c = open; *c != '\0'; ++c) text[n++] = *c;
  while (count > 0) text[n++] = digits[--count];
  if (open[0] == ' ') text[n++] = ')';
  text[n] = '\0';
  return text;
}

LoaderProc LoaderSymbol(void* library, const char* name) {
  return reinterpret_cast<LoaderProc>(
      GetProcAddress(static_cast<HMODULE>(library), name));
}

void LoaderClose(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
