// uartmode-status: the mode and flow control of both UARTs by name, read
// without changing the board.
#ifndef UARTMODE_CLI_STATUS_H_
#define UARTMODE_CLI_STATUS_H_

// The whole run; returns the exit status.
int StatusMain(int argc, const char* const* argv);

#endif  // UARTMODE_CLI_STATUS_H_
