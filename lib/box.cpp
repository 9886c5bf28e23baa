// SPDX-License-Identifier: ISC
// A probe run's box: the row's own mount namespace, copied, where nothing
// of the survey's directory but the row's stands; a PID namespace of its
// own with a /proc that shows it alone, emptied as the run ends.
#include "box.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "probe.h"
#include "system.h"

namespace probe_lab {

namespace {

void join(const std::string &path, int type)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0 || setns(fd, type) != 0)
		child_failed("joining " + path);
	close(fd);
}

// Within the copy, the survey's directory is a tmpfs of the box's own that
// holds the row's directory alone: another row's mount point, removed
// from here, would cut that row's mounts loose.
void cover(const box_place &place)
{
	// The row's directory stays reachable through our working directory.
	if (chdir(place.kept.c_str()) != 0)
		child_failed("chdir " + place.kept);
	if (mount("tmpfs", place.covered.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
	          "mode=0700,size=64k,nr_inodes=16") != 0)
		child_failed("covering " + place.covered);
	if (mkdir(place.kept.c_str(), 0700) != 0)
		child_failed("mkdir " + place.kept);
	if (mount(".", place.kept.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
		child_failed("binding " + place.kept);
	if (chdir("/") != 0)
		child_failed("chdir /");
}

// The box's first process: the kernel kills all that the box holds when
// it dies, and it dies with us.
[[noreturn]] void keep_box(int ready_fd)
{
	close_all_but({ready_fd});
	// Orphans of the probe come to us: reaped by the kernel, as they end.
	(void)signal(SIGCHLD, SIG_IGN);
	const bool mounted =
	    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
	write_line(ready_fd, outcome_line(mounted ? outcome::ran : outcome::failed,
	                                  "a /proc of its own: " + error_text(errno)));
	close(ready_fd);
	for (;;)
		pause();
}

}  // namespace

pid_t enter_box(const box_place &place)
{
	const std::string holder = "/proc/" + std::to_string(place.holder);
	// Joining a namespace puts us at its first root: the holder's may be
	// below, as where a guest's survey runs chrooted.
	const int root = open((holder + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (root < 0)
		child_failed(holder + "/root");
	if (place.user != 0)
		join(holder + "/ns/user", CLONE_NEWUSER);
	join(holder + "/ns/mnt", CLONE_NEWNS);
	if (fchdir(root) != 0 || chroot(".") != 0)
		child_failed("the holder's root");
	close(root);
	// A copy of the row's namespace: what the box mounts stays in it.
	if (unshare(CLONE_NEWNS) != 0)
		child_failed("unshare CLONE_NEWNS");
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		child_failed("making the box's mounts private");
	cover(place);
	const answering_child first = fork_answering(
	    [](int ready_fd) -> int { keep_box(ready_fd); }, {SIGKILL, CLONE_NEWPID});
	if (first.pid < 0)
		child_failed("clone CLONE_NEWPID");
	const std::string said = read_line(first.fd);
	// Until its end of the pipe is closed, a probe could find it in /proc
	// and write on it: wait for the end of file.
	(void)read_line(first.fd);
	close(first.fd);
	if (const told_outcome told = read_outcome(said); told.result != outcome::ran)
		child_failed(said.empty() ? "the box's first process ended" : told.reason, 0);
	// Its /proc is now ours, where it is the first.
	join("/proc/1/ns/pid", CLONE_NEWPID);
	return first.pid;
}

void become_user(const box_place &place)
{
	if (place.user == 0)
		return;
	// The one id of ours that the holder's namespace maps, 0, is place.user.
	if (unshare(CLONE_NEWUSER) != 0)
		child_failed("unshare CLONE_NEWUSER");
	if (!map_one_id(place.user, 0, place.group, 0))
		child_failed("mapping the probe's ids");
}

}  // namespace probe_lab
