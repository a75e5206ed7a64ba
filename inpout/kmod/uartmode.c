// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * uartmode: the three configuration registers of the on-board UARTs of x86
 * industrial PCs, I/O ports 0x1E9 to 0x1EB, as the character device
 * /dev/uartmode, and the kernel's RS-485 interface (TIOCSRS485, TIOCGRS485)
 * on the ttys of those UARTs.
 *
 * Under lockdown (Secure Boot) the kernel refuses /dev/port even to root;
 * a driver that claims the ports is what it still permits.  The node's
 * owner, group and mode, set by the package's udev rule, are the only
 * gate: the driver checks no capability, so that the members of a group
 * can set up the UARTs without root.
 *
 * The file offset is the port number, as with /dev/port:
 *  - a read or write of exactly one byte at offset 0x1E9, 0x1EA or 0x1EB
 *    does one inb or outb on that port, advances the offset by one and
 *    returns 1;
 *  - any other count, zero included, fails with EINVAL, and any other
 *    offset with ENXIO; neither touches a port;
 *  - a write's byte is fetched before the port is written, so a bad
 *    buffer (EFAULT) writes nothing; a read's port is read before its
 *    byte is stored, so a bad buffer still costs one inb;
 *  - lseek works as on a file of 0x1EC bytes, so pread and pwrite can
 *    name a port directly.
 *
 * The RS-485 interface.  The board's UARTs are plain 8250 ports, whose
 * driver has no RS-485 support; the parameters uart1 and uart2 name their
 * ttys, and on each one named the driver installs the serial core's
 * rs485_config hook.  TIOCSRS485 then sets that UART's line mode in
 * 0x1EA: RS-485 (or, with SER_RS485_MODE_RS422, RS-422) with the board's
 * automatic direction control, or RS-232 with the flow bit left alone.
 * The sequence saves 0x1E9, selects the UART, rewrites its 0x1EA and
 * puts 0x1E9 back, so a program in the middle of its own sequence finds
 * the selection it made.
 *
 * A program that reads 0x1EA, changes it and writes it back would undo a
 * change made between its read and its write, and a program's sequence is
 * several accesses.  So while any file of /dev/uartmode is open, a
 * TIOCSRS485 does not touch the ports: the mode is kept and set when the
 * last file is closed.  The hook runs under the port's spinlock and may
 * not sleep, so it cannot wait for that.  The uartmode tool holds the file
 * for one run.
 *
 * The serial core answers TIOCGRS485 from what it was last told.  The
 * driver tells it the board's mode of each hooked UART at load, and again
 * whenever 0x1EA of that UART is read or written through /dev/uartmode.
 * Which UART 0x1EA belongs to is the last 0x1E9 value that went through
 * the driver; accesses through /dev/port bypass it.
 *
 * The module has no alias and no device table: it is never loaded on its
 * own, only by modprobe or by the package's modules-load.d entry.
 */

#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/ctype.h>
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/io.h>
#include <linux/ioport.h>
#include <linux/kernfs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/serial_core.h>
#include <linux/spinlock.h>
#include <linux/tty.h>
#include <linux/uaccess.h>

#define UARTMODE_FIRST_PORT 0x1e9
#define UARTMODE_PORTS 3
#define UARTMODE_END (UARTMODE_FIRST_PORT + UARTMODE_PORTS)

/* Device/function register: bits 7-4 name the UART that 0x1EA belongs to. */
#define UARTMODE_SELECT 0x1e9
#define UARTMODE_SELECT_SHIFT 4
/* Address/mode/flow register of the selected UART. */
#define UARTMODE_MODE 0x1ea
#define UARTMODE_MODE_MASK 0x03
#define UARTMODE_FLOW_RTS 0x04

enum uartmode_line { LINE_LOOPBACK, LINE_RS232, LINE_RS485, LINE_RS422 };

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

/* The ttys of the 8250 driver: major 4, minors from 64 (devices.txt). */
#define UARTMODE_TTYS_MINOR 64

