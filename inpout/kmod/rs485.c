// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * uartmode: the kernel's RS-485 interface (TIOCSRS485, TIOCGRS485) on the
 * ttys of the board's UARTs, which are plain 8250 ports: TIOCSRS485 sets
 * the UART's line mode in 0x1EA, and what the serial core reports follows
 * the board.  uartmode(4) tells how and why.
 */

#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/ctype.h>
#include <linux/delay.h>
#include <linux/err.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/namei.h>
#include <linux/serial_8250.h>
#include <linux/serial_core.h>
#include <linux/tty.h>
#include <linux/tty_driver.h>

#include "regs.h"
#include "uartmode.h"

/*
 * Kernels that define the RS-422 bit drop the RTS flags from RS-422
 * settings; 6.1 does not define it, accepts it when supported, and adds an
 * RTS flag as to RS-485.
 */
#ifdef SER_RS485_MODE_RS422
#define UARTMODE_RS422_FLAGS (SER_RS485_ENABLED | SER_RS485_MODE_RS422)
#else
#define SER_RS485_MODE_RS422 BIT(9)
#define UARTMODE_RS422_FLAGS                                                   \
	(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_MODE_RS422)
#endif

/* What the board honours: its direction control drives RTS itself. */
#define UARTMODE_SUPPORTED                                                     \
	(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND |                           \
	 SER_RS485_RTS_AFTER_SEND | SER_RS485_MODE_RS422)

/* The ttys of the 8250 driver: major 4, minors from 64 (devices.txt). */
#define UARTMODE_TTYS_MINOR 64
#define UARTMODE_TTYS 192

/* How long an unload waits for a port that is being registered again. */
#define UARTMODE_DETACHED_S 5
#define UARTMODE_DETACHED_MS 20
#define UARTMODE_DETACHED_TRIES                                                \
	(UARTMODE_DETACHED_S * 1000 / UARTMODE_DETACHED_MS)

static char uart1[32];
static char uart2[32];
module_param_string(uart1, uart1, sizeof(uart1), 0444);
MODULE_PARM_DESC(uart1,
		 "tty of UART 1 whose RS-485 ioctls set its mode, e.g. ttyS0");
module_param_string(uart2, uart2, sizeof(uart2), 0444);
MODULE_PARM_DESC(uart2,
		 "tty of UART 2 whose RS-485 ioctls set its mode, e.g. ttyS1");

struct uartmode_hook {
	const char *param;
	const char *tty;
	/*
	 * Set at load; the serial driver's module, held, keeps them.  The
	 * other hook's port callbacks look for their hook by uport while
	 * this one is set, hence READ_ONCE and WRITE_ONCE.
	 */
	struct uart_state *state;
	struct uart_port *uport;
	struct module *owner;
	int (*saved_config)(struct uart_port *port, struct ktermios *termios,
			    struct serial_rs485 *rs485);
	struct serial_rs485 saved_supported;
	int (*saved_startup)(struct uart_port *port);
	void (*saved_shutdown)(struct uart_port *port);
	/* Under the tty port's mutex: the port was found probed again. */
	bool dropped;
};

static struct uartmode_hook uartmode_hooks[UARTMODE_UARTS] = {
	{.param = "uart1", .tty = uart1},
	{.param = "uart2", .tty = uart2},
};

static const char *const uartmode_line_names[] = {
	[LINE_LOOPBACK] = "loopback",
	[LINE_RS232] = "RS-232",
	[LINE_RS485] = "RS-485",
	[LINE_RS422] = "RS-422",
};

static u32 uartmode_flags_of(int line)
{
	if (line == LINE_RS485)
		return SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
	if (line == LINE_RS422)
		return UARTMODE_RS422_FLAGS;
	return 0;
}

static int uartmode_line_of(u32 flags)
{
	if (!(flags & SER_RS485_ENABLED))
		return LINE_RS232;
	return flags & SER_RS485_MODE_RS422 ? LINE_RS422 : LINE_RS485;
}

