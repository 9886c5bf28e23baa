// SPDX-License-Identifier: ISC
// The file systems that the probe is run on: how each is made, mounted and
// laid out, and what it needs. Adding one is one entry.

#pragma once

#include <string>
#include <vector>

// What can be asked of a row, beside the table.
#include "machine.h"
#include "needs.h"
#include "row_tools.h"
#include "step.h"

namespace probe_lab {

// The writable shares that a guest of the survey gives the rows that name
// them, each of a host directory made fresh for it: 9p under two of QEMU's
// security models, which keep what the guest writes each its own way, and
// virtiofs, served by a virtiofsd of the guest's own.
namespace share_tags {
inline constexpr const char *mapped_xattr = "mapped_xattr";
inline constexpr const char *passthrough = "passthrough";
inline constexpr const char *virtiofs = "virtiofs";
}  // namespace share_tags

// The groups that rows fall into, in the order that --list prints them.
enum class row_group {
	kernel,   // a kernel file system on this machine alone
	network,  // a kernel file system that reaches another machine
	fuse,     // a FUSE server, whatever it serves
};
constexpr const char *row_groups[] = {"kernel", "network", "FUSE"};

// A row of the table: what it needs, each by name, then how it is made.
struct file_system {
	std::string name;
	row_group group = row_group::kernel;
	std::string kernel;  // the kernel file system it rests on; "fuse" for a FUSE server
	// What else the row asks of the kernel, such as the NFS server beside
	// the client: modules that mount(2) would not load by itself.
	std::vector<std::string> modules = {};
	// What its kernel file system asks for on demand, of a modprobe that a
	// guest has not: loaded by hand there. A host loads them itself.
	std::vector<std::string> guest_modules = {};
	// The programs that its steps run, in the order they first run them,
	// each of tools(), whose package brings it.
	std::vector<std::string> tools = {};
	bool needs_root = false;  // else a user namespace of its own will do
	// MemTotal that its tools want, where that is more than a small machine
	// or a guest has.
	long memory_mib = 0;
	// The programs that start as its servers: its steps', each the row's
	// own, or its shared server's.
	std::vector<std::string> servers = {};
	// The shared server that it reaches, by name; empty: none.
	std::string shared = {};
	// Its server is the kernel's, one for the whole machine and on the
	// machine's own network, as ksmbd is: no network of the row's own, so it
	// runs only in a guest of the survey's.
	bool machine_wide = false;
	// The tag of a share that a guest of the survey gives the row to mount;
	// empty: none. Elsewhere the row cannot run.
	std::string share = {};
	// Why no guest of a survey that is not run as root can serve that share
	// either; empty where one can. Such a row is not asked of the guests.
	std::string share_needs_root = {};
	std::vector<step> steps = {};
};

const std::vector<file_system> &file_systems();

// A server that rows share, each row with a share of its own there, so
// that no row's answer rests on another's: started once, before the first
// of them is made, and stopped after the last. Its steps are taken as a
// row's, made for the rows that share it; theirs then run in its network,
// seeing its scratch as "{shared}".
struct shared_server {
	std::string name;
	std::vector<step> (*steps)(const std::vector<std::string> &rows);

	// What its holder makes, as a row of its own, for those rows.
	file_system holding(const std::vector<std::string> &rows) const;
};

const std::vector<shared_server> &shared_servers();

const shared_server *find_shared_server(const std::string &name);

const file_system *find_file_system(const std::string &name);

// The name of the row's group, as --list prints it.
const char *group_of(const file_system &fs);

}  // namespace probe_lab
