// The UARTs' configuration register block: its ports, its fields, and the
// operations that change them.  The operations only access registers; what
// is said about them to the user is the caller's business.
#ifndef UARTMODE_UARTCFG_UARTCFG_H_
#define UARTMODE_UARTCFG_UARTCFG_H_

#include <stdint.h>

// Device/function register.
constexpr uint16_t kDeviceFunctionPort = 0x1E9;
constexpr uint16_t kDeviceMask = 0x00F0;  // UART device, 1 or 2
constexpr unsigned kDeviceShift = 4;
constexpr uint16_t kFunctionMask = 0x000F;  // function number

// Address/mode/flow register.  Bits 7-3 are kept as read.
constexpr uint16_t kAddressModeFlowPort = 0x1EA;
constexpr uint16_t kModeMask = 0x0003;  // line mode, one of the codes below
constexpr uint16_t kFlowRts = 0x0004;   // set: flow driven by RTS; clear: auto

// Address-continuation register: only ever read, by the register dump.
constexpr uint16_t kAddressContPort = 0x1EB;

// Line modes in kModeMask.
constexpr int8_t kModeLoopback = 0;
constexpr int8_t kModeRs232 = 1;
constexpr int8_t kModeRs485 = 2;
constexpr int8_t kModeRs422 = 3;

// Flow codes.
constexpr int8_t kFlowAuto = 0;
constexpr int8_t kFlowRtsCode = 1;

// Puts the device number (1 or 2) into the device field, keeping every other
// bit of the device/function register.
void SelectDevice(int8_t device);

// Sets the mode field of the device that the device/function register names.
// Returns 1 when done, 0 when that register names no device; a refusal
// writes nothing.
int SetMode(int8_t mode);

// Sets the flow field (kFlowAuto or kFlowRtsCode) of the device that the
// device/function register names.  Returns 1 when done, 0 when that register
// names no device; a refusal writes nothing.
int SetFlow(int8_t flow);

#endif  // UARTMODE_UARTCFG_UARTCFG_H_
