// What the binding needs of the OS, with one implementation per OS
// (os-posix.cc and os-win32.cc): opening the port-I/O library and finding
// its entry points, and the lock that keeps concurrent runs apart.
//
// The build keeps these in their own object library (portio_os), apart from
// the binding, so that a test can link the binding against a stand-in for
// the OS and the library (tests/fake_portio.cc) instead.
#ifndef UARTMODE_PORTIO_OS_H_
#define UARTMODE_PORTIO_OS_H_

// A generic function pointer: every entry point travels as one of these until
// the binding gives it its real type.
typedef void (*LoaderProc)(void);

// The name under which the library is looked up, for messages.
const char* LoaderLibraryName(void);

#include <stddef.h>

// Opens the port-I/O library by its plain name through the system's library
// search.  Returns null when the library cannot be loaded.
void* LoaderOpen(void);

// Fills path with the full name of the simulator where this tool's install
// puts it: on Linux the directory sim beside the tool's library directory,
// the first one of its RUNPATH ($ORIGIN/../lib/<triplet>/uartmode in the
// package, $ORIGIN in the build tree), on Windows the folder
// simulator-not-for-hardware beside the exe.  Returns false, with the
// reason in why, when it cannot be told.
bool LoaderSimulatorPath(char* path, size_t size, const char** why);

// False when nothing is at path, true when something is, whether or not it
// can be loaded.
bool LoaderPathExists(const char* path);

// Opens the library at that full path, without any search.  Returns null,
// with the reason for LoaderError, when it cannot be loaded.
void* LoaderOpenPath(const char* path);

// The file that a loaded library came from, for messages.
const char* LoaderPathOf(void* library);

// Says in the system's own words why the last LoaderOpen returned null, on
// one line, with a hint where the cause is a common one.
const char* LoaderError(void);

// Returns the named export of the library, or null when it has none.
LoaderProc LoaderSymbol(void* library, const char* name);

// Releases the library.  The result of the release is of no use to the tool.
void LoaderClose(void* library);

// Says on standard error, on one line, why a library that loaded may have
// reported its driver closed, where the library itself does not say.
void LoaderExplainClosedDriver(void);

// 0x1E9 selects the UART whose 0x1EA the next access reaches, so two runs
// whose accesses interleave can configure the wrong UART.  OsLockRegisters
// makes this run the only one on the machine that accesses the register
// block until OsUnlockRegisters, whatever library each run has loaded.  It
// waits for another run at most kLockWaitMilliseconds: a lock that anybody
// can hold, even a user without rights, must not stop a boot.  Past that,
// or when the lock cannot be had at all, the run goes on without it and a
// line on standard error says so.
constexpr unsigned kLockWaitMilliseconds = 2000;
void OsLockRegisters(void);
void OsUnlockRegisters(void);

#endif  // UARTMODE_PORTIO_OS_H_