#define UARTMODE_UARTS 2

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
	struct tty_port *tport;
	struct uart_port *uport;
	struct module *owner;
	int (*saved_config)(struct uart_port *port, struct ktermios *termios,
			    struct serial_rs485 *rs485);
	struct serial_rs485 saved_supported;
	bool hooked;
	/* Under uartmode_lock: */
	int line; /* the board's mode as last seen, -1 unknown */
	u8 pending_mask; /* a TIOCSRS485 to set at the last close */
	u8 pending_bits;
};

static struct uartmode_hook uartmode_hooks[UARTMODE_UARTS] = {
	{.param = "uart1", .tty = uart1, .line = -1},
	{.param = "uart2", .tty = uart2, .line = -1},
};

/*
 * Orders every access of the driver's, and guards what follows.  Taken
 * inside a hooked port's lock, which is inside its tty port's mutex.
 */
static DEFINE_SPINLOCK(uartmode_lock);
static unsigned int uartmode_users; /* open files of /dev/uartmode */
static int uartmode_selected = -1; /* 0x1E9 as last seen, -1 unknown */

static const char *const uartmode_line_names[] = {
	[LINE_LOOPBACK] = "loopback",
	[LINE_RS232] = "RS-232",
	[LINE_RS485] = "RS-485",
	[LINE_RS422] = "RS-422",
};

/* The UART (0 or 1) that a 0x1E9 value selects, or -1 for none. */
static int uartmode_uart_of(int selected)
{
	int device = selected < 0 ? 0 : selected >> UARTMODE_SELECT_SHIFT;

	return device == 1 || device == 2 ? device - 1 : -1;
}

/*
 * Sets bits under mask in the UART's 0x1EA, or only reads it when mask is
 * 0, leaving 0x1E9 as it was.  Called under uartmode_lock.
 */
static void uartmode_apply(struct uartmode_hook *hook, u8 mask, u8 bits)
{
	unsigned int uart = hook - uartmode_hooks;
	u8 saved = inb(UARTMODE_SELECT);
	u8 value;

	outb((uart + 1) << UARTMODE_SELECT_SHIFT, UARTMODE_SELECT);
	value = inb(UARTMODE_MODE);
	if (mask) {
		value = (value & ~mask) | bits;
		outb(value, UARTMODE_MODE);
	}
	outb(saved, UARTMODE_SELECT);
	uartmode_selected = saved;
	hook->line = value & UARTMODE_MODE_MASK;
}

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
 * Called under the port's lock and uartmode_lock.
 */
static void uartmode_report(struct uartmode_hook *hook)
{
	struct serial_rs485 *rs485 = &hook->uport->rs485;
	int line = hook->line == LINE_LOOPBACK ? LINE_RS232 : hook->line;

	if (hook->line < 0 || hook->pending_mask ||
	    uartmode_line_of(rs485->flags) == line)
		return;
	memset(rs485, 0, sizeof(*rs485));
	rs485->flags = uartmode_flags_of(line);
}

static int uartmode_rs485_config(struct uart_port *port,
				 struct ktermios *termios,
				 struct serial_rs485 *rs485)
{
	struct uartmode_hook *hook = NULL;
	unsigned long flags;
	unsigned int i;
	u8 mask, bits;

	for (i = 0; i < UARTMODE_UARTS; i++)
		if (uartmode_hooks[i].hooked && uartmode_hooks[i].uport == port)
			hook = &uartmode_hooks[i];
	if (!hook)
		return -ENODEV;

