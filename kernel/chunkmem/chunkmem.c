// SPDX-License-Identifier: MIT OR GPL-2.0-only
/* Kernel style (scripts/checkpatch.pl), as the kernel tree wants it. */
// clang-format off
/*
 * /dev/chunkmem: uncached memory chunks for the display tools.
 *
 * A chunk is vmalloc_user() memory, mapped write-combined into the process
 * that allocated it.  It belongs to the open file that allocated it: only
 * that file frees it, and closing the file frees whatever it still holds.
 * The mapping in the owner goes through a file of the chunk's own, so that
 * it does not keep the device file open: close() then releases at once.
 * Every mapping holds a reference on the chunk, so its pages stay until the
 * last mapping of them goes, whoever freed the chunk.
 *
 * The driver side (root, or the user of the driver_uid parameter) looks a
 * chunk up by reference (CHUNKMEM_IOC_QUERY) and maps it with mmap() of the
 * device at offset ref * PAGE_SIZE.
 */
#include <linux/anon_inodes.h>
#include <linux/capability.h>
#include <linux/compat.h>
#include <linux/cred.h>
#include <linux/device.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/idr.h>
#include <linux/kref.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/mman.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/pid.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/version.h>
#include <linux/vmalloc.h>

#include "chunkmem.h"

static unsigned int max_chunk = 16 << 20;
module_param(max_chunk, uint, 0444);
MODULE_PARM_DESC(max_chunk, "largest chunk in bytes (default 16 MiB)");

static unsigned int max_total = 256 << 20;
module_param(max_total, uint, 0444);
MODULE_PARM_DESC(max_total, "bytes of all chunks together (default 256 MiB)");

static unsigned int max_per_file = 256;
module_param(max_per_file, uint, 0444);
MODULE_PARM_DESC(max_per_file, "chunks one open file may hold (default 256)");

static int driver_uid = -1;
module_param(driver_uid, int, 0444);
MODULE_PARM_DESC(driver_uid, "user whose processes may look up and map any chunk, besides root (default none)");

struct owner {
	struct list_head chunks;
	unsigned int count;
};

struct chunk {
	struct kref kref;
	void *mem;
	u32 ref;
	u32 size;	    /* as asked */
	unsigned long len;  /* in whole pages */
	struct owner *owner; /* NULL once freed; under lock */
	struct list_head node;
	struct pid *pid; /* the allocating process */
	/* The owner's mapping, compared only: never dereferenced. */
	struct mm_struct *mm;
	struct file *map_file;
	unsigned long user_addr;
};

static DEFINE_MUTEX(lock);
static DEFINE_IDR(refs); /* ref -> chunk, for chunks not yet freed */
static atomic_t live_chunks = ATOMIC_INIT(0);
static atomic_long_t live_bytes = ATOMIC_LONG_INIT(0);

static void chunk_release(struct kref *kref)
{
	struct chunk *c = container_of(kref, struct chunk, kref);

	vfree(c->mem);
	atomic_long_sub(c->len, &live_bytes);
	atomic_dec(&live_chunks);
	put_pid(c->pid);
	kfree(c);
}

static void chunk_put(struct chunk *c)
{
	kref_put(&c->kref, chunk_release);
}

static void chunk_vm_open(struct vm_area_struct *vma)
{
	struct chunk *c = vma->vm_private_data;

	kref_get(&c->kref);
}

static void chunk_vm_close(struct vm_area_struct *vma)
{
	chunk_put(vma->vm_private_data);
}

static const struct vm_operations_struct chunk_vm_ops = {
	.open = chunk_vm_open,
	.close = chunk_vm_close,
};

/* Maps the chunk's first pages into vma; the mapping takes a reference. */
static int chunk_map(struct chunk *c, struct vm_area_struct *vma)
{
	int err;

	if (!(vma->vm_flags & VM_SHARED))
		return -EINVAL;
	if (vma->vm_end - vma->vm_start > c->len)
		return -EINVAL;
	/* Data for the display, never code. */
	if (vma->vm_flags & VM_EXEC)
		return -EPERM;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 3, 0)
	vm_flags_clear(vma, VM_MAYEXEC);
#else
	vma->vm_flags &= ~VM_MAYEXEC;
#endif
	vma->vm_page_prot = pgprot_writecombine(vma->vm_page_prot);
	err = remap_vmalloc_range(vma, c->mem, 0);
	if (err)
		return err;
	vma->vm_private_data = c;
	vma->vm_ops = &chunk_vm_ops;
	kref_get(&c->kref);
	return 0;
}

static int chunk_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	if (vma->vm_pgoff != 0)
		return -EINVAL;
	return chunk_map(file->private_data, vma);
}

