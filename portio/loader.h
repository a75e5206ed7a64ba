// Opening the port-I/O library and finding its entry points; one file per OS.
#ifndef UARTMODE_PORTIO_LOADER_H_
#define UARTMODE_PORTIO_LOADER_H_

// A generic function pointer: every entry point travels as one of these until
// the binding gives it its real type.
typedef void (*LoaderProc)(void);

// Opens the port-I/O library by its plain name through the system's library
// search.  Returns null when the library cannot be loaded.
void* LoaderOpen(void);

// Returns the named export of the library, or null when it has none.
LoaderProc LoaderSymbol(void* library, const char* name);

// Releases the library.  The result of the release is of no use to the tool.
void LoaderClose(void* library);

#endif  // UARTMODE_PORTIO_LOADER_H_
