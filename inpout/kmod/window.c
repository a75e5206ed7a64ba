// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * uartmode: the configuration registers of the on-board UARTs, I/O ports
 * 0x1E9 to 0x1EB, as /dev/uartmode, one byte at the offset of its port.
 *
 * The node's group may set up the line modes: without CAP_SYS_RAWIO, or
 * under lockdown even with it, a file may select any device and function
 * in 0x1E9 and change the mode and flow bits of 0x1EA at function 0 of
 * UART 1 or 2; the address bits, the other functions and 0x1EB are root's.
 */

#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/capability.h>
#include <linux/cred.h>
#include <linux/fs.h>
#include <linux/io.h>
#include <linux/ioport.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/security.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#include "uartmode.h"

#define UARTMODE_FIRST_PORT UARTMODE_SELECT
#define UARTMODE_PORTS 3
#define UARTMODE_END (UARTMODE_FIRST_PORT + UARTMODE_PORTS)

DEFINE_SPINLOCK(uartmode_lock);

/* What each open file of /dev/uartmode keeps. */
struct uartmode_file {
	int selection; /* its last 0x1E9 written, -1 none: the register's */
	bool rawio; /* CAP_SYS_RAWIO when it was opened, as for /dev/port */
};

/* Under uartmode_lock: */
static unsigned int uartmode_users; /* open files of /dev/uartmode */
static int uartmode_in_force = -1; /* the last 0x1E9 written, -1 unknown */

bool uartmode_busy(void)
{
	lockdep_assert_held(&uartmode_lock);
	return uartmode_users;
}

/* The UART (0 or 1) whose mode 0x1EA is under a selection, or -1. */
static int uartmode_uart_of(int selected)
{
	int device = selected >> UARTMODE_SELECT_SHIFT;

	if (selected < 0 || (selected & UARTMODE_FUNCTION_MASK))
		return -1;
	return device == 1 || device == 2 ? device - 1 : -1;
}

