// SPDX-License-Identifier: ISC
// The guest's initramfs, of its kernel's modules and its first process.
#include "initramfs.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <utility>

#include <unistd.h>

#include "cpio.h"
#include "guest_protocol.h"
#include "host_programs.h"
#include "system.h"

namespace probe_lab {

namespace {

// Needed to mount the host's root at all; without them, no guest.
constexpr const char *nine_p_modules[] = {"9p", "9pnet_virtio", "virtio_pci"};

std::vector<std::string> show_depends(const std::string &root, const std::string &release,
                                      const std::string &name)
{
	return {"modprobe", "-d", root, "-S", release, "--show-depends", name};
}

// modprobe's answer for each name, asked side by side.
std::vector<command_result> dependencies(const std::string &root, const std::string &release,
                                         const std::vector<std::string> &names)
{
	std::vector<std::vector<std::string>> asks;
	asks.reserve(names.size());
	for (const std::string &name : names)
		asks.push_back(show_depends(root, release, name));
	return run_commands(asks, host_program_limit, processors());
}

// For each name, the modules to load, each after what it needs, as
// modprobe orders them: the guest loads each list side by side with the
// others.
std::vector<std::vector<std::string>> module_lists(const std::string &root,
                                                   const std::string &release,
                                                   const std::vector<std::string> &names)
{
	std::vector<std::vector<std::string>> lists;
	// "insmod <root>/lib/modules/<release>/<path> [options]": the root
	// may hold spaces, the path below it never does.
	const std::string dir = (root == "/" ? "" : root) + "/lib/modules/" + release + "/";
	const std::string lead = "insmod " + dir;
	// One name at a time: given several, modprobe stops at the first it
	// lacks. A name this kernel has no module of (built in, or absent) is
	// no fault here: the guest's own row says what its kernel lacks.
	for (const command_result &said : dependencies(root, release, names)) {
		std::vector<std::string> list;
		for (const std::string &line : lines_of(said.output, cut::lines))
			if (line.rfind(lead, 0) == 0)
				list.push_back(
				    dir + line.substr(lead.size(),
				                      line.find(' ', lead.size()) - lead.size()));
		if (!list.empty())
			lists.push_back(list);
	}
	return lists;
}

// A module as the initramfs holds it: where it lies, its name inside, less
// the suffix of its compression, and how it is compressed, if it is.
struct module_file {
	std::string path;
	std::string inside;
	const compression *packed = nullptr;
};

module_file module_file_of(const std::string &path, const std::string &prefix)
{
	module_file file{path, path.substr(prefix.size())};
	for (const compression &c : module_compressions()) {
		if (!file.inside.ends_with(c.suffix) || file.inside == c.suffix)
			continue;
		file.inside.resize(file.inside.size() - std::string(c.suffix).size());
		file.packed = &c;
		break;
	}
	return file;
}

// Each module once, unpacked side by side where it was compressed, under
// the name it has inside the initramfs; the lists then name it so.
std::string add_modules(cpio_writer &cpio, std::vector<std::vector<std::string>> &lists,
                        const std::string &root)
{
	std::map<std::string, size_t> index;  // of each module in files
	std::vector<module_file> files;
	const std::string prefix = root == "/" ? "" : root;
	for (std::vector<std::string> &list : lists)
		for (std::string &module : list) {
			const auto [at, added] = index.emplace(module, files.size());
			if (added)
				files.push_back(module_file_of(module, prefix));
			module = files[at->second].inside;
		}
	std::vector<std::vector<std::string>> unpacks;
	for (const module_file &file : files)
		if (file.packed != nullptr) {
			std::vector<std::string> &argv =
			    unpacks.emplace_back(1, file.packed->program);
			argv.insert(argv.end(), file.packed->to_output.begin(),
			            file.packed->to_output.end());
			argv.push_back(file.path);
		}
	const std::vector<command_result> unpacked =
	    run_commands(unpacks, host_program_limit, processors());
	size_t next = 0;
	for (const module_file &file : files) {
		std::string bytes;
		if (file.packed != nullptr) {
			const command_result &said = unpacked[next];
			if (!said.succeeded())
				return "unpacking " + file.path + ": " +
				       command_failure(unpacks[next], said);
			bytes = said.output;
			++next;
		} else if (std::string reason; !read_file(file.path, bytes, &reason)) {
			return reason;
		}
		cpio.add(file.inside, bytes, 0644);
	}
	return {};
}

}  // namespace

bool has_9p(const std::string &root, const std::string &release)
{
	const std::vector<command_result> said = dependencies(
	    root, release,
	    std::vector<std::string>(std::begin(nine_p_modules), std::end(nine_p_modules)));
	return std::all_of(said.begin(), said.end(),
	                   [](const command_result &one) { return one.succeeded(); });
}

std::string write_initramfs(const std::string &root, const std::string &release,
                            const std::vector<std::string> &row_modules, const std::string &path)
{
	std::vector<std::string> names(std::begin(nine_p_modules), std::end(nine_p_modules));
	for (const char *name : guest_protocol::answer_port_modules)
		if (std::find(names.begin(), names.end(), name) == names.end())
			names.emplace_back(name);
	names.insert(names.end(), row_modules.begin(), row_modules.end());
	std::vector<std::vector<std::string>> lists = module_lists(root, release, names);
	cpio_writer cpio(path);
	if (std::string reason = add_modules(cpio, lists, root); !reason.empty())
		return reason;
	cpio.add(guest_protocol::modules_file, guest_protocol::encode_lists(lists), 0644);
	if (!cpio.finish())
		return path + ": " + error_text(errno);
	return {};
}

std::string write_guest_initramfs(const std::string &modules, const std::string &init,
                                  const std::string &work, const std::string &path)
{
	std::string reason;
	std::string bytes;
	if (!read_file(modules, bytes, &reason))
		return reason;
	const std::string own = work + "/own.cpio";
	cpio_writer cpio(own);
	cpio.add(guest_protocol::init_path, init, 0755);
	std::string own_bytes;
	if (!cpio.finish() || !read_file(own, own_bytes) ||
	    !write_file(path, bytes.append(own_bytes), opening::emptied))
		return path + ": " + error_text(errno);
	return {};
}

}  // namespace probe_lab
