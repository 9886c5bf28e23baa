// SPDX-License-Identifier: ISC
// A kernel's cache entry built, a step at a time.
#include "entry.h"

#include <cerrno>

#include "cache.h"
#include "initramfs.h"
#include "kernel_image.h"
#include "package.h"
#include "tools.h"

namespace probe_lab {

namespace {

// A package brings no modules.dep: depmod makes it.
std::string make_module_list(const guest &g)
{
	const std::vector<std::string> argv = {"depmod", "-b", g.root, g.release};
	if (const command_result said = run_command(argv, tool_limit); !said.succeeded())
		return command_failure(argv, said);
	return {};
}

std::string unpack(guest &g, const std::string &work)
{
	std::string failure = unpack_package(g, work);
	return failure.empty() && !g.reason.empty() ? cannot_run : failure;
}

}  // namespace

std::string build_entry(guest &g, const guest_plan &plan, const std::string &work,
                        const std::string &dir, const volatile std::sig_atomic_t &stop,
                        clock_type::time_point &since)
{
	if (g.package) {
		set_phase(g, guest_phase::unpack, since);
		if (std::string failure = unpack(g, work); !failure.empty())
			return failure;
	}
	if (stop != 0)
		return "stopped";
	set_phase(g, guest_phase::initramfs, since);
	if (std::string failure = g.package ? make_module_list(g) : ""; !failure.empty())
		return failure;
	if (!has_9p(g.root, g.release)) {
		g.reason = "no 9p in this kernel";
		return cannot_run;
	}
	if (std::string failure =
	        write_initramfs(g.root, g.release, plan.module_names, work, dir + "/initramfs");
	    !failure.empty() || stop != 0)
		return stop != 0 ? "stopped" : failure;
	if (std::string failure = place_kernel(g.vmlinuz, work, dir + "/kernel"); !failure.empty())
		return failure;
	if (!write_file(dir + "/source", entry_source(g.identity, plan.module_names)))
		return dir + "/source: " + error_text(errno);
	return {};
}

}  // namespace probe_lab
