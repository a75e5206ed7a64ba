// What the tool needs of Windows: loading the port-I/O library with the
// search kept to the tool's own directory and the system directories, the
// reasons for a failure in words the console can show, and the lock on the
// register block, shared by every session of the machine.
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "portio/os.h"
#include "portio/portio.h"

static const char kLibraryName[] = "InpOut32.DLL";
static const wchar_t kLibraryNameW[] = L"InpOut32.DLL";

typedef BOOL(WINAPI* SetDefaultDllDirectoriesFn)(DWORD flags);
typedef BOOL(WINAPI* IsWow64ProcessFn)(HANDLE process, PBOOL wow64);

static LoaderProc Kernel32Proc(const char* name) {
  HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
  return kernel32 != nullptr
             ? reinterpret_cast<LoaderProc>(GetProcAddress(kernel32, name))
             : nullptr;
}

// The normal search order also looks in the current directory, where an
// InpOut32.DLL planted wherever the tool is started from would run with the
// user's rights.  Windows 8, and 7 with KB2533623, can restrict the search to
// the tool's directory and the system directories; older systems can at
// least drop the current directory.
static void RestrictLibrarySearch(void) {
  SetDefaultDllDirectoriesFn set_default_dll_directories =
      reinterpret_cast<SetDefaultDllDirectoriesFn>(
          Kernel32Proc("SetDefaultDllDirectories"));
  if (set_default_dll_directories != nullptr &&
      set_default_dll_directories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) {
    return;
  }
  SetDllDirectoryA("");
}

// Whether this 32-bit program runs on 64-bit Windows, where System32 is the
// 64-bit system directory and 32-bit programs see SysWOW64 in its place.
// IsWow64Process came with XP SP2, so it is looked up, not imported: the
// answer only words a hint, and an older system is a 32-bit one.
static bool OnWin64(void) {
  IsWow64ProcessFn is_wow64_process =
      reinterpret_cast<IsWow64ProcessFn>(Kernel32Proc("IsWow64Process"));
  BOOL wow64 = FALSE;
  return is_wow64_process != nullptr &&
         is_wow64_process(GetCurrentProcess(), &wow64) && wow64;
}

// The code page for text bound for standard error.  A console shows bytes in
// its output code page, the OEM one unless chcp changed it, which is not the
// ANSI code page of the system's A functions: FormatMessageA's umlauts would
// come out as other letters.  Redirected, the bytes go to a log file or
// another program, and nothing says what reads them; the ANSI code page is
// what Windows' own editors and the A functions take a byte file to be in,
// and what the tool wrote before it converted at all.
static UINT StderrCodePage(void) {
  HANDLE stderr_handle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (stderr_handle != nullptr && stderr_handle != INVALID_HANDLE_VALUE &&
      GetConsoleMode(stderr_handle, &mode)) {
    UINT console = GetConsoleOutputCP();
    if (console != 0) return console;
  }
  return CP_ACP;
}

// The system's text for an error code, on one line, then the code and a
// hint, into text.  Every insert that a message may hold (%1 to %99) reads
// the library's name: the loader's messages that have one, such as that of
// error 193, mean the library.  The text is made wide and converted, since
// only the wide text can be converted to the console's code page.  The
// number goes through msvcrt's own _snprintf: snprintf would bring MinGW's
// emulation of the printf family into an executable that otherwise uses
// msvcrt's alone.
static void DescribeError(char* text, size_t size, DWORD code,
                          const char* hint) {
  static DWORD_PTR inserts[100];
  for (size_t i = 0; i < sizeof inserts / sizeof inserts[0]; ++i) {
    inserts[i] = reinterpret_cast<DWORD_PTR>(kLibraryNameW);
  }
  wchar_t wide[256];
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                     nullptr, code, 0, wide, sizeof wide / sizeof wide[0],
                     reinterpret_cast<va_list*>(inserts));
  while (length > 0 && (wide[length - 1] == L' ' || wide[length - 1] == L'.' ||
                        wide[length - 1] < L' ')) {
    --length;
  }
  // A line break or tab inside the message becomes a space, as the reason
  // is one line: a replacement of control characters, not a bound.
  for (DWORD i = 0; i < length; ++i) {
    if (wide[i] < L' ') wide[i] = L' ';  // NOLINT(readability-use-std-min-max)
  }
  char system[768];
  int bytes = 0;
  if (length > 0) {
    bytes = WideCharToMultiByte(
        StderrCodePage(), 0, wide, static_cast<int>(length), system,
        static_cast<int>(sizeof system - 1), nullptr, nullptr);
  }
  system[bytes > 0 ? bytes : 0] = '\0';
  int n = bytes > 0 ? _snprintf(text, size, "%s (error %lu)%s", system,
                                static_cast<unsigned long>(code), hint)
                    : _snprintf(text, size, "error %lu%s",
                                static_cast<unsigned long>(code), hint);
  // _snprintf leaves the text unterminated when it does not fit.
  if (n < 0 || static_cast<size_t>(n) >= size) text[size - 1] = '\0';
}