/*
 * Makes what the serial core reports agree with the board's mode, when the
 * two name different lines (loopback and RS-232 are both "RS-485 off").
 * Returns true when that turned RS-485 off.  Under the port's lock.
 */
static bool uartmode_report(struct uartmode_hook *hook)
{
	struct serial_rs485 *rs485 = &hook->uport->rs485;
	int line = uartmode_regs_report(hook - uartmode_hooks);
	bool was_on = rs485->flags & SER_RS485_ENABLED;

	if (line == LINE_LOOPBACK)
		line = LINE_RS232;
	if (line < 0 || uartmode_line_of(rs485->flags) == line)
		return false;
	memset(rs485, 0, sizeof(*rs485));
	rs485->flags = uartmode_flags_of(line);
	return was_on && line == LINE_RS232;
}

/*
 * After RS-485 goes off, the 8250 honours RTS again, which it kept as it
 * was meanwhile: set the lines as the core does after TIOCSRS485, on a
 * port that is up.  Under the tty port's mutex and the port's lock.
 */
static void uartmode_restore_mctrl(struct uartmode_hook *hook)
{
	struct uart_port *uport = hook->uport;

	if (tty_port_initialized(&hook->state->port) &&
	    uport->type != PORT_UNKNOWN)
		uport->ops->set_mctrl(uport, uport->mctrl);
}

static struct uartmode_hook *uartmode_hook_of(struct uart_port *port)
{
	unsigned int i;

	for (i = 0; i < UARTMODE_UARTS; i++)
		if (READ_ONCE(uartmode_hooks[i].uport) == port)
			return &uartmode_hooks[i];
	return NULL;
}

/*
 * While RS-485 is on, the serial core and the 8250 leave the modem control
 * lines to the driver, so a port that starts up in RS-485 would keep OUT2,
 * which gates a PC UART's interrupt, as it was: usually low.  After the
 * port's own startup and shutdown, set the lines as the port keeps them
 * now, as they would be with RS-485 off.  The board's direction control
 * drives the line, so RTS matters to it only with flow driven by RTS,
 * which TIOCSRS485 never sets.  Under the tty port's mutex, where the core
 * calls startup and shutdown.
 */
static void uartmode_set_lines(struct uart_port *port)
{
	unsigned long flags;
	u32 on;

	uart_port_lock_irqsave(port, &flags);
	on = port->rs485.flags;
	if (on & SER_RS485_ENABLED) {
		port->rs485.flags = on & ~SER_RS485_ENABLED;
		port->ops->set_mctrl(port, port->mctrl);
		port->rs485.flags = on;
	}
	uart_port_unlock_irqrestore(port, flags);
}

/* The 8250's own startup and shutdown, or those of the port's glue. */
static int uartmode_startup(struct uart_port *port)
{
	struct uartmode_hook *hook = uartmode_hook_of(port);
	int err = hook->saved_startup ? hook->saved_startup(port)
				      : serial8250_do_startup(port);

	if (!err)
		uartmode_set_lines(port);
	return err;
}

static void uartmode_shutdown(struct uart_port *port)
{
	struct uartmode_hook *hook = uartmode_hook_of(port);

	if (hook->saved_shutdown)
		hook->saved_shutdown(port);
	else
		serial8250_do_shutdown(port);
	uartmode_set_lines(port);
}

static int uartmode_rs485_config(struct uart_port *port,
				 struct ktermios *termios,
				 struct serial_rs485 *rs485)
{
	int line = uartmode_line_of(rs485->flags);
	struct uartmode_hook *hook = NULL;
	unsigned int i;
	u8 mask, bits;

	/* RTS is the board's to drive in RS-485 and RS-422. */
	switch (line) {
	case LINE_RS485:
		mask = UARTMODE_MODE_MASK | UARTMODE_FLOW_RTS;
		bits = LINE_RS485;
		break;
	case LINE_RS422:
		mask = UARTMODE_MODE_MASK | UARTMODE_FLOW_RTS;
		bits = LINE_RS422;
		break;
	default:
		mask = UARTMODE_MODE_MASK;
		bits = LINE_RS232;
		break;
	}

