/*
 * The interface of a port-I/O library that uartmode can load: three entry
 * points, exported under these plain names, which carry out x86 I/O port
 * accesses for the calling program.
 *
 * Every library that uartmode can load (the /dev/port library, the
 * simulator, the test libraries) includes this header and defines the entry
 * points with extern "C", so that a definition whose types differ from the
 * declarations below is a conflicting declaration of a C function, not a
 * new overload.  The tool includes it for the function types through which
 * it calls the entry points it looked up.
 *
 * Port addresses and values are 16-bit.  On 32-bit Windows the entry points
 * use the callee-cleans convention of that platform's system libraries.
 */
#ifndef UARTMODE_INPOUT_INPOUT32_H_
#define UARTMODE_INPOUT_INPOUT32_H_

#include <stdint.h>

#if defined(_WIN32)
#define INPOUT_CALL __stdcall
#else
#define INPOUT_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Writes value to the I/O port at port. */
typedef void(INPOUT_CALL* Out32Fn)(uint16_t port, uint16_t value);
/* Reads the I/O port at port. */
typedef uint16_t(INPOUT_CALL* Inp32Fn)(uint16_t port);
/* Returns non-zero when the library can reach the ports, 0 when it cannot. */
typedef int(INPOUT_CALL* IsInpOutDriverOpenFn)(void);

void INPOUT_CALL Out32(uint16_t port, uint16_t value);
uint16_t INPOUT_CALL Inp32(uint16_t port);
int INPOUT_CALL IsInpOutDriverOpen(void);

/* The simulator's marker, which it alone exports and which returns 1: the
 * tool loads a library that carries it only when UARTMODE_SIM=1 asks for
 * the simulator, and with that switch only a library that carries it, so
 * that neither can stand in for the other. */
#define INPOUT_SIMULATOR_MARKER "UartmodeSimulator"
typedef int(INPOUT_CALL* UartmodeSimulatorFn)(void);
int INPOUT_CALL UartmodeSimulator(void);

#ifdef __cplusplus
}
#endif

#endif /* UARTMODE_INPOUT_INPOUT32_H_ */