	/* RTS is the board's to drive in RS-485 and RS-422. */
	switch (uartmode_line_of(rs485->flags)) {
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

	spin_lock_irqsave(&uartmode_lock, flags);
	if (uartmode_users) {
		hook->pending_mask = mask;
		hook->pending_bits = bits;
	} else {
		uartmode_apply(hook, mask, bits);
	}
	spin_unlock_irqrestore(&uartmode_lock, flags);
	return 0;
}

/*
 * Tells the serial core the board's mode of the UART after it changed
 * outside TIOCSRS485.  The core's resume path changes port->rs485 under the
 * port's mutex only, so both locks are needed.  The port's spinlock is
 * taken directly: the serial core's wrappers for it (from 6.7) also take
 * the console's hold on the UART's own registers, which the driver never
 * touches.
 */
static void uartmode_resync(struct uartmode_hook *hook)
{
	unsigned long flags;

	mutex_lock(&hook->tport->mutex);
	spin_lock_irqsave(&hook->uport->lock, flags);
	spin_lock(&uartmode_lock);
	if (hook->uport->rs485_config == uartmode_rs485_config)
		uartmode_report(hook);
	spin_unlock(&uartmode_lock);
	spin_unlock_irqrestore(&hook->uport->lock, flags);
	mutex_unlock(&hook->tport->mutex);
}

/* Checks one access; the port to use, or a negative errno. */
static int uartmode_port(size_t count, loff_t pos)
{
	if (count != 1)
		return -EINVAL;
	if (pos < UARTMODE_FIRST_PORT || pos >= UARTMODE_END)
		return -ENXIO;
	return (int)pos;
}

/*
 * Does one access in the driver's order and notes what it shows of the
 * selection and of a hooked UART's mode; the hook to resync, or NULL.
 */
static struct uartmode_hook *uartmode_access(int port, u8 *value, bool out)
{
	struct uartmode_hook *hook = NULL;
	unsigned long flags;
	int uart;

	spin_lock_irqsave(&uartmode_lock, flags);
	if (out)
		outb(*value, (u16)port);
	else
		*value = inb((u16)port);
	if (port == UARTMODE_SELECT) {
		uartmode_selected = *value;
	} else if (port == UARTMODE_MODE) {
		uart = uartmode_uart_of(uartmode_selected);
		if (uart >= 0 && uartmode_hooks[uart].hooked &&
		    !uartmode_hooks[uart].pending_mask) {
			hook = &uartmode_hooks[uart];
			hook->line = *value & UARTMODE_MODE_MASK;
		}
	}
	spin_unlock_irqrestore(&uartmode_lock, flags);
	return hook;
}

static ssize_t uartmode_read(struct file *file, char __user *buf, size_t count,
			     loff_t *ppos)
{
	int port = uartmode_port(count, *ppos);
	struct uartmode_hook *hook;
	u8 value;

	if (port < 0)
		return port;
	hook = uartmode_access(port, &value, false);
	if (hook)
		uartmode_resync(hook);
	if (put_user(value, (u8 __user *)buf))
		return -EFAULT;
	*ppos = port + 1;
	return 1;
}

static ssize_t uartmode_write(struct file *file, const char __user *buf,
			      size_t count, loff_t *ppos)
{
	int port = uartmode_port(count, *ppos);
	struct uartmode_hook *hook;
	u8 value;

	if (port < 0)
		return port;
	if (get_user(value, (const u8 __user *)buf))
		return -EFAULT;
	hook = uartmode_access(port, &value, true);
	if (hook)
		uartmode_resync(hook);
	*ppos = port + 1;
	return 1;
}

static loff_t uartmode_llseek(struct file *file, loff_t offset, int whence)
{
	return fixed_size_llseek(file, offset, whence, UARTMODE_END);
}

static int uartmode_open(struct inode *inode, struct file *file)
{
	unsigned long flags;

	spin_lock_irqsave(&uartmode_lock, flags);
	uartmode_users++;
	spin_unlock_irqrestore(&uartmode_lock, flags);
	return 0;
}

/* The last close sets the modes that TIOCSRS485 asked for meanwhile. */
static int uartmode_release(struct inode *inode, struct file *file)
{
	bool applied[UARTMODE_UARTS] = {false};
	struct uartmode_hook *hook;
	unsigned long flags;
	unsigned int i;

	spin_lock_irqsave(&uartmode_lock, flags);
	if (!--uartmode_users) {
		for (i = 0; i < UARTMODE_UARTS; i++) {
			hook = &uartmode_hooks[i];
			if (!hook->pending_mask)
				continue;
			uartmode_apply(hook, hook->pending_mask,
				       hook->pending_bits);
			hook->pending_mask = 0;
			applied[i] = true;
		}
	}
	spin_unlock_irqrestore(&uartmode_lock, flags);
	for (i = 0; i < UARTMODE_UARTS; i++)
		if (applied[i])
			uartmode_resync(&uartmode_hooks[i]);
	return 0;
}

static const struct file_operations uartmode_fops = {
	.owner = THIS_MODULE,
	.llseek = uartmode_llseek,
	.read = uartmode_read,
	.write = uartmode_write,
	.open = uartmode_open,
	.release = uartmode_release,
};

static struct miscdevice uartmode_device = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "uartmode",
	.fops = &uartmode_fops,
};

