// uartmode's run: the library binding around it, the command words "debug"
// and "write", and the option pass.
#ifndef UARTMODE_CLI_UARTMODE_H_
#define UARTMODE_CLI_UARTMODE_H_

// Carries out one run of the tool over its argument vector and returns the
// exit status: -2 for an empty command line, -1 when the port-I/O library
// cannot be loaded or its driver is not open, 1 when UARTMODE_STRICT=1 is
// set and part of the command line was refused, and 0 otherwise.  The
// library has been released by the time it returns.
int UartmodeMain(int argc, const char* const* argv);

#endif  // UARTMODE_CLI_UARTMODE_H_
