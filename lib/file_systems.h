// SPDX-License-Identifier: ISC
// The file systems that the probe is run on: how each is made, mounted and
// laid out, and what this machine needs for it. Adding one is one row.

#pragma once

#include <string>
#include <utility>
#include <vector>

namespace probe_lab {

// One step of making a file system, taken in order by the process that
// holds it, in its own mount namespace, from a fresh tmpfs of its own (the
// scratch) as working directory. Paths are relative to the scratch; the
// probe runs in "mnt" there, which the holder makes first.
enum class verb {
	lay_out,            // an empty quarvel/home/test under words[0]
	lay_out_linked,     // the same, holding the probe's link already
	make_dirs,          // each word a directory
	sparse_file,        // words: path, size in MiB
	write_file,         // a new file holding the step's input; words: its path
	run,                // a program, which must end well; words: its argv
	mount,              // by mount(2); words: type, target, options
	remount_read_only,  // words: target
	mount_loop,         // util-linux's mount -o loop; words: type, image, target
	attach_loop,        // a loop device that detaches itself once unused; words: image
	serve,              // a FUSE server in the foreground; words: its argv, naming mnt
	// A FUSE server with no foreground mode, such as mount.davfs, which
	// mounts, leaves a daemon behind and exits; words: its argv, naming mnt.
	// It runs in a PID namespace of its own, whose first process is ours and
	// reaps the daemon: when that one goes, at the teardown or with the
	// holder, the kernel ends all that is left in there.
	serve_daemonizing,
	// A server that later steps reach on 127.0.0.1, in the foreground, up
	// until the teardown; words: the port it listens on, then its argv.
	// It gets a network of the row's own, which no other row nor the host shares.
	daemon,
	// A directory that a daemon insists on, such as sshd's /run/sshd or
	// nfsd's /var/lib/nfs/v4recovery, in this namespace alone: a fresh tmpfs
	// over its parent, the first time that parent is named, with the scratch
	// bound back in place should it lie below (a guest's scratch is on its
	// own /run). Before any mount: one made earlier is not bound back.
	// Words: its absolute path.
	runtime_dir,
	// A file of the scratch bound over one of the machine's, in this
	// namespace alone, for a daemon that reads only that path, such as
	// sshd the shadow entry of its user; words: the file, then its target.
	bind_file,
};

// What a row's scratch holds beyond its images, and what a tmpfs of the
// row's own holds: room for any probe's work, and a bound on it.
constexpr int scratch_room_mib = 64;

struct step {
	step(verb what_, std::vector<std::string> words_,
	     std::vector<std::string> environment_ = {}, std::string input_ = {})
	    : what(what_), words(std::move(words_)), environment(std::move(environment_)),
	      input(std::move(input_))
	{
	}

	verb what;
	// "{loop}" names the device attach_loop attached; "{scratch}", within a
	// word or the input, is the scratch's absolute path, for a server that
	// changes directory.
	std::vector<std::string> words;
	// A program's or a server's: NAME=VALUE words added to its environment,
	// and what it reads on its standard input (else /dev/null), such as a
	// password; a few words, not more than a pipe holds. A written file's
	// content, of any size.
	std::vector<std::string> environment;
	std::string input;
};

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
	// The programs that its steps start as servers, each the row's own.
	std::vector<std::string> servers = {};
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

// A program that rows run, and how it tells its version.
struct tool {
	std::string program;
	std::string package;                    // Debian's package that brings it
	std::vector<std::string> version_args;  // none: ask the package manager
	std::string version_line;               // what the line with its version holds
};

const std::vector<file_system> &file_systems();
const std::vector<tool> &tools();

const file_system *find_file_system(const std::string &name);

// The name of the row's group, as --list prints it.
const char *group_of(const file_system &fs);

// The row's tools, from tools(), in its order.
std::vector<tool> tools_of(const file_system &fs);

// Whether the running kernel can mount this type: built in, loaded, or a
// module of its own that mount(2) would load.
bool running_kernel_has(const std::string &type);

// The first of the row's file system and modules that the running kernel
// lacks, or empty.
std::string missing_from_running_kernel(const file_system &fs);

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

// The tool's version as it tells it, or as its package has it; empty if
// neither says.
std::string tool_version(const tool &t);

}  // namespace probe_lab