static const char kWin64Hint[] =
    "; on 64-bit Windows a 32-bit DLL goes in SysWOW64, not System32";

static DWORD g_load_error;

const char* LoaderLibraryName(void) { return kLibraryName; }

void* LoaderOpen(void) {
  RestrictLibrarySearch();
  HMODULE library = LoadLibraryA(kLibraryName);
  if (library == nullptr) g_load_error = GetLastError();
  return library;
}

// The two common failures get a hint in the user's terms.  Error 126 is also
// what a missing DLL that InpOut32.DLL itself imports gives.  Error 193 comes
// of a file that is no 32-bit DLL, most often the 64-bit InpOut32.DLL,
// which a 32-bit program cannot load.
const char* LoaderError(void) {
  static char text[1024];
  char hint[192] = "";
  const char* const where = OnWin64() ? kWin64Hint : "";
  if (g_load_error == ERROR_MOD_NOT_FOUND) {
    _snprintf(hint, sizeof hint - 1, ": it or a DLL it needs is missing%s",
              where);
  } else if (g_load_error == ERROR_BAD_EXE_FORMAT) {
    _snprintf(hint, sizeof hint - 1,
              ": probably a 64-bit DLL, where uartmode.exe needs the 32-bit "
              "one%s",
              where);
  }
  DescribeError(text, sizeof text, g_load_error, hint);
  return text;
}

// The simulator's folder is named so that nobody takes it for the DLL's
// place, and it is never searched: only UARTMODE_SIM=1 loads from it.
static const char kSimulatorFolder[] = "simulator-not-for-hardware";
static const char kSimulatorName[] = "InpOut32.dll";

bool LoaderSimulatorPath(char* path, size_t size, const char** why) {
  DWORD length = GetModuleFileNameA(nullptr, path, static_cast<DWORD>(size));
  if (length == 0 || length >= size) {
    *why = "the exe's own path cannot be had";
    return false;
  }
  char* slash = strrchr(path, '\\');
  if (slash == nullptr) {
    *why = "the exe's own path has no folder";
    return false;
  }
  size_t folder = static_cast<size_t>(slash + 1 - path);
  int n = _snprintf(slash + 1, size - folder - 1, "%s\\%s", kSimulatorFolder,
                    kSimulatorName);
  if (n < 0 || static_cast<size_t>(n) >= size - folder - 1) {
    *why = "the simulator's path is too long";
    return false;
  }
  return true;
}

bool LoaderPathExists(const char* path) {
  if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) return true;
  DWORD error = GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

// A full path is loaded from there alone; the simulator imports only system
// DLLs.
void* LoaderOpenPath(const char* path) {
  RestrictLibrarySearch();
  HMODULE library = LoadLibraryA(path);
  if (library == nullptr) g_load_error = GetLastError();
  return library;
}

