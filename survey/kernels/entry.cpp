// SPDX-License-Identifier: ISC
// A kernel's cache entry built, a step at a time.
#include "entry.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "cache.h"
#include "host_programs.h"
#include "initramfs.h"
#include "kernel_image.h"
#include "package.h"

namespace probe_lab {

namespace {

// A few hundred paths a command, within any argument limit.
constexpr size_t files_a_command = 256;

// The package's modules unpacked where they lie, side by side: depmod then
// reads each as it is, where it would unpack each in turn, which was 9 of
// the 10 s that Debian's 6.12 took to make its entry.
std::string unpack_modules(const guest_kernel &k)
{
	std::vector<std::vector<std::string>> commands;
	std::error_code ec;
	const std::string dir = k.root + "/lib/modules/" + k.release;
	for (const compression &c : module_compressions()) {
		std::vector<std::string> files;
		for (std::filesystem::recursive_directory_iterator it(dir, ec), end;
		     !ec && it != end; it.increment(ec))
			if (const std::string path = it->path().string();
			    it->is_regular_file(ec) &&
			    path.ends_with(std::string(".ko") + c.suffix))
				files.push_back(path);
		if (ec)
			return dir + ": " + ec.message();
		for (size_t first = 0; first < files.size(); first += files_a_command) {
			std::vector<std::string> &argv = commands.emplace_back(1, c.program);
			argv.insert(argv.end(), c.in_place.begin(), c.in_place.end());
			const size_t last = std::min(files.size(), first + files_a_command);
			argv.insert(argv.end(), files.begin() + static_cast<long>(first),
			            files.begin() + static_cast<long>(last));
		}
	}
	const std::vector<command_result> said =
	    run_commands(commands, host_program_limit, processors());
	for (size_t i = 0; i < said.size(); ++i)
		if (!said[i].succeeded())
			return "unpacking the modules: " + command_failure(commands[i], said[i]);
	return {};
}

// A package brings no modules.dep: depmod makes it.
std::string make_module_list(const guest_kernel &k)
{
	const std::vector<std::string> argv = {"depmod", "-b", k.root, k.release};
	if (const command_result said = run_command(argv, host_program_limit); !said.succeeded())
		return command_failure(argv, said);
	return {};
}

// False, with the guest's answer failed, where reason names what broke or
// a stop has come.
bool went_well(guest_run &run, const std::string &reason)
{
	if (!reason.empty())
		run.g.answer.fail(reason);
	else if (run.stop != 0)
		run.g.answer.stopped();
	return run.g.answer.going();
}

}  // namespace

bool build_entry(guest_run &run, const std::string &dir)
{
	guest &g = run.g;
	const guest_kernel &k = g.kernel;
	const std::vector<std::string> &modules = run.plan.module_names;
	if (k.package) {
		run.set_phase(guest_phase::unpack);
		// A package of no kernel that we can run says why in the answer.
		if (!went_well(run, unpack_package(g, run.work)))
			return false;
	}
	run.set_phase(guest_phase::initramfs);
	if (k.package)
		for (const auto step : {unpack_modules, make_module_list})
			if (!went_well(run, step(k)))
				return false;
	if (!has_9p(k.root, k.release)) {
		g.answer.reason = "no 9p in this kernel";
		return false;
	}
	return went_well(run, write_initramfs(k.root, k.release, modules, dir + "/initramfs")) &&
	       went_well(run, place_kernel(k.vmlinuz, run.work, dir + "/kernel")) &&
	       went_well(run, seal_entry(dir, k.identity, modules));
}

}  // namespace probe_lab
