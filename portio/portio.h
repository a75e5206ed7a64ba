// The tool's binding to the port-I/O library: loading it, resolving its
// entry points, and the port accesses made through them.
#ifndef UARTMODE_PORTIO_PORTIO_H_
#define UARTMODE_PORTIO_PORTIO_H_

#include <stdint.h>

// The name that begins each reason on standard error: "uartmode" unless the
// program that links this sets its own before the run.
extern const char* g_program_name;

// Loads the library and resolves Out32, Inp32 and IsInpOutDriverOpen, in
// that order.  Either all three are bound and true is returned, or nothing
// stays loaded, the reason has gone to standard error, and false is returned.
//
// UARTMODE_SIM chooses the library: unset, empty or 0, the port-I/O
// library by its plain name through the system's search; 1, the simulator
// by the full path where the tool's install puts it (LoaderSimulatorPath).
// A library is taken only when it is what was asked for, told by the
// simulator's marker; any other value of UARTMODE_SIM loads nothing.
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
