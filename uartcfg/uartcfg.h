// The UARTs' configuration register block and the operations that change it.
#ifndef UARTMODE_UARTCFG_UARTCFG_H_
#define UARTMODE_UARTCFG_UARTCFG_H_

#include <stdint.h>

// Device/function register: device number in bits 7-4, function in bits 3-0.
constexpr uint16_t kDeviceFunctionPort = 0x1E9;
// Address/mode/flow register: mode in bits 1-0, flow control in bit 2.
constexpr uint16_t kAddressModeFlowPort = 0x1EA;
// Address-continuation register: only ever read, by the register dump.
constexpr uint16_t kAddressContPort = 0x1EB;

// Puts the device number (1 or 2) into the device/function register.
void SelectDevice(int8_t device);

// Sets the mode (0 loopback, 1 RS232, 2 RS485, 3 RS422) of the device that
// the device/function register names.  Returns 1 when done, 0 when no device
// is selected; a refusal has printed its reason.
int SetMode(int8_t mode);

// Sets the flow control (0 automatic, 1 driven by RTS) of the device that the
// device/function register names.  Returns 1 when done, 0 when no device is
// selected; a refusal has printed its reason.
int SetFlow(int8_t flow);

#endif  // UARTMODE_UARTCFG_UARTCFG_H_
