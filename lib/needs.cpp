// SPDX-License-Identifier: ISC
// What a row needs, for people, and what this machine lacks of it, with
// the reason that a row not run gives.
#include "needs.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include <unistd.h>

#include "file_systems.h"
#include "machine.h"
#include "row_tools.h"
#include "system.h"

namespace probe_lab {

namespace {

// Stops at the first step with this action; a row without steps uses none.
bool uses(const file_system &fs, verb action)
{
	return std::any_of(fs.steps.begin(), fs.steps.end(),
	                   [&](const step &s) { return s.action == action; });
}

}  // namespace

// The name goes in unchecked, so a caller tests for an empty one first, as machine_wanted does.
std::string kernel_lacks(const std::string &missing)
{
	return "this kernel has no " + missing;
}

// Empty for root whatever the row says, and empty for other users unless share_needs_root holds a
// reason, which ends the text.
std::string why_not_in_guests(const file_system &fs)
{
	return geteuid() != 0 && !fs.share_needs_root.empty()
	           ? "needs root, in a guest too: " + fs.share_needs_root
	           : "";
}

namespace {

// What the survey's user lacks for the row: root, or a user namespace.
unmet_need privilege_wanted(const file_system &fs)
{
	if (geteuid() == 0)
		return {};
	// Asked before needs_root, so that a row with both gives the reason that rules out guests too.
	if (std::string reason = why_not_in_guests(fs); !reason.empty())
		return {need_kind::root, "", reason};
	if (fs.needs_root)
		return {need_kind::root, "", "needs root"};
	if (!user_namespaces_allowed())
		return {need_kind::user_namespaces, "",
		        "needs root or unprivileged user namespaces"};
	return {};
}

// What the machine lacks for it: its kernel's file system, a share, a device.
unmet_need machine_wanted(const file_system &fs)
{
	if (const std::string missing = missing_from_running_kernel(fs); !missing.empty())
		return {need_kind::kernel, missing, kernel_lacks(missing)};
	if (!fs.share.empty() && !has_share(fs.kernel, fs.share))
		return {need_kind::share, fs.share,
		        "needs the share " + fs.share + " that a guest of the survey has" +
		            (fs.kernel == "virtiofs"
		                 ? " where virtiofsd can serve it, as root or in a user namespace"
		                 : "")};
	if (fs.kernel == "fuse" && access("/dev/fuse", R_OK | W_OK) != 0)
		return {need_kind::fuse_device, "/dev/fuse",
		        "needs /dev/fuse: " + error_text(errno)};
	// The steps are looked at first, so a row without loop steps never depends on the device. The
	// text takes errno from the access() that has just failed, so no other call may come between.
	if ((uses(fs, verb::mount_loop) || uses(fs, verb::attach_loop)) &&
	    access("/dev/loop-control", R_OK | W_OK) != 0)
		return {need_kind::loop_devices, "/dev/loop-control",
		        "needs loop devices: /dev/loop-control: " + error_text(errno)};
	return {};
}

// What its tools lack: themselves, or the memory that they want.
unmet_need tools_wanted(const file_system &fs)
{
	// With a package, what names the package and the reason names both: "xfsprogs" and "needs
	// mkfs.xfs (xfsprogs)". Without one, both give the program.
	for (const tool &t : tools_of(fs))
		if (find_program(t.program).empty())
			return {need_kind::tool, t.package.empty() ? t.program : t.package,
			        "needs " + t.program +
			            (t.package.empty() ? "" : " (" + t.package + ")")};
	// Where the memory cannot be read, memory_mib() gives the largest long, so this never holds; a
	// machine with exactly the amount wanted passes too.
	if (fs.memory_mib > memory_mib())
		return {need_kind::memory, fs.name,
		        "needs " + std::to_string(fs.memory_mib) + " MiB of memory for " + fs.name +
		            ", not " + std::to_string(memory_mib())};
	return {};
}

}  // namespace

unmet_need unmet_need_of(const file_system &fs)
{
	// The order decides what is reported: a row that lacks both root and a tool is told of root,
	// and the later checks do not run.
	for (unmet_need (*wanted)(const file_system &) :
	     {privilege_wanted, machine_wanted, tools_wanted})
		if (unmet_need unmet = wanted(fs); unmet.kind != need_kind::none)
			return unmet;
	return {};
}

std::string why_not(const file_system &fs)
{
	return unmet_need_of(fs).reason;
}

// Calls none of the checks above. A row of kernel ext4 with a mount_loop step and mkfs.ext4 gives
// "root or a user namespace, the kernel's ext4, loop devices, mkfs.ext4 (e2fsprogs)".
std::string needs(const file_system &fs)
{
	// needs_root wins over fuse: such a row says only "root" here.
	std::string text = fs.needs_root ? "root"
	                   : fs.kernel == "fuse"
	                       ? "root, or a user namespace and /dev/fuse open to the user"
	                       : "root or a user namespace";
	text += ", the kernel's " + fs.kernel;
	for (const std::string &module : fs.modules)
		text += ", the kernel's " + module;
	if (!fs.share.empty())
		text += ", a guest's share " + fs.share +
		        (fs.share_needs_root.empty() ? "" : " of a survey run as root");
	if (uses(fs, verb::mount_loop) || uses(fs, verb::attach_loop))
		text += ", loop devices";
	for (const tool &t : tools_of(fs))
		text += ", " + t.program + (t.package.empty() ? "" : " (" + t.package + ")");
	return text;
}

}  // namespace probe_lab
