/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * uartmode: the register block at I/O ports 0x1E9-0x1EB, below both the
 * device (window.c) and the RS-485 binding (rs485.c): the one lock, the
 * selection in force, each file's own selection and who may write what,
 * and the UARTs' modes as last seen, with TIOCSRS485 requests that wait
 * for the device's last close.  It calls neither of them.  uartmode(4)
 * tells the whole story.
 */
#ifndef UARTMODE_REGS_H
#define UARTMODE_REGS_H

#include <linux/types.h>

/* Device/function register: bits 7-4 the device, bits 3-0 its function. */
#define UARTMODE_SELECT 0x1e9
#define UARTMODE_SELECT_SHIFT 4
#define UARTMODE_FUNCTION_MASK 0x0f
/* At function 0 of a UART: address bits 7-3, flow bit 2, mode bits 1-0. */
#define UARTMODE_MODE 0x1ea
#define UARTMODE_MODE_MASK 0x03
#define UARTMODE_FLOW_RTS 0x04
/* The rest of the address. */
#define UARTMODE_ADDRESS 0x1eb

#define UARTMODE_FIRST_PORT UARTMODE_SELECT
#define UARTMODE_PORTS 3

#define UARTMODE_UARTS 2

enum uartmode_line { LINE_LOOPBACK, LINE_RS232, LINE_RS485, LINE_RS422 };

/**
 * uartmode_regs_init() - start following suspends, after which 0x1E9 is
 * unknown (the firmware may have set it)
 *
 * Return: 0 or a negative errno.
 */
int uartmode_regs_init(void);

/** uartmode_regs_exit() - stop following suspends */
void uartmode_regs_exit(void);

/* The device's side.  None of these may be called under a port's lock. */

/** uartmode_regs_open() - count an open file of /dev/uartmode */
void uartmode_regs_open(void);

/**
 * uartmode_regs_close() - count a file closed; the last close sets the
 * modes that TIOCSRS485 asked for meanwhile
 *
 * Return: a bit for each UART whose mode the serial core must be told.
 */
unsigned int uartmode_regs_close(void);

/**
 * uartmode_regs_access() - one access of an open file to a port
 * @selection: the file's own selection, its last 0x1E9 written, -1 none
 * @port: 0x1E9, 0x1EA or 0x1EB
 * @value: the byte to write, or where the byte read goes
 * @out: whether to write
 * @root: whether the file has root's rights to write any bit
 *
 * An access to 0x1EA or 0x1EB lands under the file's selection, or for a
 * file without one under the selection in force.  While a UART is mapped,
 * an access to 0x1EA reads 0x1E9 first (unless it writes the file's
 * selection there anyway), so that it lands where the file's selection
 * says even after 0x1E9 changed behind the module, and what the serial
 * core is told is about the UART that it landed at.
 *
 * Return: a bit for each UART whose mode the serial core must be told, 0,
 * or -EPERM for a write that the file may not make (no register changed).
 */
int uartmode_regs_access(int *selection, unsigned int port, u8 *value, bool out,
			 bool root);

/*
 * The binding's side.  These take the register lock inside whatever the
 * caller holds, a port's lock included, and never sleep.
 */

/**
 * uartmode_regs_map() - start following a UART's mode for the serial core
 * @uart: 0 for UART 1, 1 for UART 2
 *
 * Return: the UART's mode, read from the board.
 */
int uartmode_regs_map(unsigned int uart);

/**
 * uartmode_regs_unmap() - stop following a UART's mode
 * @uart: 0 for UART 1, 1 for UART 2
 *
 * Return: its mode as last seen.
 */
int uartmode_regs_unmap(unsigned int uart);

/**
 * uartmode_regs_request() - set a mapped UART's mode for TIOCSRS485
 * @uart: 0 for UART 1, 1 for UART 2
 * @mask: the bits of 0x1EA to set
 * @bits: their new values
 *
 * Sets them at once, in one sequence that puts 0x1E9 back as found, or,
 * while a file of /dev/uartmode is open, at its last close.
 *
 * Return: 0, or -ENODEV for a UART that is not mapped.
 */
int uartmode_regs_request(unsigned int uart, u8 mask, u8 bits);

/**
 * uartmode_regs_report() - the mode that the serial core should report
 * @uart: 0 for UART 1, 1 for UART 2
 *
 * Return: the UART's mode as last seen, or -1 when it is not mapped or a
 * request is waiting (the core reports the request meanwhile).
 */
int uartmode_regs_report(unsigned int uart);

#endif /* UARTMODE_REGS_H */
