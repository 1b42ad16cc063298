/* SPDX-License-Identifier: MIT OR GPL-2.0-only */
/* Kernel style, as the kernel tree wants it. */
/* clang-format off */
/*
 * /dev/chunkmem, the user interface: shared by the module, the programs that
 * allocate chunks and the driver side that reads them.
 *
 * An application allocates an uncached chunk, mapped into it, and frees it:
 *   CHUNKMEM_IOC_ALLOC_NOCACHE  in: size; out: ref, user_addr (a 32-bit address)
 *   CHUNKMEM_IOC_FREE           in: ref (the record as the allocation left it)
 * The driver side (root, or the user named by the module's driver_uid)
 * looks a chunk up by its reference and maps it:
 *   CHUNKMEM_IOC_QUERY          in: ref; out: size, owner (the allocating
 *                            process's id, as the caller's namespace sees it)
 *   mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, ref * page size)
 */
#ifndef CHUNKMEM_H
#define CHUNKMEM_H

#include <linux/ioctl.h>
#include <linux/types.h>

/* Nine 32-bit words, 36 bytes. */
struct chunkmem_arg {
	__u32 ref;
	__u32 user_addr;
	__u32 size;
	__u32 reserved[6];
};

struct chunkmem_query {
	__u32 ref;
	__u32 size;
	__s32 owner;
	__u32 reserved;
};

#define CHUNKMEM_IOC_ALLOC_NOCACHE _IOWR('C', 12, struct chunkmem_arg)
#define CHUNKMEM_IOC_FREE _IOW('C', 3, struct chunkmem_arg)
#define CHUNKMEM_IOC_QUERY _IOWR('C', 64, struct chunkmem_query)

/* References stay below this, so that ref * page size fits a 32-bit offset. */
#define CHUNKMEM_MAX_REF (1u << 19)

#endif
/* clang-format on */