	for (i = 0; i < UARTMODE_UARTS; i++)
		if (READ_ONCE(uartmode_hooks[i].uport) == port)
			hook = &uartmode_hooks[i];
	if (!hook || uartmode_regs_request(hook - uartmode_hooks, mask, bits))
		return -ENODEV;
	/*
	 * What the board is now, as a tool run's mode reports it: neither
	 * delays nor termination, which the board has none of, nor RTS flags
	 * that it does not tell apart.
	 */
	memset(rs485, 0, sizeof(*rs485));
	rs485->flags = uartmode_flags_of(line);
	return 0;
}

/*
 * Whether the core still has the port that was hooked: an unbind takes it
 * away and sets it up anew (its lock included) before adding it again, a
 * re-probe also drops the hook.  Under the tty port's mutex, which the
 * core holds where it changes state->uart_port.
 */
static bool uartmode_attached(struct uartmode_hook *hook)
{
	lockdep_assert_held(&hook->state->port.mutex);
	return hook->state->uart_port == hook->uport &&
	       hook->uport->state == hook->state &&
	       hook->uport->rs485_config == uartmode_rs485_config;
}

/*
 * Says once, when it is first noticed, that the port lost its hook.  Under
 * the tty port's mutex.
 */
static void uartmode_dropped(struct uartmode_hook *hook)
{
	lockdep_assert_held(&hook->state->port.mutex);
	if (!hook->dropped)
		pr_warn("%s=%s: the serial driver set the port up again, which dropped the RS-485 hook; TIOCSRS485 is answered again once the module is loaded again\n",
			hook->param, hook->tty);
	hook->dropped = true;
}

/*
 * The core's resume path changes port->rs485 under the tty port's mutex
 * only, so both locks are needed.
 */
static void uartmode_resync_one(struct uartmode_hook *hook)
{
	struct uart_port *uport = hook->uport;
	unsigned long flags;

	if (!hook->state)
		return;
	mutex_lock(&hook->state->port.mutex);
	if (uartmode_attached(hook)) {
		uart_port_lock_irqsave(uport, &flags);
		if (uartmode_report(hook))
			uartmode_restore_mctrl(hook);
		uart_port_unlock_irqrestore(uport, flags);
	} else if (hook->state->uart_port == uport) {
		/* Not in the middle of being registered again: set up anew. */
		uartmode_dropped(hook);
	}
	mutex_unlock(&hook->state->port.mutex);
}

void uartmode_rs485_resync(unsigned int uarts)
{
	unsigned int i;

	for (i = 0; i < UARTMODE_UARTS; i++)
		if (uarts & BIT(i))
			uartmode_resync_one(&uartmode_hooks[i]);
}

/* Whether the tty has its device, so that the core has linked its port. */
static bool uartmode_tty_exists(const char *name)
{
	char path[48];
	struct path found;

	snprintf(path, sizeof(path), "/sys/class/tty/%s", name);
	if (kern_path(path, 0, &found))
		return false;
	path_put(&found);
	return true;
}

/*
 * The serial core's state of an 8250 tty, reached as an in-kernel user of
 * the tty: with it open if it is, or opened for the look alone.  Holds the
 * serial driver's module (the uart_driver's; the tty driver is the serial
 * core's), which keeps the state and the port, in hook->owner.  Returns
 * NULL after saying why.
 */
static struct uart_state *uartmode_find_state(struct uartmode_hook *hook)
{
	struct uart_state *state = NULL;
	struct uart_driver *serial;
	struct tty_struct *tty;
	unsigned int index;
	bool own = false;
	const char *c;

