// The UARTs' configuration register block: the operations that change it.
#include "uartcfg/uartcfg.h"

#include "portio/portio.h"

static bool g_seen_floating;

uint16_t ReadDeviceFunction(void) {
  uint16_t value = PortRead(kDeviceFunctionPort);
  // A library may widen the floating byte to all 16 bits.
  if (value == kFloatingBus || value == 0xFFFF) g_seen_floating = true;
  return value;
}

bool DeviceFunctionSeenFloating(void) { return g_seen_floating; }

void ForgetFloatingReads(void) { g_seen_floating = false; }

// Returns the device that the device/function register names, 1 or 2, or 0
// when it names none.  The whole 16-bit value counts: a register whose upper
// byte is set names no device, whatever the device field holds.
static uint16_t SelectedDevice(void) {
  uint16_t device = static_cast<uint16_t>(ReadDeviceFunction() >> kDeviceShift);
  return device == 1 || device == 2 ? device : 0;
}

// The mode and flow fields belong to the device and function named in the
// device/function register, so before 0x1EA is touched that register is
// rewritten with the device found there and function 0, whatever function
// it named.
static void AddressDeviceFunctionZero(uint16_t device) {
  uint16_t value =
      static_cast<uint16_t>((device << kDeviceShift) & kDeviceMask);
  PortWrite(kDeviceFunctionPort, static_cast<uint16_t>(value & ~kFunctionMask));
}

void SelectDevice(int8_t device) {
  uint16_t value = ReadDeviceFunction();
  uint16_t field =
      static_cast<uint16_t>((device << kDeviceShift) & kDeviceMask);
  value = static_cast<uint16_t>((value & ~kDeviceMask) | field);
  PortWrite(kDeviceFunctionPort, value);
}

int SetMode(int8_t mode) {
  uint16_t device = SelectedDevice();
  if (device == 0) return 0;
  AddressDeviceFunctionZero(device);
  uint16_t value = PortRead(kAddressModeFlowPort);
  value = static_cast<uint16_t>((value & ~kModeMask) | (mode & kModeMask));
  PortWrite(kAddressModeFlowPort, value);
  return 1;
}

int SetFlow(int8_t flow) {
  uint16_t device = SelectedDevice();
  if (device == 0) return 0;
  AddressDeviceFunctionZero(device);
  uint16_t value = PortRead(kAddressModeFlowPort);
  if ((flow & 1) == kFlowRts) {
    value = static_cast<uint16_t>(value | kFlowMask);
  } else {
    value = static_cast<uint16_t>(value & ~kFlowMask);
  }
  // The register is written even when the bit already had the wanted value.
  PortWrite(kAddressModeFlowPort, value);
  return 1;
}
