// The frame that uartmode and uartmode-status share around their accesses:
// the library loaded and its driver checked, with the tool's messages and
// statuses when either fails, and after the accesses the note on a 0x1E9
// that reads as a bus without a device, then the release.
#ifndef UARTMODE_CLI_PORTS_H_
#define UARTMODE_CLI_PORTS_H_

// Where both streams go to one place, as into the journal, a reason must
// come after the messages it explains, not before the buffered ones.
void ReasonFollows(void);

// Loads the port-I/O library and checks its driver.  Returns true when the
// ports can be reached; otherwise the message is on standard output, the
// reason on standard error, nothing stays loaded, and the run ends with -1.
bool OpenPorts(void);

// Says on standard error when 0x1E9 read 0xFF during the run, then releases
// the library.  Call it once after a successful OpenPorts.
void ClosePorts(void);

#endif  // UARTMODE_CLI_PORTS_H_
