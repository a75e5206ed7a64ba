// The tool's binding to the port-I/O library: loading it, resolving its
// entry points, and the port accesses made through them.
#ifndef UARTMODE_PORTIO_PORTIO_H_
#define UARTMODE_PORTIO_PORTIO_H_

#include <stdint.h>

// Loads the library and resolves Out32, Inp32 and IsInpOutDriverOpen, in
// that order.  Either all three are bound and true is returned, or nothing
// stays loaded, the reason has gone to standard error, and false is returned.
bool LoadPortIo(void);

// Releases the library bound by LoadPortIo.  Call it once per successful load.
void ReleasePortIo(void);

// Asks the library whether its driver is open: non-zero when it is.
int PortDriverOpen(void);

// Reads a port; all 16 bits of the result are significant.
uint16_t PortRead(uint16_t port);

// Writes a 16-bit value to a port.
void PortWrite(uint16_t port, uint16_t value);

#endif  // UARTMODE_PORTIO_PORTIO_H_