/*
 * The tty port of a tty named in /sys/class/tty, as the serial core's own
 * attributes reach it: the class device's driver data.  The tty class is
 * not exported, so the class device is found through sysfs's own nodes.
 * Returns NULL after saying why.
 */
static struct tty_port *uartmode_find_tty(struct uartmode_hook *hook)
{
	struct kernfs_node *class_kn, *tty_kn, *link;
	struct tty_port *tport = NULL;
	struct device *dev = NULL;
	const char *c;

	for (c = hook->tty; *c; c++) {
		if (!isalnum(*c)) {
			pr_warn("%s=%s: not a tty name; not hooked\n",
				hook->param, hook->tty);
			return NULL;
		}
	}
	class_kn = kernfs_find_and_get(kernel_kobj->sd->parent, "class");
	tty_kn = class_kn ? kernfs_find_and_get(class_kn, "tty") : NULL;
	link = tty_kn ? kernfs_find_and_get(tty_kn, hook->tty) : NULL;
	if (link && kernfs_type(link) == KERNFS_LINK && link->symlink.target_kn)
		dev = get_device(kobj_to_dev(link->symlink.target_kn->priv));
	kernfs_put(link);
	kernfs_put(tty_kn);
	kernfs_put(class_kn);
	if (!dev) {
		pr_warn("%s=%s: no such tty; not hooked\n", hook->param,
			hook->tty);
		return NULL;
	}
	if (strncmp(hook->tty, "ttyS", 4) || MAJOR(dev->devt) != TTY_MAJOR ||
	    MINOR(dev->devt) < UARTMODE_TTYS_MINOR)
		pr_warn("%s=%s: not a port of the 8250 serial driver; not hooked\n",
			hook->param, hook->tty);
	else
		tport = dev_get_drvdata(dev);
	put_device(dev);
	return tport;
}

/* Why a port cannot be hooked, or NULL.  Under the port's mutex and lock. */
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
		.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND |
			 SER_RS485_RTS_AFTER_SEND | SER_RS485_MODE_RS422,
	};
	struct tty_port *tport = uartmode_find_tty(hook);
	struct uart_port *uport;
	const char *unfit;
	unsigned long flags;
	int line;

	if (!tport)
		return;
	mutex_lock(&tport->mutex);
	uport = container_of(tport, struct uart_state, port)->uart_port;
	unfit = uartmode_unfit(uport);
	if (!unfit && uport->dev && uport->dev->driver &&
	    !try_module_get(uport->dev->driver->owner))
		unfit = "its driver is going away";
	if (unfit) {
		mutex_unlock(&tport->mutex);
		pr_warn("%s=%s: %s; not hooked\n", hook->param, hook->tty,
			unfit);
		return;
	}
	hook->owner = uport->dev && uport->dev->driver
			      ? uport->dev->driver->owner
			      : NULL;
	spin_lock_irqsave(&uport->lock, flags);
	spin_lock(&uartmode_lock);
	hook->tport = tport;
	hook->uport = uport;
	hook->saved_config = uport->rs485_config;
	hook->saved_supported = uport->rs485_supported;
	uartmode_apply(hook, 0, 0);
	line = hook->line;
	memset(&uport->rs485, 0, sizeof(uport->rs485));
	uartmode_report(hook);
	uport->rs485_config = uartmode_rs485_config;
	uport->rs485_supported = supported;
	hook->hooked = true;
	spin_unlock(&uartmode_lock);
	spin_unlock_irqrestore(&uport->lock, flags);
	mutex_unlock(&tport->mutex);
	pr_info("%s is %s at I/O 0x%lx, now in %s mode\n", hook->param,
		hook->tty, uport->iobase, uartmode_line_names[line]);
}