static int chunk_file_release(struct inode *inode, struct file *file)
{
	chunk_put(file->private_data);
	return 0;
}

static const struct file_operations chunk_file_fops = {
	.owner = THIS_MODULE,
	.mmap = chunk_file_mmap,
	.release = chunk_file_release,
};

/*
 * Removes the owner's mapping of a freed chunk, when the caller is the
 * process that holds it and the mapping is still the one we made.
 */
static void chunk_unmap_owner(struct chunk *c)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	bool ours;

	if (!mm || mm != c->mm)
		return;
	mmap_read_lock(mm);
	vma = vma_lookup(mm, c->user_addr);
	ours = vma && vma->vm_start == c->user_addr && vma->vm_ops == &chunk_vm_ops && vma->vm_private_data == c &&
	       vma->vm_file == c->map_file;
	mmap_read_unlock(mm);
	if (ours)
		vm_munmap(c->user_addr, c->len);
}

static bool is_driver(void)
{
	if (capable(CAP_SYS_ADMIN))
		return true;
	return driver_uid >= 0 && uid_eq(current_euid(), make_kuid(current_user_ns(), driver_uid));
}

static long chunk_alloc(struct owner *o, struct chunkmem_arg __user *uarg)
{
	struct chunkmem_arg arg;
	struct chunk *c;
	struct file *file;
	unsigned long flags = MAP_SHARED;
	unsigned long addr;
	long err;
	int ref;

	if (copy_from_user(&arg, uarg, sizeof(arg)))
		return -EFAULT;
	if (arg.size == 0 || arg.size > max_chunk)
		return -EINVAL;

	c = kzalloc(sizeof(*c), GFP_KERNEL);
	if (!c)
		return -ENOMEM;
	kref_init(&c->kref);
	INIT_LIST_HEAD(&c->node);
	c->size = arg.size;
	c->len = PAGE_ALIGN(arg.size);
	if (atomic_long_add_return(c->len, &live_bytes) > max_total) {
		atomic_long_sub(c->len, &live_bytes);
		kfree(c);
		return -ENOMEM;
	}
	atomic_inc(&live_chunks);
	c->pid = get_pid(task_tgid(current));
	c->mem = vmalloc_user(c->len);
	if (!c->mem) {
		chunk_put(c);
		return -ENOMEM;
	}

	kref_get(&c->kref); /* the chunk file's */
	file = anon_inode_getfile("[chunkmem]", &chunk_file_fops, c, O_RDWR);
	if (IS_ERR(file)) {
		chunk_put(c);
		chunk_put(c);
		return PTR_ERR(file);
	}
#ifdef MAP_32BIT
	/* The record holds a 32-bit address. */
	if (!in_compat_syscall())
		flags |= MAP_32BIT;
#endif
	addr = vm_mmap(file, 0, c->len, PROT_READ | PROT_WRITE, flags, 0);
	c->map_file = file;
	fput(file);
	if (IS_ERR_VALUE(addr)) {
		chunk_put(c);
		return (long)addr;
	}
	c->mm = current->mm;
	c->user_addr = addr;
	if ((u64)addr + c->len > (1ull << 32)) {
		err = -ENOMEM;
		goto unmap;
	}

	mutex_lock(&lock);
	if (o->count >= max_per_file) {
		mutex_unlock(&lock);
		err = -ENOSPC;
		goto unmap;
	}
	ref = idr_alloc_cyclic(&refs, c, 1, CHUNKMEM_MAX_REF, GFP_KERNEL);
	if (ref < 0) {
		mutex_unlock(&lock);
		err = ref == -ENOSPC ? -ENOSPC : -ENOMEM;
		goto unmap;
	}
	c->ref = ref;
	c->owner = o;
	list_add(&c->node, &o->chunks);
	o->count++;
	mutex_unlock(&lock);

	arg.ref = c->ref;
	arg.user_addr = (u32)addr;
	if (copy_to_user(uarg, &arg, sizeof(arg))) {
		mutex_lock(&lock);
		idr_remove(&refs, c->ref);
		list_del(&c->node);
		o->count--;
		c->owner = NULL;
		mutex_unlock(&lock);
		err = -EFAULT;
		goto unmap;
	}
	return 0;

unmap:
	chunk_unmap_owner(c);
	chunk_put(c);
	return err;
}

