// SPDX-License-Identifier: ISC
// What this machine has for the rows: its kernel's file systems and
// modules, user namespaces, a guest's shares, memory.
#include "machine.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <sys/utsname.h>
#include <unistd.h>

#include "file_systems.h"
#include "system.h"

namespace probe_lab {

bool running_kernel_has(const std::string &type)
{
	std::string text;
	if (read_file("/proc/filesystems", text)) {
		for (const std::string &line : lines_of(text, cut::lines))
			if (line.substr(line.find_last_of(" \t") + 1) == type)
				return true;
	}
	// A module loaded already, as a guest loads them all at its start.
	if (access(("/sys/module/" + type).c_str(), F_OK) == 0)
		return true;
	struct utsname u {};
	if (uname(&u) != 0 ||
	    !read_file(std::string("/lib/modules/") + u.release + "/modules.dep", text))
		return false;
	// A line "kernel/fs/xfs/xfs.ko.xz: dependencies"; the module may be compressed.
	const std::string module = "/" + type + ".ko";
	for (size_t at = text.find(module); at != std::string::npos;
	     at = text.find(module, at + 1)) {
		const size_t after = text.find_first_of(":\n", at);
		if (after != std::string::npos && text[after] == ':' &&
		    text.find('/', at + 1) > after)
			return true;
	}
	return false;
}

std::string missing_from_running_kernel(const file_system &fs)
{
	if (!running_kernel_has(fs.kernel))
		return fs.kernel;
	for (const std::string &module : fs.modules)
		if (!running_kernel_has(module))
			return module;
	return {};
}

bool user_namespaces_allowed()
{
	std::string text;
	if (read_file("/proc/sys/kernel/unprivileged_userns_clone", text) &&
	    text.rfind('0', 0) == 0)
		return false;
	return !(read_file("/proc/sys/user/max_user_namespaces", text) && text.rfind('0', 0) == 0);
}

// Whether a share of this type and tag is this machine's: 9p says each
// device's tag, virtiofs its mounts' tags from 6.9 on, and before that
// only that a device is there (virtio's device 26), which it can mount
// once a driver holds it.
bool has_share(const std::string &type, const std::string &tag)
{
	namespace fs = std::filesystem;
	std::error_code ec;
	if (type == "virtiofs" && fs::is_directory("/sys/fs/virtiofs", ec)) {
		for (const fs::directory_entry &e :
		     fs::directory_iterator("/sys/fs/virtiofs", ec)) {
			std::string text;
			if (read_file(e.path().string() + "/tag", text) &&
			    text.substr(0, text.find('\n')) == tag)
				return true;
		}
		return false;
	}
	for (const fs::directory_entry &e : fs::directory_iterator("/sys/bus/virtio/devices", ec)) {
		std::string text;
		if (type == "9p" && read_file(e.path().string() + "/mount_tag", text) &&
		    text.substr(0, text.find_first_of(std::string("\n\0", 2))) == tag)
			return true;
		if (type == "virtiofs" && read_file(e.path().string() + "/device", text) &&
		    text.rfind("0x001a", 0) == 0 && fs::exists(e.path() / "driver", ec))
			return true;
	}
	return false;
}

// MemTotal, or as much as any row wants where it cannot be read.
long memory_mib()
{
	std::ifstream meminfo("/proc/meminfo");
	for (std::string line; std::getline(meminfo, line);) {
		std::istringstream fields(line);
		std::string key;
		long kib = 0;
		if (fields >> key >> kib && key == "MemTotal:")
			return kib / 1024;
	}
	return std::numeric_limits<long>::max();
}

}  // namespace probe_lab
