// SPDX-License-Identifier: ISC
// The guest's initramfs, of its kernel's modules and its first process.
#include "initramfs.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <sstream>
#include <utility>

#include <unistd.h>

#include "cpio.h"
#include "guest_protocol.h"
#include "system.h"
#include "tools.h"

namespace probe_lab {

namespace {

// Needed to mount the host's root at all; without them, no guest.
constexpr const char *nine_p_modules[] = {"9p", "9pnet_virtio", "virtio_pci"};

// A module's suffix, and what unpacks it.
constexpr std::pair<const char *, const char *> module_compressions[] = {
    {".xz", "xz"}, {".zst", "zstd"}, {".gz", "gzip"}};

std::vector<std::string> show_depends(const std::string &root, const std::string &release,
                                      const std::string &name)
{
	return {"modprobe", "-d", root, "-S", release, "--show-depends", name};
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
	for (const std::string &name : names) {
		const command_result said =
		    run_command(show_depends(root, release, name), tool_limit);
		std::vector<std::string> list;
		std::istringstream lines(said.output);
		std::string line;
		while (std::getline(lines, line))
			if (line.rfind(lead, 0) == 0)
				list.push_back(
				    dir + line.substr(lead.size(),
				                      line.find(' ', lead.size()) - lead.size()));
		if (!list.empty())
			lists.push_back(list);
	}
	return lists;
}

// A module compressed, as its name says, is unpacked into the work
// directory: source is then there, and inside loses its suffix.
std::string unpack_module(const std::string &module, const std::string &work, std::string &inside,
                          std::string &source)
{
	for (const auto &[suffix, program] : module_compressions) {
		if (!inside.ends_with(suffix) || inside == suffix)
			continue;
		inside.resize(inside.size() - std::string(suffix).size());
		source = work + "/module.ko";
		if (const std::string failure = run_into({program, "-dcq", module}, source);
		    !failure.empty())
			return std::string("unpacking ")
			    .append(module)
			    .append(": ")
			    .append(failure);
	}
	return {};
}

// Each module once, unpacked where it was compressed, under the name it has
// inside the initramfs; the lists then name it so.
std::string add_modules(cpio_writer &cpio, std::vector<std::vector<std::string>> &lists,
                        const std::string &root, const std::string &work)
{
	std::map<std::string, std::string> added;  // where each lies, and its name inside
	const std::string prefix = root == "/" ? "" : root;
	for (std::vector<std::string> &list : lists) {
		for (std::string &module : list) {
			std::string &inside = added[module];
			if (inside.empty()) {
				inside = module.substr(prefix.size());
				std::string source = module;
				if (std::string failure =
				        unpack_module(module, work, inside, source);
				    !failure.empty())
					return failure;
				std::string bytes;
				std::string error;
				if (!read_file(source, bytes, &error))
					return error;
				cpio.add(inside, bytes, 0644);
			}
			module = inside;
		}
	}
	unlink((work + "/module.ko").c_str());
	return {};
}

}  // namespace

bool has_9p(const std::string &root, const std::string &release)
{
	return std::all_of(
	    std::begin(nine_p_modules), std::end(nine_p_modules), [&](const char *name) {
		    return run_command(show_depends(root, release, name), tool_limit).succeeded();
	    });
}

std::string write_initramfs(const std::string &root, const std::string &release,
                            const std::vector<std::string> &row_modules, const std::string &work,
                            const std::string &path)
{
	std::vector<std::string> names(std::begin(nine_p_modules), std::end(nine_p_modules));
	names.insert(names.end(), row_modules.begin(), row_modules.end());
	std::vector<std::vector<std::string>> lists = module_lists(root, release, names);
	cpio_writer cpio(path);
	if (std::string failure = add_modules(cpio, lists, root, work); !failure.empty())
		return failure;
	cpio.add(guest_protocol::modules_file, guest_protocol::encode_lists(lists), 0644);
	if (!cpio.finish())
		return path + ": " + error_text(errno);
	return {};
}

std::string write_guest_initramfs(const std::string &modules, const std::string &init,
                                  const std::string &work, const std::string &path)
{
	std::string failure;
	std::string bytes;
	if (!read_file(modules, bytes, &failure))
		return failure;
	const std::string own = work + "/own.cpio";
	cpio_writer cpio(own);
	cpio.add(guest_protocol::init_path, init, 0755);
	std::string own_bytes;
	if (!cpio.finish() || !read_file(own, own_bytes) ||
	    !write_file(path, bytes.append(own_bytes)))
		return path + ": " + error_text(errno);
	return {};
}

}  // namespace probe_lab