static long chunk_free(struct owner *o, struct chunkmem_arg __user *uarg)
{
	struct chunkmem_arg arg;
	struct chunk *c;

	if (copy_from_user(&arg, uarg, sizeof(arg)))
		return -EFAULT;
	mutex_lock(&lock);
	c = idr_find(&refs, arg.ref);
	if (!c) {
		mutex_unlock(&lock);
		return -EINVAL; /* never allocated, or freed already */
	}
	if (c->owner != o) {
		mutex_unlock(&lock);
		return -EPERM;
	}
	idr_remove(&refs, c->ref);
	list_del(&c->node);
	o->count--;
	c->owner = NULL;
	mutex_unlock(&lock);

	chunk_unmap_owner(c);
	chunk_put(c);
	return 0;
}

static long chunk_query(struct chunkmem_query __user *uquery)
{
	struct chunkmem_query q;
	struct chunk *c;

	if (!is_driver())
		return -EPERM;
	if (copy_from_user(&q, uquery, sizeof(q)))
		return -EFAULT;
	mutex_lock(&lock);
	c = idr_find(&refs, q.ref);
	if (c) {
		q.size = c->size;
		q.owner = pid_vnr(c->pid);
	}
	mutex_unlock(&lock);
	if (!c)
		return -ENOENT;
	q.reserved = 0;
	return copy_to_user(uquery, &q, sizeof(q)) ? -EFAULT : 0;
}

static long chunkmem_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	void __user *p = (void __user *)arg;

	switch (cmd) {
	case CHUNKMEM_IOC_ALLOC_NOCACHE:
		return chunk_alloc(file->private_data, p);
	case CHUNKMEM_IOC_FREE:
		return chunk_free(file->private_data, p);
	case CHUNKMEM_IOC_QUERY:
		return chunk_query(p);
	default:
		return -ENOTTY;
	}
}

/* The driver side's view of a chunk: offset ref * PAGE_SIZE. */
static int chunkmem_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct chunk *c;
	int err;

	if (!is_driver())
		return -EPERM;
	mutex_lock(&lock);
	c = vma->vm_pgoff < CHUNKMEM_MAX_REF ? idr_find(&refs, (unsigned long)vma->vm_pgoff) : NULL;
	if (c)
		kref_get(&c->kref);
	mutex_unlock(&lock);
	if (!c)
		return -ENXIO;
	err = chunk_map(c, vma);
	chunk_put(c);
	return err;
}

static int chunkmem_open(struct inode *inode, struct file *file)
{
	struct owner *o = kzalloc(sizeof(*o), GFP_KERNEL);

	if (!o)
		return -ENOMEM;
	INIT_LIST_HEAD(&o->chunks);
	file->private_data = o;
	return 0;
}

static int chunkmem_release(struct inode *inode, struct file *file)
{
	struct owner *o = file->private_data;
	struct chunk *c, *next;
	LIST_HEAD(freed);

	mutex_lock(&lock);
	list_for_each_entry_safe(c, next, &o->chunks, node) {
		idr_remove(&refs, c->ref);
		c->owner = NULL;
		list_move(&c->node, &freed);
	}
	o->count = 0;
	mutex_unlock(&lock);

	list_for_each_entry_safe(c, next, &freed, node) {
		list_del(&c->node);
		chunk_unmap_owner(c);
		chunk_put(c);
	}
	kfree(o);
	return 0;
}

static const struct file_operations chunkmem_fops = {
	.owner = THIS_MODULE,
	.open = chunkmem_open,
	.release = chunkmem_release,
	.unlocked_ioctl = chunkmem_ioctl,
	.compat_ioctl = compat_ptr_ioctl,
	.mmap = chunkmem_mmap,
};

/* /sys/class/misc/chunkmem/{chunks,bytes}: what is allocated, mapped or not. */
static ssize_t chunks_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%d\n", atomic_read(&live_chunks));
}
static DEVICE_ATTR_RO(chunks);

static ssize_t bytes_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "%ld\n", atomic_long_read(&live_bytes));
}
static DEVICE_ATTR_RO(bytes);

static struct attribute *chunkmem_attrs[] = {
	&dev_attr_chunks.attr,
	&dev_attr_bytes.attr,
	NULL,
};
ATTRIBUTE_GROUPS(chunkmem);

static struct miscdevice chunkmem_device = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "chunkmem",
	.fops = &chunkmem_fops,
	.groups = chunkmem_groups,
	.mode = 0666,
};

static int __init chunkmem_init(void)
{
	return misc_register(&chunkmem_device);
}

static void __exit chunkmem_exit(void)
{
	misc_deregister(&chunkmem_device);
	idr_destroy(&refs);
}

module_init(chunkmem_init);
module_exit(chunkmem_exit);

MODULE_DESCRIPTION("Uncached memory chunks for the display tools, shared with the display driver");
MODULE_LICENSE("Dual MIT/GPL");
// clang-format on
