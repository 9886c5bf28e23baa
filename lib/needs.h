// SPDX-License-Identifier: ISC
// What a row needs, and what this machine lacks of it.

#pragma once

#include <string>

namespace probe_lab {

struct file_system;

// What a machine lacks for a row, by kind: what would run the rows that
// want one kind is said once, for all of them.
enum class need_kind {
	none,
	root,
	user_namespaces,
	kernel,        // a file system or module of the kernel's
	share,         // a guest's share
	fuse_device,   // /dev/fuse open to us
	loop_devices,  // /dev/loop-control
	tool,          // a program, from its package
	memory,
	guest,  // a guest of the survey's, for a server that is the machine's
};

struct unmet_need {
	need_kind kind = need_kind::none;
	std::string what;    // the module, the package or the program wanted
	std::string reason;  // as people read it; empty where nothing is wanted
};

// What this machine lacks for the file system, the first of it, or none.
unmet_need unmet_need_of(const file_system &fs);

// Its reason: "needs root", "this kernel has no xfs", "needs mkfs.xfs
// (xfsprogs)", or empty if it can.
std::string why_not(const file_system &fs);

// Why the guests of this survey cannot run the row either, or empty: it is
// not run as root, and the row's share needs QEMU to be.
std::string why_not_in_guests(const file_system &fs);

// What why_not says of a file system or module that the kernel lacks.
std::string kernel_lacks(const std::string &missing);

// What the row needs, for people: "root, the kernel's ext4, mkfs.ext4 (e2fsprogs), ..."
std::string needs(const file_system &fs);

}  // namespace probe_lab
