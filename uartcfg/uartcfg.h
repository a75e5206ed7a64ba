// The UARTs' configuration register block: its ports, its fields and codes,
// and the operations that change them.  This header is the one place where
// the block is described; the operations only access registers, and what is
// said about them to the user is the caller's business.
#ifndef UARTMODE_UARTCFG_UARTCFG_H_
#define UARTMODE_UARTCFG_UARTCFG_H_

#include <stdint.h>

// Device/function register: which UART, and which of its functions, 0x1EA
// and 0x1EB reach.
constexpr uint16_t kDeviceFunctionPort = 0x1E9;
constexpr uint16_t kDeviceMask = 0x00F0;  // UART device, 1 or 2
constexpr unsigned kDeviceShift = 4;
constexpr uint16_t kFunctionMask = 0x000F;  // function number
// What a read returns where no device answers on the bus.
constexpr uint16_t kFloatingBus = 0x00FF;

// Address/mode/flow register of the addressed UART.  Bits 7-3 are no field
// of ours and are written back as read.
constexpr uint16_t kAddressModeFlowPort = 0x1EA;
constexpr uint16_t kModeMask = 0x0003;  // line mode: a mode code
constexpr uint16_t kFlowMask = 0x0004;  // flow control: a flow code

// Address-continuation register: no field of ours.  The dump reads it, and
// only a raw write changes it.
constexpr uint16_t kAddressContPort = 0x1EB;

// Mode codes, the values of the mode field.
constexpr int8_t kModeLoopback = 0;
constexpr int8_t kModeRs232 = 1;
constexpr int8_t kModeRs485 = 2;
constexpr int8_t kModeRs422 = 3;
constexpr int8_t kModeCount = 4;

// The name of each mode, indexed by mode code, as the tool reports a
// selection.  Mode 0 is in lower case, unlike in the help text, and scripts
// match on it.
constexpr const char* kModeNames[kModeCount] = {"loopback", "RS232", "RS485",
                                                "RS422"};

// Flow codes, the values of the flow field: 1 sets it.
constexpr int8_t kFlowAuto = 0;
constexpr int8_t kFlowRts = 1;

// Puts the device number (1 or 2) into the device field, keeping every other
// bit of the device/function register.
void SelectDevice(int8_t device);

// Sets the mode field of the device that the device/function register names
// to a mode code; only the bits that fit the field are used.  Returns 1 when
// done, 0 when that register names no device; a refusal writes nothing.
int SetMode(int8_t mode);

// Sets the flow field of the device that the device/function register names
// to a flow code, kFlowAuto or kFlowRts; only the bit that fits the field is
// used.  Returns 1 when done, 0 when that register names no device; a
// refusal writes nothing.
int SetFlow(int8_t flow);

// Reads the device/function register, as every operation here does.
uint16_t ReadDeviceFunction(void);

// True when a read of the device/function register since the last
// ForgetFloatingReads has returned what a bus without a device gives, a
// sign that this machine has no such register block.
bool DeviceFunctionSeenFloating(void);
void ForgetFloatingReads(void);

#endif  // UARTMODE_UARTCFG_UARTCFG_H_
