// SPDX-License-Identifier: ISC
#include "file_systems.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <sys/utsname.h>
#include <unistd.h>

#include "system.h"

namespace probe_lab {

namespace {

step lay_out(const std::string &dir)
{
	return {verb::lay_out, {dir}};
}

step lay_out_linked(const std::string &dir)
{
	return {verb::lay_out_linked, {dir}};
}

step make_dirs(std::vector<std::string> dirs)
{
	return {verb::make_dirs, std::move(dirs)};
}

step sparse_file(const std::string &path, int mib)
{
	return {verb::sparse_file, {path, std::to_string(mib)}};
}

step run(std::vector<std::string> argv)
{
	return {verb::run, std::move(argv)};
}

step mount(const std::string &type, const std::string &options)
{
	return {verb::mount, {type, "mnt", options}};
}

step remount_read_only()
{
	return {verb::remount_read_only, {"mnt"}};
}

step mount_loop(const std::string &type)
{
	return {verb::mount_loop, {type, "image", "mnt"}};
}

step attach_loop()
{
	return {verb::attach_loop, {"image"}};
}

step serve(std::vector<std::string> argv)
{
	argv.emplace_back("mnt");
	return {verb::serve, std::move(argv)};
}

}  // namespace

const std::vector<file_system> &file_systems()
{
	// Images are made on the holder's scratch tmpfs, so they go with it.
	static const std::vector<file_system> table = {
	    {"tmpfs", "tmpfs", false, {mount("tmpfs", "mode=0755"), lay_out("mnt")}},
	    {"tmpfs_read_only",
	     "tmpfs",
	     false,
	     {mount("tmpfs", "mode=0755"), lay_out("mnt"), remount_read_only()}},
	    // The root and quarvel, home and test take every inode there is.
	    {"tmpfs_full",
	     "tmpfs",
	     false,
	     {mount("tmpfs", "mode=0755,nr_inodes=4"), lay_out("mnt")}},
	    {"ramfs", "ramfs", false, {mount("ramfs", "mode=0755"), lay_out("mnt")}},
	    {"ext2",
	     "ext2",
	     true,
	     {sparse_file("image", 16), run({"mkfs.ext2", "-q", "image"}), mount_loop("ext2"),
	      lay_out("mnt")}},
	    {"ext3",
	     "ext3",
	     true,
	     {sparse_file("image", 16), run({"mkfs.ext3", "-q", "image"}), mount_loop("ext3"),
	      lay_out("mnt")}},
	    {"ext4",
	     "ext4",
	     true,
	     {sparse_file("image", 16), run({"mkfs.ext4", "-q", "image"}), mount_loop("ext4"),
	      lay_out("mnt")}},
	    // mkfs.xfs refuses anything smaller than 300 MiB.
	    {"xfs",
	     "xfs",
	     true,
	     {sparse_file("image", 300), run({"mkfs.xfs", "-q", "image"}), mount_loop("xfs"),
	      lay_out("mnt")}},
	    {"btrfs",
	     "btrfs",
	     true,
	     {sparse_file("image", 128), run({"mkfs.btrfs", "-q", "image"}), mount_loop("btrfs"),
	      lay_out("mnt")}},
	    {"squashfs",
	     "squashfs",
	     true,
	     {lay_out("seed"),
	      run({"mksquashfs", "seed", "image", "-noappend", "-quiet", "-no-progress"}),
	      mount_loop("squashfs")}},
	    {"erofs",
	     "erofs",
	     true,
	     {lay_out("seed"), run({"mkfs.erofs", "--quiet", "image", "seed"}),
	      mount_loop("erofs")}},
	    {"overlay",
	     "overlay",
	     false,
	     {make_dirs({"lower", "upper", "work"}), lay_out("lower"),
	      mount("overlay", "lowerdir=lower,upperdir=upper,workdir=work")}},
	    {"overlay_link_in_lower",
	     "overlay",
	     false,
	     {make_dirs({"lower", "upper", "work"}), lay_out_linked("lower"),
	      mount("overlay", "lowerdir=lower,upperdir=upper,workdir=work")}},
	    // With no upper layer, overlay wants two lower ones.
	    {"overlay_read_only",
	     "overlay",
	     false,
	     {make_dirs({"lower", "lower2"}), lay_out("lower"),
	      mount("overlay", "lowerdir=lower:lower2")}},
	    {"fat",
	     "fuse",
	     true,
	     {run({"mkfs.vfat", "-C", "image", "8192"}),
	      serve({"fusefat", "-f", "-o", "rw+", "image"}), lay_out("mnt")}},
	    // exfat-fuse wants a block device, not an image file; -d (debug) is
	    // its one way to stay in the foreground.
	    {"exfat",
	     "fuse",
	     true,
	     {sparse_file("image", 16), run({"mkfs.exfat", "image"}), attach_loop(),
	      serve({"mount.exfat-fuse", "-d", "{loop}"}), lay_out("mnt")}},
	    // An image has no disk geometry; saying so spares mkntfs's warnings.
	    {"ntfs",
	     "fuse",
	     true,
	     {sparse_file("image", 16),
	      run({"mkntfs", "-q", "-F", "-Q", "-s", "512", "-p", "0", "-H", "1", "-S", "1",
	           "image"}),
	      serve({"ntfs-3g", "-o", "no_detach", "image"}), lay_out("mnt")}},
	    {"fuse2fs",
	     "fuse",
	     true,
	     {sparse_file("image", 16), run({"mkfs.ext4", "-q", "image"}),
	      serve({"fuse2fs", "-f", "image"}), lay_out("mnt")}},
	    {"bindfs",
	     "fuse",
	     true,
	     {make_dirs({"source"}), serve({"bindfs", "-f", "source"}), lay_out("mnt")}},
	    {"squashfuse",
	     "fuse",
	     true,
	     {lay_out("seed"),
	      run({"mksquashfs", "seed", "image", "-noappend", "-quiet", "-no-progress"}),
	      serve({"squashfuse", "-f", "image"})}},
	    {"squashfuse_ro",
	     "fuse",
	     true,
	     {lay_out("seed"),
	      run({"mksquashfs", "seed", "image", "-noappend", "-quiet", "-no-progress"}),
	      serve({"squashfuse", "-f", "-o", "ro", "image"})}},
	    {"fuse_overlayfs",
	     "fuse",
	     true,
	     {make_dirs({"lower", "upper", "work"}), lay_out("lower"),
	      serve({"fuse-overlayfs", "-f", "-o", "lowerdir=lower,upperdir=upper,workdir=work"})}},
	    {"unionfs_fuse",
	     "fuse",
	     true,
	     {make_dirs({"upper", "lower"}), lay_out("lower"),
	      serve({"unionfs-fuse", "-f", "-o", "cow", "upper=RW:lower=RO"})}},
	};
	return table;
}

const std::vector<tool> &tools()
{
	// Some print more than one version, of libraries and helpers as well,
	// so the line that holds the tool's own is named.
	static const std::vector<tool> table = {
	    {"mount", "mount", {"--version"}, "util-linux"},
	    {"mkfs.ext2", "e2fsprogs", {"-V"}, "mke2fs"},
	    {"mkfs.ext3", "e2fsprogs", {"-V"}, "mke2fs"},
	    {"mkfs.ext4", "e2fsprogs", {"-V"}, "mke2fs"},
	    {"mkfs.xfs", "xfsprogs", {"-V"}, "mkfs.xfs"},
	    {"mkfs.btrfs", "btrfs-progs", {"--version"}, "btrfs-progs"},
	    {"mksquashfs", "squashfs-tools", {"-version"}, "mksquashfs"},
	    // No version option: the usage that an unknown one brings names it.
	    {"mkfs.erofs", "erofs-utils", {"--version"}, "mkfs.erofs"},
	    {"mkfs.vfat", "dosfstools", {"--help"}, "mkfs.fat"},
	    {"fusefat", "fusefat", {}, ""},
	    {"mkfs.exfat", "exfatprogs", {"-V"}, "exfatprogs"},
	    {"mount.exfat-fuse", "exfat-fuse", {"-V"}, "FUSE exfat"},
	    {"mkntfs", "ntfs-3g", {"-V"}, "mkntfs"},
	    {"ntfs-3g", "ntfs-3g", {"--version"}, "ntfs-3g"},
	    {"fuse2fs", "fuse2fs", {"-V"}, "fuse2fs"},
	    {"bindfs", "bindfs", {"--version"}, "bindfs"},
	    {"squashfuse", "squashfuse", {"-V"}, "squashfuse"},
	    {"fuse-overlayfs", "fuse-overlayfs", {"--version"}, "fuse-overlayfs"},
	    {"unionfs-fuse", "unionfs-fuse", {"--version"}, "unionfs-fuse"},
	};
	return table;
}

const file_system *find_file_system(const std::string &name)
{
	const auto &table = file_systems();
	const auto found = std::find_if(table.begin(), table.end(),
	                                [&](const file_system &fs) { return fs.name == name; });
	return found != table.end() ? &*found : nullptr;
}

namespace {

tool tool_named(const std::string &program)
{
	const auto &table = tools();
	const auto found = std::find_if(table.begin(), table.end(),
	                                [&](const tool &t) { return t.program == program; });
	return found != table.end() ? *found : tool{program, "", {}, ""};
}

bool uses(const file_system &fs, verb what)
{
	return std::any_of(fs.steps.begin(), fs.steps.end(),
	                   [&](const step &s) { return s.what == what; });
}

// Built in, loaded, or a module that mount(2) will have loaded.
bool kernel_has(const std::string &type)
{
	std::string text;
	if (read_file("/proc/filesystems", text)) {
		std::istringstream lines(text);
		std::string line;
		while (std::getline(lines, line))
			if (line.substr(line.find_last_of(" \t") + 1) == type)
				return true;
	}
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

bool user_namespaces_allowed()
{
	std::string text;
	if (read_file("/proc/sys/kernel/unprivileged_userns_clone", text) &&
	    text.rfind('0', 0) == 0)
		return false;
	return !(read_file("/proc/sys/user/max_user_namespaces", text) && text.rfind('0', 0) == 0);
}

// The first word that reads as a version, such as 1.47.0 or 1.3.0+git2022,
// though it follow a "v"; not the 2 of "mke2fs" nor the 3 of "ntfs-3g".
std::string first_version(const std::string &text)
{
	const auto version_char = [](char c) {
		return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '+' ||
		       c == '~' || c == '-';
	};
	for (size_t start = 0; start < text.size();) {
		if (std::isdigit(static_cast<unsigned char>(text[start])) == 0) {
			++start;
			continue;
		}
		size_t end = start;
		while (end < text.size() && version_char(text[end]))
			++end;
		std::string word = text.substr(start, end - start);
		const size_t dot = word.find('.');
		if (dot != std::string::npos && dot + 1 < word.size() &&
		    std::isdigit(static_cast<unsigned char>(word[dot + 1])) != 0 &&
		    word.find_first_not_of("0123456789") == dot)
			return word;
		start = end;
	}
	return {};
}

}  // namespace

std::vector<tool> tools_of(const file_system &fs)
{
	std::vector<tool> found;
	const auto add = [&](const std::string &program) {
		if (std::none_of(found.begin(), found.end(),
		                 [&](const tool &t) { return t.program == program; }))
			found.push_back(tool_named(program));
	};
	for (const step &s : fs.steps) {
		if (s.what == verb::run || s.what == verb::serve)
			add(s.words.at(0));
		else if (s.what == verb::mount_loop)
			add("mount");
	}
	return found;
}

std::string why_not(const file_system &fs)
{
	if (geteuid() != 0) {
		if (fs.needs_root)
			return "needs root";
		if (!user_namespaces_allowed())
			return "needs root or unprivileged user namespaces";
	}
	if (!kernel_has(fs.kernel))
		return "the kernel has no " + fs.kernel;
	if (fs.kernel == "fuse" && access("/dev/fuse", R_OK | W_OK) != 0)
		return "needs /dev/fuse: " + error_text(errno);
	if ((uses(fs, verb::mount_loop) || uses(fs, verb::attach_loop)) &&
	    access("/dev/loop-control", R_OK | W_OK) != 0)
		return "needs loop devices: /dev/loop-control: " + error_text(errno);
	for (const tool &t : tools_of(fs))
		if (find_program(t.program).empty())
			return "needs " + t.program +
			       (t.package.empty() ? "" : " (" + t.package + ")");
	return {};
}

std::string needs(const file_system &fs)
{
	std::string text = fs.needs_root ? "root" : "root or a user namespace";
	text += ", the kernel's " + fs.kernel;
	if (uses(fs, verb::mount_loop) || uses(fs, verb::attach_loop))
		text += ", loop devices";
	for (const tool &t : tools_of(fs))
		text += ", " + t.program + (t.package.empty() ? "" : " (" + t.package + ")");
	return text;
}

std::string tool_version(const tool &t)
{
	if (!t.version_args.empty()) {
		std::vector<std::string> argv{t.program};
		argv.insert(argv.end(), t.version_args.begin(), t.version_args.end());
		const command_result said = run_command(argv, milliseconds(5000));
		// The first line that names a version; many tools print more.
		std::istringstream lines(said.output);
		std::string line;
		while (std::getline(lines, line)) {
			const size_t at = line.find(t.version_line);
			if (at == std::string::npos)
				continue;
			if (std::string version = first_version(line.substr(at)); !version.empty())
				return version;
		}
	}
	if (t.package.empty())
		return {};
	const command_result said =
	    run_command({"dpkg-query", "-W", "-f", "${Version}", t.package}, milliseconds(5000));
	return said.succeeded() ? said.output : "";
}

}  // namespace probe_lab