	for (c = hook->tty; *c; c++) {
		if (!isalnum(*c)) {
			pr_warn("%s=%s: not a tty name; not hooked\n",
				hook->param, hook->tty);
			return NULL;
		}
	}
	if (strncmp(hook->tty, "ttyS", 4) ||
	    kstrtouint(hook->tty + 4, 10, &index)) {
		pr_warn("%s=%s: not a port of the 8250 serial driver; not hooked\n",
			hook->param, hook->tty);
		return NULL;
	}
	tty = NULL;
	if (index < UARTMODE_TTYS) {
		dev_t devt = MKDEV(TTY_MAJOR, UARTMODE_TTYS_MINOR + index);

		tty = tty_kopen_shared(devt);
		if (!tty && uartmode_tty_exists(hook->tty)) {
			tty = tty_kopen_exclusive(devt);
			own = !IS_ERR(tty);
			if (own)
				tty_unlock(tty);
			else if (PTR_ERR(tty) == -EBUSY)
				tty = tty_kopen_shared(devt);
		}
	}
	if (IS_ERR_OR_NULL(tty)) {
		pr_warn("%s=%s: no such tty; not hooked\n", hook->param,
			hook->tty);
		return NULL;
	}
	serial = tty->driver->driver_state;
	if (tty->driver->type != TTY_DRIVER_TYPE_SERIAL ||
	    strcmp(tty->driver->name, "ttyS") || !serial)
		pr_warn("%s=%s: not a port of the 8250 serial driver; not hooked\n",
			hook->param, hook->tty);
	else if (!try_module_get(serial->owner))
		pr_warn("%s=%s: its driver is going away; not hooked\n",
			hook->param, hook->tty);
	else
		state = tty->driver_data;
	if (state)
		hook->owner = serial->owner;
	if (own)
		tty_kclose(tty);
	else
		tty_kref_put(tty);
	return state;
}

/* Why a port cannot be hooked, or NULL.  Under the port's mutex. */
static const char *uartmode_unfit(struct uart_port *uport)
{
	if (!uport || uport->type == PORT_UNKNOWN)
		return "no UART was found there";
	if (uport->iotype != UPIO_PORT || !uport->iobase)
		return "the UART is not at an I/O port base";
	if (uport->rs485_config ||
	    (uport->rs485_supported.flags & SER_RS485_ENABLED))
		return "its driver supports RS-485 already";
	return NULL;
}

static void uartmode_hook_port(struct uartmode_hook *hook)
{
	static const struct serial_rs485 supported = {
		.flags = UARTMODE_SUPPORTED,
	};
	struct uart_state *state = uartmode_find_state(hook);
	unsigned long iobase, flags;
	struct uart_port *uport;
	const char *unfit;
	int line;

	if (!state)
		return;
	mutex_lock(&state->port.mutex);
	uport = state->uart_port;
	unfit = uartmode_unfit(uport);
	if (unfit) {
		mutex_unlock(&state->port.mutex);
		module_put(hook->owner);
		pr_warn("%s=%s: %s; not hooked\n", hook->param, hook->tty,
			unfit);
		return;
	}
	uart_port_lock_irqsave(uport, &flags);
	hook->state = state;
	WRITE_ONCE(hook->uport, uport);
	hook->saved_config = uport->rs485_config;
	hook->saved_supported = uport->rs485_supported;
	hook->saved_startup = uport->startup;
	hook->saved_shutdown = uport->shutdown;
	uport->startup = uartmode_startup;
	uport->shutdown = uartmode_shutdown;
	line = uartmode_regs_map(hook - uartmode_hooks);
	memset(&uport->rs485, 0, sizeof(uport->rs485));
	uartmode_report(hook);
	uport->rs485_config = uartmode_rs485_config;
	uport->rs485_supported = supported;
	iobase = uport->iobase;
	uart_port_unlock_irqrestore(uport, flags);
	mutex_unlock(&state->port.mutex);
	pr_info("%s is %s at I/O 0x%lx, now in %s mode\n", hook->param,
		hook->tty, iobase, uartmode_line_names[line]);
}