const char* LoaderPathOf(void* library) {
  static char path[MAX_PATH + 1];
  DWORD length =
      GetModuleFileNameA(static_cast<HMODULE>(library), path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return kLibraryName;
  path[length] = '\0';
  return path;
}

LoaderProc LoaderSymbol(void* library, const char* name) {
  return reinterpret_cast<LoaderProc>(
      GetProcAddress(static_cast<HMODULE>(library), name));
}

void LoaderClose(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

// InpOut32.DLL answers 0 and says nothing when it has no driver.  What
// usually lies behind it: the library installs its driver itself, which
// takes administrator rights once; and 64-bit Windows loads only a 64-bit
// driver, which a 32-bit InpOut32.DLL must bring along.  64-bit Windows 10
// and 11 may also refuse to load an older driver, installed or not, when
// Core isolation's memory integrity or Microsoft's vulnerable driver
// blocklist is on; then no run as administrator helps, and the library
// cannot tell that case from the others, so the reason names it as one
// possibility and says where Windows shows it.
void LoaderExplainClosedDriver(void) {
  fprintf(stderr,
          "%s: %s reported its driver closed, most often because the "
          "driver is not installed: the library installs it on a first run "
          "with administrator rights%s\n",
          g_program_name, kLibraryName,
          OnWin64() ? "; on 64-bit Windows that takes an InpOut32.DLL that "
                      "carries a 64-bit driver, and if such a run does not "
                      "help, Windows may be refusing the driver: memory "
                      "integrity and the vulnerable driver blocklist block "
                      "some older drivers (Windows Security, Device "
                      "security, Core isolation details)"
                    : "");
}

// The lock is a named mutex in the Global namespace.  Each session of a
// terminal server, and of XP's fast user switching, has its own namespace,
// where a bare or Local\ name would lock out only the runs of that session;
// the registers are one per machine, and a run at boot as a service and a
// run of a user logged on through Remote Desktop must exclude each other.
// Any user may create mutexes there: only file mappings and symbolic links
// in Global\ need a privilege.
static const char kLockName[] = "Global\\uartmode-registers";

// The mutex's DACL, built here since the security functions are in
// advapi32.dll, which the tool does not otherwise need: everyone may wait
// for the lock and release it, so that a run as a user without rights waits
// for a run as SYSTEM instead of being shut out by the default DACL.
// Nothing more: CreateMutexA asks for all access, so a later run gets
// ERROR_ACCESS_DENIED from it and opens the mutex with the two rights.
struct EveryoneSid {
  BYTE revision;
  BYTE sub_authority_count;
  BYTE authority[6];
  DWORD sub_authority;
};
struct LockAcl {
  ACL acl;
  ACE_HEADER header;
  ACCESS_MASK mask;
  EveryoneSid sid;
};
static_assert(sizeof(LockAcl) == 28, "the ACL is laid out without padding");
static LockAcl g_lock_acl = {
    {ACL_REVISION, 0, sizeof(LockAcl), 1, 0},
    {ACCESS_ALLOWED_ACE_TYPE, 0, sizeof(LockAcl) - sizeof(ACL)},
    SYNCHRONIZE | MUTEX_MODIFY_STATE,
    {SID_REVISION, 1, {0, 0, 0, 0, 0, 1}, SECURITY_WORLD_RID}};

static HANDLE g_lock;
static bool g_lock_held;

// The words are those of the Linux lock's messages.
static void GoOnWithout(DWORD code, const char* hint) {
  char reason[1024];
  DescribeError(reason, sizeof reason, code, hint);
  fprintf(stderr,
          "%s: %s: %s; going on without the lock that keeps "
          "concurrent runs apart\n",
          g_program_name, kLockName, reason);
}

// Anybody can create the name first: as a mutex that is never released
// (the wait ends at the bound), with a DACL that shuts this run out
// (ERROR_ACCESS_DENIED), or as an object of another type
// (ERROR_INVALID_HANDLE).  In each case the run goes on without the lock.
void OsLockRegisters(void) {
  SECURITY_DESCRIPTOR descriptor = {SECURITY_DESCRIPTOR_REVISION,
                                    0,
                                    SE_DACL_PRESENT,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    &g_lock_acl.acl};
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
  DWORD error = ERROR_SUCCESS;
  // Between a refused CreateMutexA and OpenMutexA, the last holder may have
  // closed the mutex, which is then gone: another round creates it anew.
  for (int round = 0; round < 3 && g_lock == nullptr; ++round) {
    g_lock = CreateMutexA(&attributes, FALSE, kLockName);
    if (g_lock != nullptr) break;
    error = GetLastError();
    if (error != ERROR_ACCESS_DENIED) break;
    g_lock = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kLockName);
    if (g_lock == nullptr) error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) break;
  }
  if (g_lock == nullptr) {
    GoOnWithout(error, error == ERROR_INVALID_HANDLE
                           ? ": the name is taken by an object that is no "
                             "mutex"
                           : "");
    return;
  }
  DWORD wait = WaitForSingleObject(g_lock, kLockWaitMilliseconds);
  // An abandoned mutex is held all the same.  Its last holder ended in the
  // middle of its run and may have left its UART half set; that run failed
  // for its own caller, and this one sets what it was asked to.
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
    g_lock_held = true;
    return;
  }
  if (wait == WAIT_TIMEOUT) {
    fprintf(stderr,
            "%s: %s is still held by another process after %u ms; "
            "going on without it\n",
            g_program_name, kLockName, kLockWaitMilliseconds);
  } else {
    GoOnWithout(GetLastError(), "");
  }
  CloseHandle(g_lock);
  g_lock = nullptr;
}

void OsUnlockRegisters(void) {
  if (g_lock_held) ReleaseMutex(g_lock);
  if (g_lock != nullptr) CloseHandle(g_lock);
  g_lock = nullptr;
  g_lock_held = false;
}