/*
 * Gives the port back as it was found, with RS-485 off in what the core
 * keeps: a port left with SER_RS485_ENABLED and no hook would have the
 * core call a missing rs485_config at the next resume.  A re-probe of the
 * port has already put the serial driver's own fields back.
 */
static void uartmode_unhook_port(struct uartmode_hook *hook)
{
	struct uart_port *uport = hook->uport;
	unsigned long flags;
	bool reprobed;

	if (!hook->hooked)
		return;
	mutex_lock(&hook->tport->mutex);
	reprobed =
		container_of(hook->tport, struct uart_state, port)->uart_port !=
		uport;
	if (!reprobed) {
		spin_lock_irqsave(&uport->lock, flags);
		reprobed = uport->rs485_config != uartmode_rs485_config;
		if (!reprobed) {
			uport->rs485_config = hook->saved_config;
			uport->rs485_supported = hook->saved_supported;
			memset(&uport->rs485, 0, sizeof(uport->rs485));
		}
		spin_unlock_irqrestore(&uport->lock, flags);
	}
	mutex_unlock(&hook->tport->mutex);
	hook->hooked = false;
	module_put(hook->owner);
	if (reprobed)
		pr_warn("%s=%s: the port was probed again while hooked, which dropped the RS-485 hook\n",
			hook->param, hook->tty);
	else
		pr_info("%s=%s: unhooked; the board stays in %s mode\n",
			hook->param, hook->tty,
			uartmode_line_names[hook->line]);
}

static int __init uartmode_init(void)
{
	unsigned int i;
	int err;

	if (!request_region(UARTMODE_FIRST_PORT, UARTMODE_PORTS, "uartmode")) {
		pr_err("I/O ports 0x%X-0x%X are already claimed; /proc/ioports shows by whom\n",
		       UARTMODE_FIRST_PORT, UARTMODE_END - 1);
		return -EBUSY;
	}
	err = misc_register(&uartmode_device);
	if (err) {
		pr_err("cannot register /dev/uartmode: error %d\n", err);
		release_region(UARTMODE_FIRST_PORT, UARTMODE_PORTS);
		return err;
	}
	if (uart1[0] && !strcmp(uart1, uart2))
		pr_warn("uart1 and uart2 both name %s; only uart1 is hooked\n",
			uart1);
	for (i = 0; i < UARTMODE_UARTS; i++)
		if (uartmode_hooks[i].tty[0] &&
		    (i == 0 || strcmp(uart1, uart2)))
			uartmode_hook_port(&uartmode_hooks[i]);
	return 0;
}

/*
 * Leaves the board's modes as they are: what an application set stays set
 * until something sets it again.
 */
static void __exit uartmode_exit(void)
{
	unsigned int i;

	misc_deregister(&uartmode_device);
	for (i = 0; i < UARTMODE_UARTS; i++)
		uartmode_unhook_port(&uartmode_hooks[i]);
	release_region(UARTMODE_FIRST_PORT, UARTMODE_PORTS);
}

module_init(uartmode_init);
module_exit(uartmode_exit);

MODULE_DESCRIPTION("On-board UART ports 0x1E9-0x1EB and their RS-485 modes");
MODULE_AUTHOR("The uartmode developers");
MODULE_LICENSE("Dual MIT/GPL");