/*
 * The port's own fields back, with RS-485 off in what the core keeps: a
 * port left with SER_RS485_ENABLED and no hook would have the core call a
 * missing rs485_config at the next resume.  Returns whether RS-485 was on.
 * Under the tty port's mutex, and the port's lock when the core has it.
 */
static bool uartmode_give_back(struct uartmode_hook *hook)
{
	struct uart_port *uport = hook->uport;
	bool was_on = false;

	if (uport->startup == uartmode_startup) {
		uport->startup = hook->saved_startup;
		uport->shutdown = hook->saved_shutdown;
	}
	if (uport->rs485_config == uartmode_rs485_config) {
		was_on = uport->rs485.flags & SER_RS485_ENABLED;
		uport->rs485_config = hook->saved_config;
		uport->rs485_supported = hook->saved_supported;
		memset(&uport->rs485, 0, sizeof(uport->rs485));
	}
	return was_on;
}

/*
 * Gives the port back as it was found.  A port that is being registered
 * again comes back within its driver's call, so wait for it, 5 s at most:
 * a port that is still away then is given back as it is, without its lock,
 * which its driver sets up anew before it adds it; a re-probe has already
 * put the serial driver's own fields back.
 */
static void uartmode_unhook_port(struct uartmode_hook *hook)
{
	struct mutex *mutex = &hook->state->port.mutex;
	struct uart_port *uport = hook->uport;
	bool reprobed, away;
	unsigned long flags;
	unsigned int tries;
	int line;

	for (tries = 0;; tries++) {
		mutex_lock(mutex);
		away = hook->state->uart_port != uport;
		if (!away || tries == UARTMODE_DETACHED_TRIES)
			break;
		mutex_unlock(mutex);
		if (!tries)
			pr_info("%s=%s: waiting up to %u s for the serial driver to register the port again\n",
				hook->param, hook->tty, UARTMODE_DETACHED_S);
		msleep(UARTMODE_DETACHED_MS);
	}
	if (away) {
		reprobed = false;
		uartmode_give_back(hook);
	} else {
		uart_port_lock_irqsave(uport, &flags);
		reprobed = !uartmode_attached(hook);
		if (uartmode_give_back(hook))
			uartmode_restore_mctrl(hook);
		uart_port_unlock_irqrestore(uport, flags);
	}
	line = uartmode_regs_unmap(hook - uartmode_hooks);
	mutex_unlock(mutex);
	module_put(hook->owner);
	if (away)
		pr_warn("%s=%s: the serial driver did not register the port again within %u s; unhooked it while it was away\n",
			hook->param, hook->tty, UARTMODE_DETACHED_S);
	else if (reprobed)
		pr_warn("%s=%s: the port was probed again while hooked, which dropped the RS-485 hook\n",
			hook->param, hook->tty);
	else
		pr_info("%s=%s: unhooked; the board stays in %s mode\n",
			hook->param, hook->tty,
			line < 0 ? "its" : uartmode_line_names[line]);
}

void uartmode_rs485_init(void)
{
	unsigned int i;

	if (!uart1[0] && !uart2[0]) {
		pr_info("no UART is mapped: TIOCSRS485 is not answered until uart1= or uart2= is set in /etc/modprobe.d/uartmode.conf\n");
		return;
	}
	if (uart1[0] && !strcmp(uart1, uart2))
		pr_warn("uart1 and uart2 both name %s; only uart1 is hooked\n",
			uart1);
	for (i = 0; i < UARTMODE_UARTS; i++)
		if (uartmode_hooks[i].tty[0] &&
		    (i == 0 || strcmp(uart1, uart2)))
			uartmode_hook_port(&uartmode_hooks[i]);
}

void uartmode_rs485_exit(void)
{
	unsigned int i;

	for (i = 0; i < UARTMODE_UARTS; i++)
		if (uartmode_hooks[i].state)
			uartmode_unhook_port(&uartmode_hooks[i]);
}