u8 uartmode_apply(unsigned int uart, u8 mask, u8 bits)
{
	u8 saved, value;

	lockdep_assert_held(&uartmode_lock);
	saved = inb(UARTMODE_SELECT);
	outb((uart + 1) << UARTMODE_SELECT_SHIFT, UARTMODE_SELECT);
	value = inb(UARTMODE_MODE);
	if (mask) {
		value = (value & ~mask) | bits;
		outb(value, UARTMODE_MODE);
	}
	outb(saved, UARTMODE_SELECT);
	uartmode_in_force = saved;
	return value;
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
 * Puts the file's own selection in force before it reaches 0x1EA or 0x1EB,
 * so that no other file's 0x1E9 write in between sends its access to
 * another function.  Returns the selection the access lands under, -1
 * unknown.  Under uartmode_lock.
 */
static int uartmode_select_for(struct uartmode_file *file)
{
	if (file->selection < 0)
		return uartmode_in_force;
	if (file->selection != uartmode_in_force) {
		outb(file->selection, UARTMODE_SELECT);
		uartmode_in_force = file->selection;
	}
	return file->selection;
}

/*
 * A write to 0x1EA without root's rights: checked against the registers
 * as they are, whoever changed them (root through /dev/port, the board at
 * a resume).  It lands under the file's own selection, or the register's
 * when the file has none, and only at function 0 of UART 1 or 2, changing
 * only the mode and flow bits.  A refused write leaves 0x1E9 as it found
 * it.  Returns the selection written under, or -EPERM.  Under
 * uartmode_lock.
 */
static int uartmode_group_write(struct uartmode_file *file, u8 value)
{
	const u8 kept = ~(UARTMODE_MODE_MASK | UARTMODE_FLOW_RTS);
	int selection = file->selection;
	u8 found;

	if (selection >= 0 && uartmode_uart_of(selection) < 0)
		return -EPERM;
	found = inb(UARTMODE_SELECT);
	if (selection < 0)
		selection = found;
	if (uartmode_uart_of(selection) < 0)
		return -EPERM;
	if (found != selection)
		outb(selection, UARTMODE_SELECT);
	uartmode_in_force = selection;
	if ((value ^ inb(UARTMODE_MODE)) & kept) {
		if (found != selection) {
			outb(found, UARTMODE_SELECT);
			uartmode_in_force = found;
		}
		return -EPERM;
	}
	outb(value, UARTMODE_MODE);
	return selection;
}

/*
 * Does one access; for a write, only when the file may make it.  Notes
 * what it shows of a UART's mode.  Returns a bit for the UART to resync,
 * 0, or a negative errno.
 */
static int uartmode_access(struct uartmode_file *file, int port, u8 *value,
			   bool out, bool root)
{
	unsigned long flags;
	int selection = -1, uart, resync = 0;

	spin_lock_irqsave(&uartmode_lock, flags);
	if (port == UARTMODE_SELECT) {
		if (out) {
			outb(*value, UARTMODE_SELECT);
			file->selection = *value;
			uartmode_in_force = *value;
		} else {
			*value = inb(UARTMODE_SELECT);
		}
	} else if (out && !root) {
		selection = -EPERM;
		if (port == UARTMODE_MODE)
			selection = uartmode_group_write(file, *value);
		if (selection == -EPERM) {
			spin_unlock_irqrestore(&uartmode_lock, flags);
			return -EPERM;
		}
	} else {
		selection = uartmode_select_for(file);
		if (out)
			outb(*value, (u16)port);
		else
			*value = inb((u16)port);
	}
	uart = uartmode_uart_of(selection);
	if (port == UARTMODE_MODE && uart >= 0 &&
	    uartmode_rs485_seen(uart, *value, out))
		resync = BIT(uart);
	spin_unlock_irqrestore(&uartmode_lock, flags);
	return resync;
}

static void uartmode_resync_all(unsigned int uarts)
{
	unsigned int i;

	for (i = 0; i < UARTMODE_UARTS; i++)
		if (uarts & BIT(i))
			uartmode_rs485_resync(i);
}

static ssize_t uartmode_read(struct file *file, char __user *buf, size_t count,
			     loff_t *ppos)
{
	int port = uartmode_port(count, *ppos);
	u8 value;

	if (port < 0)
		return port;
	uartmode_resync_all(uartmode_access(file->private_data, port, &value,
					    false, false));
	if (put_user(value, (u8 __user *)buf))
		return -EFAULT;
	*ppos = port + 1;
	return 1;
}

static ssize_t uartmode_write(struct file *file, const char __user *buf,
			      size_t count, loff_t *ppos)
{
	struct uartmode_file *own = file->private_data;
	int port = uartmode_port(count, *ppos);
	bool root;
	int done;
	u8 value;

	if (port < 0)
		return port;
	if (get_user(value, (const u8 __user *)buf))
		return -EFAULT;
	/*
	 * Root's rights, as through /dev/port: the opener's capability, and
	 * lockdown as it is now, asked before the lock (the LSM may log).
	 */
	root = own->rawio && !security_locked_down(LOCKDOWN_IOPORT);
	done = uartmode_access(own, port, &value, true, root);
	if (done < 0)
		return done;
	uartmode_resync_all(done);
	*ppos = port + 1;
	return 1;
}

static loff_t uartmode_llseek(struct file *file, loff_t offset, int whence)
{
	return fixed_size_llseek(file, offset, whence, UARTMODE_END);
}

static int uartmode_open(struct inode *inode, struct file *file)
{
	struct uartmode_file *own = kmalloc(sizeof(*own), GFP_KERNEL);
	unsigned long flags;

	if (!own)
		return -ENOMEM;
	own->selection = -1;
	own->rawio = file_ns_capable(file, &init_user_ns, CAP_SYS_RAWIO);
	file->private_data = own;
	spin_lock_irqsave(&uartmode_lock, flags);
	uartmode_users++;
	spin_unlock_irqrestore(&uartmode_lock, flags);
	return 0;
}

/* The last close sets the modes that TIOCSRS485 asked for meanwhile. */
static int uartmode_release(struct inode *inode, struct file *file)
{
	unsigned int applied = 0;
	unsigned long flags;

	spin_lock_irqsave(&uartmode_lock, flags);
	if (!--uartmode_users)
		applied = uartmode_rs485_flush();
	spin_unlock_irqrestore(&uartmode_lock, flags);
	kfree(file->private_data);
	uartmode_resync_all(applied);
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

static int __init uartmode_init(void)
{
	int err;

	if (!request_region(UARTMODE_FIRST_PORT, UARTMODE_PORTS, "uartmode")) {
		pr_err("I/O ports 0x%X-0x%X are already claimed; /proc/ioports shows by whom\n",
		       UARTMODE_FIRST_PORT, UARTMODE_END - 1);
		return -EBUSY;
	}
	/* Bound before any file can be open, which the binding relies on. */
	uartmode_rs485_init();
	err = misc_register(&uartmode_device);
	if (err) {
		pr_err("cannot register /dev/uartmode: error %d\n", err);
		uartmode_rs485_exit();
		release_region(UARTMODE_FIRST_PORT, UARTMODE_PORTS);
		return err;
	}
	return 0;
}

/*
 * Leaves the board's modes as they are: what an application set stays set
 * until something sets it again.
 */
static void __exit uartmode_exit(void)
{
	misc_deregister(&uartmode_device);
	uartmode_rs485_exit();
	release_region(UARTMODE_FIRST_PORT, UARTMODE_PORTS);
}

module_init(uartmode_init);
module_exit(uartmode_exit);

MODULE_DESCRIPTION("On-board UART ports 0x1E9-0x1EB and their RS-485 modes");
MODULE_AUTHOR("The uartmode developers");
MODULE_LICENSE("Dual MIT/GPL");
