#!/usr/bin/python3
"""Sets a tty's RS-485 mode the way applications do, through libraries that
this project did not write, and prints what each call gave and what the
kernel then reports of the tty (TIOCGRS485).  Runs inside the booted root.

    uartmode-vm-client pyserial TTY     rs485_mode of pyserial's Serial
    uartmode-vm-client libmodbus TTY    modbus_rtu_set_serial_mode, RS-485
                                        then RS-232, through ctypes

Every line names the client; the flags are the serial_rs485 flags in hex.
"""

import array
import ctypes
import errno
import fcntl
import os
import sys

TIOCGRS485 = 0x542E
MODBUS_RTU_RS232 = 0
MODBUS_RTU_RS485 = 1


def flags_of(fd):
    """The tty's serial_rs485 flags as the kernel reports them."""
    conf = array.array("I", [0] * 8)
    try:
        fcntl.ioctl(fd, TIOCGRS485, conf)
    except OSError as error:
        return f"error {errno.errorcode.get(error.errno, error.errno)}"
    return f"0x{conf[0]:x}"


def pyserial(tty):
    import serial
    import serial.rs485

    port = serial.Serial(tty, 9600)
    print(f"pyserial: TIOCGRS485 before: {flags_of(port.fileno())}")
    try:
        port.rs485_mode = serial.rs485.RS485Settings()
        print("pyserial: rs485_mode set")
    except (ValueError, OSError) as error:
        print(f"pyserial: rs485_mode refused: {error}")
    print(f"pyserial: TIOCGRS485 after: {flags_of(port.fileno())}")
    port.close()
    return 0


def libmodbus(tty):
    lib = ctypes.CDLL("libmodbus.so.5", use_errno=True)
    lib.modbus_new_rtu.restype = ctypes.c_void_p
    lib.modbus_new_rtu.argtypes = [ctypes.c_char_p, ctypes.c_int,
                                   ctypes.c_char, ctypes.c_int, ctypes.c_int]
    for name in ("modbus_connect", "modbus_get_socket",
                 "modbus_rtu_get_serial_mode"):
        getattr(lib, name).argtypes = [ctypes.c_void_p]
    lib.modbus_rtu_set_serial_mode.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.modbus_close.argtypes = lib.modbus_free.argtypes = [ctypes.c_void_p]
    lib.modbus_strerror.restype = ctypes.c_char_p

    def said(result):
        if result == 0:
            return "0"
        code = ctypes.get_errno()
        return (f"{result} ({errno.errorcode.get(code, code)}: "
                f"{lib.modbus_strerror(code).decode()})")

    ctx = lib.modbus_new_rtu(tty.encode(), 9600, b"N", 8, 1)
    if not ctx:
        print(f"libmodbus: modbus_new_rtu failed: {said(-1)}")
        return 1
    if lib.modbus_connect(ctx) != 0:
        print(f"libmodbus: modbus_connect failed: {said(-1)}")
        lib.modbus_free(ctx)
        return 1
    fd = lib.modbus_get_socket(ctx)
    print(f"libmodbus: TIOCGRS485 before: {flags_of(fd)}")
    for mode, name in ((MODBUS_RTU_RS485, "RS485"), (MODBUS_RTU_RS232,
                                                      "RS232")):
        result = lib.modbus_rtu_set_serial_mode(ctx, mode)
        print(f"libmodbus: set_serial_mode({name}): {said(result)}; "
              f"get_serial_mode: {lib.modbus_rtu_get_serial_mode(ctx)}; "
              f"TIOCGRS485: {flags_of(fd)}")
    lib.modbus_close(ctx)
    lib.modbus_free(ctx)
    return 0


def main():
    clients = {"pyserial": pyserial, "libmodbus": libmodbus}
    if len(sys.argv) != 3 or sys.argv[1] not in clients:
        print(f"usage: {os.path.basename(sys.argv[0])} "
              f"{'|'.join(clients)} TTY", file=sys.stderr)
        return 2
    return clients[sys.argv[1]](sys.argv[2])


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    sys.exit(main())
