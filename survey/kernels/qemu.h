// SPDX-License-Identifier: ISC
// QEMU's command line for a guest, made from what the guest is to be and
// nothing else, so that every setting is seen, and tested, in one place.

#pragma once

#include <string>
#include <vector>

namespace probe_lab {

enum class accel { kvm, tcg };

// A writable 9p share of a host directory.
struct share_9p {
	std::string tag;
	std::string path;
	std::string security_model;  // QEMU's: passthrough, mapped-xattr, ...
};

const char *accel_name(accel a);
// The processor that QEMU gives the guest.
const char *cpu_model(accel a);

struct qemu_plan {
	std::string qemu;  // the program, as PATH finds it
	accel with = accel::tcg;
	int cpus = 1;
	int mib = 512;
	std::string bios;    // empty: QEMU's own
	std::string kernel;  // the uncompressed ELF image, or a bzImage
	std::string initramfs;
	std::string console;  // files: the kernel's console, and the answer port
	std::string answers;
	std::string plan_port;  // two FIFOs, this with .in and .out, for the plan
	std::string qmp;        // a socket for QMP; empty: none
	std::string incoming;   // a saved guest to start from, on standard input; empty: boot
	std::string host_root;  // shared read-only over 9p as "host"
	std::vector<share_9p> shares;
	// The guest's memory a shared file, as virtiofsd must reach into it;
	// private memory is quicker under TCG.
	bool shared_memory = false;
};

// The kernel's command line: what a run of the rows needs, and what the
// measures showed to cost boot time for nothing the rows look at.
std::string kernel_command_line(const qemu_plan &plan);

std::vector<std::string> qemu_argv(const qemu_plan &plan);

// A value inside one of QEMU's "key=value,..." options: a comma doubled.
std::string qemu_option_value(const std::string &value);

// A word as /bin/sh reads it back, whatever it holds.
std::string shell_quoted(const std::string &word);

}  // namespace probe_lab
