// Binding to the port-I/O library and the port accesses made through it.
#ifndef UARTMODE_PORTIO_PORTIO_H_
#define UARTMODE_PORTIO_PORTIO_H_

#include <stdint.h>

// The entry points as every port-I/O library exports them.  INPOUT_CALL is
// set by the build: the standard calling convention of 32-bit Windows
// libraries there, the platform's default elsewhere.
typedef void(INPOUT_CALL* Out32Fn)(uint16_t port, uint16_t value);
typedef uint16_t(INPOUT_CALL* Inp32Fn)(uint16_t port);
typedef int(INPOUT_CALL* IsInpOutDriverOpenFn)(void);

// Loads the library and resolves Out32, Inp32 and IsInpOutDriverOpen, in
// that order.  Either all three are bound and true is returned, or nothing
// stays loaded and false is returned.
bool LoadPortIo(void);

// Releases the library bound by LoadPortIo.  Call it once per successful load.
void ReleasePortIo(void);

// Asks the library whether its driver is open: non-zero when it is.
int IsInpOutDriverOpen(void);

// Reads a port; all 16 bits of the result are significant.
uint16_t Inp32(uint16_t port);

// Writes a 16-bit value to a port.
void Out32(uint16_t port, uint16_t value);

#endif  // UARTMODE_PORTIO_PORTIO_H_
