// Opening the port-I/O library and finding its entry points, with one
// implementation per OS: loader-posix.cc and loader-win32.cc.
#ifndef UARTMODE_PORTIO_LOADER_H_
#define UARTMODE_PORTIO_LOADER_H_

// A generic function pointer: every entry point travels as one of these until
// the binding gives it its real type.
typedef void (*LoaderProc)(void);

// The name under which the library is looked up, for messages.
const char* LoaderLibraryName(void);

// Opens the port-I/O library by its plain name through the system's library
// search.  Returns null when the library cannot be loaded.
void* LoaderOpen(void);

// Says in the system's own words why the last LoaderOpen returned null.
const char* LoaderError(void);

// Returns the named export of the library, or null when it has none.
LoaderProc LoaderSymbol(void* library, const char* name);

// Releases the library.  The result of the release is of no use to the tool.
void LoaderClose(void* library);

#endif  // UARTMODE_PORTIO_LOADER_H_
