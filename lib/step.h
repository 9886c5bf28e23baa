// SPDX-License-Identifier: ISC
// A step of making a file system, as the holder takes it.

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
	lay_out,            // an empty quarvel/home/test under arguments[0]
	lay_out_linked,     // the same, holding the probe's link already
	make_dirs,          // each argument a directory
	sparse_file,        // arguments: path, size in MiB
	write_file,         // a new file holding the step's input; arguments: its path
	run,                // a program, which must end well; arguments: its argv
	mount,              // by mount(2); arguments: type, target, options
	remount_read_only,  // arguments: target
	mount_loop,         // util-linux's mount -o loop; arguments: type, image, target
	attach_loop,        // a loop device that detaches itself once unused; arguments: image
	serve,              // a FUSE server in the foreground; arguments: its argv, naming mnt
	// A FUSE server with no foreground mode, such as mount.davfs, which
	// mounts, leaves a daemon behind and exits; arguments: its argv, naming mnt.
	// It runs in a PID namespace of its own, whose first process is ours and
	// reaps the daemon: when that one goes, at the teardown or with the
	// holder, the kernel ends all that is left in there.
	serve_daemonizing,
	// A server that later steps reach on 127.0.0.1, in the foreground, up
	// until the teardown; arguments: the port it listens on, then its argv.
	// Port 0: one that the kernel reaches otherwise, such as nfsdcld by its
	// pipe, not waited for. It gets a network of the row's own, which no
	// other row nor the host shares.
	daemon,
	// A directory that a daemon insists on, such as sshd's /run/sshd or
	// nfsd's /var/lib/nfs/v4recovery, in this namespace alone: a fresh tmpfs
	// over its parent, the first time that parent is named, with the scratch
	// bound back in place should it lie below (a guest's scratch is on its
	// own /run). Before any mount: one made earlier is not bound back.
	// Arguments: its absolute path.
	runtime_dir,
	// A file of the scratch bound over one of the machine's, in this
	// namespace alone, for a daemon that reads only that path, such as
	// sshd the shadow entry of its user; arguments: the file, then its target.
	bind_file,
};

// What a row's scratch holds beyond its images, and what a tmpfs of the
// row's own holds: room for any probe's work, and a bound on it.
constexpr int scratch_room_mib = 64;

struct step {
	step(verb action_, std::vector<std::string> arguments_,
	     std::vector<std::string> environment_ = {}, std::string input_ = {})
	    : action(action_), arguments(std::move(arguments_)),
	      environment(std::move(environment_)), input(std::move(input_))
	{
	}

	verb action;
	// "{loop}" names the device attach_loop attached; "{scratch}", within a
	// argument or the input, is the scratch's absolute path, for a server that
	// changes directory; "{shared}", within an argument, that of the scratch
	// of the server that the row shares.
	std::vector<std::string> arguments;
	// A program's or a server's: NAME=VALUE words added to its environment,
	// and what it reads on its standard input (else /dev/null), such as a
	// password; a few words, not more than a pipe holds. A written file's
	// content, of any size.
	std::vector<std::string> environment;
	std::string input;
};

// Its first words on one line, as a person knows the step from the table:
// "mkfs.ext4 -q image", "sh -c pass=... ...".
std::string first_words(const step &s);

}  // namespace probe_lab
