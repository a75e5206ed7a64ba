// The UARTs' configuration register block: its ports, its fields, and the
// operations that change them.
#include "uartcfg/uartcfg.h"

#include "portio/portio.h"

// Returns the device that the device/function register names, 1 or 2, or 0
// when it names none.  The whole 16-bit value counts: a register whose upper
// byte is set names no device, whatever the device field holds.
static uint16_t SelectedDevice(void) {
  uint16_t device =
      static_cast<uint16_t>(PortRead(kDeviceFunctionPort) >> kDeviceShift);
  return device == 1 || device == 2 ? device : 0;
}

// The mode and flow fields belong to the device named in the device/function
// register, so that register is rewritten with the device found there and a
// function number of 0 before the address/mode/flow register is touched.
static void AddressDevice(uint16_t device) {
  PortWrite(kDeviceFunctionPort, static_cast<uint16_t>(device << kDeviceShift));
}

void SelectDevice(int8_t device) {
  uint16_t value = PortRead(kDeviceFunctionPort);
  uint16_t field =
      static_cast<uint16_t>((device << kDeviceShift) & kDeviceMask);
  value = static_cast<uint16_t>((value & ~kDeviceMask) | field);
  PortWrite(kDeviceFunctionPort, value);
}

int SetMode(int8_t mode) {
  uint16_t device = SelectedDevice();
  if (device == 0) return 0;
  AddressDevice(device);
  uint16_t value = PortRead(kAddressModeFlowPort);
  // The code is kept to its field, so that no code can reach the other bits.
  value = static_cast<uint16_t>((value & ~kModeMask) | (mode & kModeMask));
  PortWrite(kAddressModeFlowPort, value);
  return 1;
}

int SetFlow(int8_t flow) {
  uint16_t device = SelectedDevice();
  if (device == 0) return 0;
  AddressDevice(device);
  uint16_t value = PortRead(kAddressModeFlowPort);
  if (flow == kFlowAuto) value = static_cast<uint16_t>(value & ~kFlowRts);
  if (flow == kFlowRtsCode) value = static_cast<uint16_t>(value | kFlowRts);
  // The register is written even when the bit already had the wanted value.
  PortWrite(kAddressModeFlowPort, value);
  return 1;
}
