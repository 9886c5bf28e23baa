// SPDX-License-Identifier: ISC
#include "holder.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "probe.h"

namespace probe_lab {

namespace {

constexpr milliseconds command_limit(120'000);
// A server that has mounted nothing, or a daemon that takes no connection,
// is given up once it has done no work for this long; however long its
// work takes on a busy host, up to command_limit.
constexpr milliseconds idle_limit(15'000);
constexpr milliseconds server_grace(5'000);
// What a daemon served is gone once the rows have unmounted it, so it is
// given less: ksmbd.mountd's worker ends on a signal only once the kernel
// next sends it something, which after the last row may be never, and one
// guest in five or ten then waited the whole of server_grace.
constexpr milliseconds daemon_grace(500);

// How long a server was waited for, as its reason ends.
std::string given_up_after(bool idled)
{
	return idled ? ", and did no work for " + std::to_string(idle_limit.count() / 1000) + " s"
	             : " within " + std::to_string(command_limit.count() / 1000) + " s";
}

// What the row's steps have started and made, which tear_down undoes.
struct row_parts {
	std::vector<std::pair<std::string, pid_t>> servers;
	std::vector<pid_t> daemons;
	std::vector<std::string> private_dirs;  // a tmpfs of this namespace's own on each
	bool own_network = false;
	// The row's servers are the whole machine's, and so are its mounts.
	bool machine_network = false;
	std::vector<int> loop_fds;
	std::vector<int> keeper_fds;  // our ends of the keepers' pipes
	std::string loop_device;
	std::string shared_dir;  // the scratch of the server that the row shares
	int log_fd = -1;
};

std::string make_lay_out(const std::string &dir, bool linked)
{
	// An image's seed is made here; a mount point stands already.
	if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
		return "mkdir " + dir + ": " + error_text(errno);
	std::string path = dir;
	for (const char *part : {"quarvel", "home", "test"}) {
		path += std::string("/") + part;
		if (mkdir(path.c_str(), 0755) != 0)
			return "mkdir " + path + ": " + error_text(errno);
	}
	if (linked && symlink(target_path, (dir + "/" + link_path).c_str()) != 0)
		return "symlink: " + error_text(errno);
	return {};
}

std::string make_sparse_file(const std::string &path, const std::string &mib)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd < 0)
		return "creating " + path + ": " + error_text(errno);
	const off_t size = static_cast<off_t>(std::stoll(mib)) << 20;
	const bool sized = ftruncate(fd, size) == 0;
	const int size_errno = errno;
	close(fd);
	return sized ? "" : "sizing " + path + ": " + error_text(size_errno);
}

// A pipe that holds the text and is closed behind it, to read from; -1,
// with errno, if there is none.
int pipe_holding(const std::string &text)
{
	int ends[2];
	if (pipe2(ends, O_CLOEXEC) != 0)
		return -1;
	const bool written =
	    write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
	const int write_errno = errno;
	close(ends[1]);
	if (written)
		return ends[0];
	close(ends[0]);
	errno = write_errno;
	return -1;
}

std::string run_program(const std::vector<std::string> &argv, const step &s = {verb::run, {}})
{
	const int input_fd = s.input.empty() ? -1 : pipe_holding(s.input);
	if (!s.input.empty() && input_fd < 0)
		return "a pipe for " + argv[0] + "'s input: " + error_text(errno);
	const command_result said = run_command(argv, command_limit, input_fd, s.environment);
	if (input_fd >= 0)
		close(input_fd);
	return said.succeeded() ? "" : failed_command_reason(argv, said, command_limit);
}

// A loop device with the kernel's autoclear flag, which detaches itself
// once its last user closes it, whatever becomes of us.
std::string attach_loop(const std::string &image, row_parts &parts)
{
	const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
	if (control < 0)
		return "/dev/loop-control: " + error_text(errno);
	const int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
	if (backing < 0) {
		close(control);
		return image + ": " + error_text(errno);
	}
	std::string reason = "no free loop device";
	// Another process may take the free device first; then ask again.
	for (int attempt = 0; attempt < 50; ++attempt) {
		const int number = ioctl(control, LOOP_CTL_GET_FREE);
		if (number < 0) {
			reason = "LOOP_CTL_GET_FREE: " + error_text(errno);
			break;
		}
		const std::string device = "/dev/loop" + std::to_string(number);
		int fd = -1;
		poll_until(milliseconds(2000), [&] {
			fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
			return fd >= 0 || errno != ENOENT;
		});
		if (fd < 0) {
			reason = device + ": " + error_text(errno);
			break;
		}
		struct loop_config config {};
		config.fd = static_cast<unsigned>(backing);
		config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
		image.copy(reinterpret_cast<char *>(config.info.lo_file_name), LO_NAME_SIZE - 1);
		if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
			parts.loop_fds.push_back(fd);
			parts.loop_device = device;
			reason.clear();
			break;
		}
		reason = "LOOP_CONFIGURE " + device + ": " + error_text(errno);
		close(fd);
		if (errno != EBUSY)
			break;
	}
	close(backing);
	close(control);
	return reason;
}

// Why a server that never came up failed, in one line: how it ended, or
// what it did not do in time (then it is ended), and the last it logged.
std::string given_up(const std::string &name, pid_t pid, bool ended, int status,
                     const std::string &not_done)
{
	if (!ended)
		end_process(pid, server_grace);
	std::string log;
	read_file("log", log);
	const std::string line = last_line(log);
	return name + " " + (ended ? describe_status(status) : not_done) +
	       (line.empty() ? "" : ": " + line);
}

void end_keeper(int /*signal*/)
{
	_exit(1);
}

// A keeper, the first process of a PID namespace of its own, runs the
// program and reaps whatever the program leaves behind in there; it ends
// once nothing is left, and tells on its pipe how the program's first
// process ended. A SIGTERM or the holder's death ends it at once, and
// with it, by the kernel's hand, all that is left in its namespace.
pid_t spawn_keeper(const std::string &program, const std::vector<std::string> &argv, const step &s,
                   int input_fd, row_parts &parts)
{
	const auto keep = [&](int to_holder) {
		close_all_but({parts.log_fd, input_fd, to_holder});
		// No Ctrl-C of the survey's group is for it, as for any server.
		(void)setpgid(0, 0);
		// The first process of a namespace gets only the signals it handles.
		(void)signal(SIGTERM, end_keeper);
		const pid_t first =
		    spawn(program, argv, parts.log_fd, SIGKILL, false, input_fd, s.environment);
		if (first < 0)
			return 1;
		if (input_fd >= 0)
			close(input_fd);
		int first_status = 0;
		int status = 0;
		for (pid_t ended; (ended = wait_child(-1, &status)) >= 0;)
			if (ended == first) {
				first_status = status;
				// A holder gone has no use for it; a cast to void would
				// not quiet the warning that the C library asks for.
				[[maybe_unused]] const ssize_t sent =
				    write(to_holder, &first_status, sizeof first_status);
			}
		return WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0 ? 0 : 1;
	};
	const answering_child keeper = fork_answering(keep, {SIGKILL, CLONE_NEWPID});
	if (keeper.pid > 0)
		parts.keeper_fds.push_back(keeper.fd);
	return keeper.pid;
}

// How the keeper's program ended, as it told; its own status if it told nothing.
int told_status(int keeper_status, const row_parts &parts)
{
	int status = keeper_status;
	if (!parts.keeper_fds.empty() &&
	    read(parts.keeper_fds.back(), &status, sizeof status) != sizeof status)
		status = keeper_status;
	return status;
}

// The FUSE connections of the row's servers, each as the path that aborts
// it: should we be ended before we have unmounted, the kernel kills what
// we started, and a server of a block device would then wait for good on
// its own answer as its mount went. Aborted first, it waits for nothing.
constexpr int most_connections = 8;
char abort_paths[most_connections][64];
volatile sig_atomic_t connections = 0;

void note_connection(const struct stat &mounted)
{
	if (connections == most_connections)
		return;
	// The kernel's own encoding of the device, as the connection is named.
	const unsigned long number =
	    (static_cast<unsigned long>(major(mounted.st_dev)) << 20) | minor(mounted.st_dev);
	(void)snprintf(abort_paths[connections], sizeof abort_paths[0],
	               "/sys/fs/fuse/connections/%lu/abort", number);
	connections = connections + 1;
}

// At our parent's death or a stop: nothing of the row is left to tear down
// by hand, and the kernel ends the rest with our namespace.
void abort_and_end(int /*signal*/)
{
	for (int i = 0; i < connections; ++i) {
		const int fd = open(abort_paths[i], O_WRONLY | O_CLOEXEC);
		if (fd >= 0) {
			[[maybe_unused]] const ssize_t wrote = write(fd, "1", 1);
			close(fd);
		}
	}
	_exit(1);
}

// A server in the foreground, a child of ours, so that it ends with us and
// cannot keep the namespace alive on its own; or one that daemonizes, under
// a keeper of ours, which holds it in a PID namespace that ends with us.
std::string serve(const std::vector<std::string> &argv, const step &s, row_parts &parts)
{
	const std::string program = find_program(argv[0]);
	// The holder's, where the probe runs; the server's argv names it.
	const std::string mount_point = "mnt";
	struct stat before {};
	if (program.empty() || stat(mount_point.c_str(), &before) != 0)
		return program.empty() ? argv[0] + ": not found"
		                       : mount_point + ": " + error_text(errno);
	const int input_fd = s.input.empty() ? -1 : pipe_holding(s.input);
	if (!s.input.empty() && input_fd < 0)
		return "a pipe for " + argv[0] + "'s input: " + error_text(errno);
	// A server left without its holder unmounts and ends. Killed outright
	// instead, as a kill of our whole group would, a server of a block
	// device could hang for good: the kernel would ask it, as it exits, to
	// let go of its own mount. So no signal to the group reaches it.
	const bool kept = s.action == verb::serve_daemonizing;
	const pid_t pid =
	    kept ? spawn_keeper(program, argv, s, input_fd, parts)
	         : spawn(program, argv, parts.log_fd, SIGTERM, true, input_fd, s.environment);
	const int spawn_errno = errno;
	if (input_fd >= 0)
		close(input_fd);
	if (pid < 0)
		return "fork: " + error_text(spawn_errno);
	int status = 0;
	bool ended = false;
	bool idled = false;
	const bool settled = poll_while_working(pid, idle_limit, command_limit, idled, [&] {
		if (waitpid(pid, &status, WNOHANG) == pid)
			return ended = true;
		struct stat now {};
		return stat(mount_point.c_str(), &now) == 0 && now.st_dev != before.st_dev;
	});
	if (settled && !ended) {
		parts.servers.emplace_back(argv[0], pid);
		struct stat mounted {};
		if (stat(mount_point.c_str(), &mounted) == 0)
			note_connection(mounted);
		return {};
	}
	if (ended && kept)
		status = told_status(status, parts);
	return given_up(argv[0], pid, ended, status, "mounted nothing" + given_up_after(idled));
}

// A network of the row's own, with its loopback up: a daemon's port cannot
// clash with the host's or another row's, and nothing outside reaches it.
std::string make_own_network(row_parts &parts)
{
	if (parts.own_network || parts.machine_network)
		return {};
	if (unshare(CLONE_NEWNET) != 0)
		return "a network namespace of its own: unshare: " + error_text(errno);
	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return "a socket to bring lo up: " + error_text(errno);
	struct ifreq request {};
	std::string("lo").copy(request.ifr_name, IFNAMSIZ - 1);
	bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
	request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
	up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
	const int up_errno = errno;
	close(fd);
	if (!up)
		return "bringing lo up: " + error_text(up_errno);
	parts.own_network = true;
	return {};
}

bool accepting(int port)
{
	const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	struct sockaddr_in address {};
	address.sin_family = AF_INET;
	address.sin_port = htons(static_cast<uint16_t>(port));
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	const bool connected =
	    connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
	close(fd);
	return connected;
}

// A daemon, a child of ours in a group of its own like a server, ready
// once its port takes connections, or at once where it has none; it has no
// mount to let go of, so it is killed outright should we die.
std::string start_daemon(const step &s, row_parts &parts)
{
	const std::vector<std::string> &arguments = s.arguments;
	std::vector<std::string> argv(arguments.begin() + 1, arguments.end());
	const int port = std::stoi(arguments.at(0));
	const std::string program = find_program(argv.at(0));
	if (program.empty())
		return argv[0] + ": not found";
	// As found: sshd runs itself again, which it can only from an absolute path.
	argv[0] = program;
	if (std::string reason = make_own_network(parts); !reason.empty())
		return reason;
	const pid_t pid = spawn(program, argv, parts.log_fd, SIGKILL, true, -1, s.environment);
	if (pid < 0)
		return "fork: " + error_text(errno);
	int status = 0;
	bool ended = false;
	bool idled = false;
	const bool ready = poll_while_working(pid, idle_limit, command_limit, idled, [&] {
		if (waitpid(pid, &status, WNOHANG) == pid)
			return ended = true;
		return port == 0 || accepting(port);
	});
	if (ready && !ended) {
		parts.daemons.push_back(pid);
		return {};
	}
	return given_up(argv[0], pid, ended, status,
	                "took no connection on 127.0.0.1:" + arguments[0] + given_up_after(idled));
}

// Every directory on the way from below to path, each 0755.
std::string make_path_below(const std::string &below, const std::string &path)
{
	for (size_t at = path.find('/', below.size() + 1);; at = path.find('/', at + 1)) {
		const std::string part = path.substr(0, at);
		if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
			return "mkdir " + part + ": " + error_text(errno);
		if (at == std::string::npos)
			return {};
	}
}

std::string make_runtime_dir(const std::string &path, const std::string &scratch, row_parts &parts)
{
	std::string parent = path.substr(0, path.rfind('/'));
	// By its real path, which a mount goes to: /var/run is a link to /run,
	// where a guest's scratch lies.
	if (char *real = realpath(parent.c_str(), nullptr); real != nullptr) {
		parent = real;
		free(real);
	}
	if (std::find(parts.private_dirs.begin(), parts.private_dirs.end(), parent) ==
	    parts.private_dirs.end()) {
		// The scratch, should it lie below, is bound back in place, with
		// the directory that holds it there (the survey's): the probe and
		// the servers reach it by its path, and the rows that share a server
		// of ours find their own directories in it.
		const bool scratch_below = scratch.rfind(parent + "/", 0) == 0;
		const std::string top =
		    scratch_below ? scratch.substr(0, scratch.find('/', parent.size() + 1)) : "";
		const int kept =
		    scratch_below ? open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
		if (scratch_below && kept < 0)
			return top + ": " + error_text(errno);
		std::string reason;
		if (mount("tmpfs", parent.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
			reason = "tmpfs on " + parent + ": " + error_text(errno);
		else if (scratch_below)
			reason = make_path_below(parent, top);
		const std::string kept_path = "/proc/self/fd/" + std::to_string(kept);
		if (reason.empty() && scratch_below &&
		    (mount(kept_path.c_str(), top.c_str(), nullptr, MS_BIND | MS_REC, nullptr) !=
		         0 ||
		     chdir(scratch.c_str()) != 0))
			reason = "binding " + top + " back in place: " + error_text(errno);
		if (kept >= 0)
			close(kept);
		if (!reason.empty())
			return reason;
		parts.private_dirs.push_back(parent);
	}
	if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
		return "mkdir " + path + ": " + error_text(errno);
	return {};
}

void put_in(std::string &text, const std::string &placeholder, const std::string &value)
{
	for (size_t at = text.find(placeholder); at != std::string::npos;
	     at = text.find(placeholder, at + value.size()))
		text.replace(at, placeholder.size(), value);
}

void put_scratch(std::string &text, const std::string &dir)
{
	put_in(text, "{scratch}", dir);
}

std::string take_step(const step &given, row_parts &parts, const std::string &dir)
{
	step s = given;
	for (std::string &argument : s.arguments) {
		if (argument == "{loop}")
			argument = parts.loop_device;
		put_scratch(argument, dir);
		// Left as it stands without a shared server: a name in the scratch.
		if (!parts.shared_dir.empty())
			put_in(argument, "{shared}", parts.shared_dir);
	}
	put_scratch(s.input, dir);
	const std::vector<std::string> &arguments = s.arguments;
	const unsigned long flags = MS_NOSUID | MS_NODEV;
	switch (s.action) {
	case verb::lay_out:
	case verb::lay_out_linked:
		return make_lay_out(arguments.at(0), s.action == verb::lay_out_linked);
	case verb::make_dirs:
		for (const std::string &dir : arguments)
			if (mkdir(dir.c_str(), 0755) != 0)
				return "mkdir " + dir + ": " + error_text(errno);
		return {};
	case verb::sparse_file:
		return make_sparse_file(arguments.at(0), arguments.at(1));
	case verb::run:
		return run_program(arguments, s);
	case verb::write_file: {
		std::string reason;
		(void)write_file(arguments.at(0), s.input, opening::new_file, 0600, &reason);
		return reason;
	}
	case verb::mount:
		if (::mount(arguments.at(0).c_str(), arguments.at(1).c_str(),
		            arguments.at(0).c_str(), flags, arguments.at(2).c_str()) != 0)
			return "mount -t " + arguments.at(0) + " -o " + arguments.at(2) + ": " +
			       error_text(errno);
		return {};
	case verb::remount_read_only:
		if (::mount(nullptr, arguments.at(0).c_str(), nullptr,
		            MS_REMOUNT | MS_RDONLY | flags, nullptr) != 0)
			return "remounting read-only: " + error_text(errno);
		return {};
	case verb::mount_loop:
		// -n: the host's /run/mount/utab is none of this namespace's business.
		return run_program({"mount", "-n", "-t", arguments.at(0), "-o", "loop",
		                    arguments.at(1), arguments.at(2)});
	case verb::attach_loop:
		return attach_loop(arguments.at(0), parts);
	case verb::serve:
	case verb::serve_daemonizing:
		return serve(arguments, s, parts);
	case verb::daemon:
		return start_daemon(s, parts);
	case verb::runtime_dir:
		return make_runtime_dir(arguments.at(0), dir, parts);
	case verb::bind_file:
		if (::mount(arguments.at(0).c_str(), arguments.at(1).c_str(), nullptr, MS_BIND,
		            nullptr) != 0)
			return "binding " + arguments.at(0) + " over " + arguments.at(1) + ": " +
			       error_text(errno);
		return {};
	}
	return "unknown step";
}

std::string tear_down(const std::string &dir, row_parts &parts)
{
	std::string reasons;
	for (const std::string &point : mounts_under(dir))
		if (umount2(point.c_str(), 0) != 0 && umount2(point.c_str(), MNT_DETACH) != 0)
			reasons += "umount " + point + ": " + error_text(errno) + "; ";
	// Unmounted, a server ends by itself; one that does not is ended.
	for (const auto &[name, pid] : parts.servers) {
		int status = 0;
		if (!ended_within(pid, status, server_grace)) {
			end_process(pid, server_grace);
			reasons += name + " did not end when unmounted; ended it; ";
		}
	}
	// What the servers reached is no longer needed.
	for (const pid_t pid : parts.daemons)
		end_process(pid, daemon_grace);
	// No namespace of ours takes the scratch with it.
	if (parts.machine_network && (chdir("/") != 0 || (umount2(dir.c_str(), 0) != 0 &&
	                                                  umount2(dir.c_str(), MNT_DETACH) != 0)))
		reasons += "umount " + dir + ": " + error_text(errno) + "; ";
	for (const int fd : parts.loop_fds)
		close(fd);
	for (const int fd : parts.keeper_fds)
		close(fd);
	// Looked for here, where their backing files have their paths: the
	// kernel lets a loop device go soon after its last user, not at once.
	std::vector<std::string> left;
	if (!poll_until(milliseconds(5000), [&] {
		    left = loop_devices_under(dir);
		    return left.empty();
	    }))
		for (const std::string &device : left)
			reasons += device + " left attached; ";
	return reasons.empty() ? "" : reasons.substr(0, reasons.size() - 2);
}

// Tells the parent that the row cannot be made, and why, and ends.
[[noreturn]] void give_up(int to_parent, outcome result, const std::string &reason)
{
	write_line(to_parent, outcome_line(result, reason));
	_exit(result == outcome::failed ? 1 : 0);
}

// In a new holder, before anything else: the network and a copy of the
// mounts of the shared server's holder, at its root, as a guest's survey
// runs chrooted below its namespace's root. Our /proc is still our
// parent's, where that holder has the pid it was given.
void join_shared(int to_parent, pid_t holder, const std::string &name)
{
	const std::string proc = "/proc/" + std::to_string(holder);
	const auto fail = [&](const std::string &what) {
		give_up(to_parent, outcome::failed,
		        "joining " + name + "'s holder: " + what + ": " + error_text(errno));
	};
	const int root = open((proc + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (root < 0)
		fail(proc + "/root");
	for (const auto &[ns, type] :
	     {std::pair{"/ns/net", CLONE_NEWNET}, {"/ns/mnt", CLONE_NEWNS}}) {
		const int fd = open((proc + ns).c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0 || setns(fd, type) != 0)
			fail(proc + ns);
		close(fd);
	}
	if (fchdir(root) != 0 || chroot(".") != 0)
		fail("its root");
	close(root);
}

// Without root, a user namespace of its own grants the right to mount.
// There we are its root: a FUSE server keeps the right across exec and
// mounts /dev/fuse itself, as its library does only for root.
// The user namespace is ours already where we were cloned into one, with
// the PID namespace that it owns.
void make_own_mounts(int to_parent, bool own_user, uid_t uid, gid_t gid)
{
	const int flags = uid == 0 || own_user ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS;
	if (unshare(flags) != 0) {
		give_up(to_parent, uid == 0 ? outcome::failed : outcome::not_run,
		        "cannot make a mount namespace (needs root or unprivileged user "
		        "namespaces): unshare: " +
		            error_text(errno));
	}
	if (uid != 0 && !map_one_id(0, uid, 0, gid)) {
		give_up(to_parent, outcome::failed, "mapping ids: " + error_text(errno));
	}
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		give_up(to_parent, outcome::failed, "making mounts private: " + error_text(errno));
	}
}

// Our own /proc, for the PID namespace that we lead: the pids that we
// start are the pids that it names.
void mount_own_proc(int to_parent)
{
	if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
		give_up(to_parent, outcome::failed, "a /proc of its own: " + error_text(errno));
	}
}

// On standard error, in one write, so that the lines of rows side by side
// do not mix.
void tell_seconds(const std::string &row, const std::string &what, clock_type::time_point since)
{
	const std::chrono::duration<double> took = clock_type::now() - since;
	char seconds[32];
	(void)snprintf(seconds, sizeof seconds, "%.3f", took.count());
	const std::string line = row + ": " + what + ": " + seconds + " s\n";
	(void)write_all(STDERR_FILENO, line.data(), line.size());
}

// The holder's life: it makes the row, says how that went, keeps it until
// the parent is done with it, then tears it down and says how that went;
// with tell_steps, it tells how long each step and the tear-down took.
[[noreturn]] void make_and_keep_row(const file_system &fs, const std::string &dir, int from_parent,
                                    int to_parent, bool own_user, uid_t uid, gid_t gid,
                                    bool tell_steps, const std::string &shared_dir)
{
	(void)signal(SIGTERM, abort_and_end);
	if (far_end_gone(from_parent))
		_exit(1);
	// The parent says when to tear down, even on Ctrl-C; what we start
	// gets the signals back.
	for (const int number : {SIGINT, SIGHUP})
		(void)signal(number, SIG_IGN);
	// A kill of the survey's group is not for us either: a SIGKILL, which
	// no handler sees, would end the servers before their mounts.
	(void)setpgid(0, 0);
	// Another holder's pipe held open here would keep its end from seeing
	// that its parent is done with it.
	close_all_but({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, from_parent, to_parent});
	// The kernel's own server opens what the row shares from the machine's
	// first mount namespace, so the scratch must stand there: such a row runs
	// in guests alone, as root, where nothing else lives to see it.
	if (!fs.machine_wide) {
		make_own_mounts(to_parent, own_user, uid, gid);
		mount_own_proc(to_parent);
		// Where the machine has not mounted it: a root's rows alone have a
		// server of a block device.
		(void)mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr);
	}
	// Room for the row's images, were each written whole, and for what the
	// servers and the probe write.
	int room_mib = scratch_room_mib;
	for (const step &s : fs.steps)
		if (s.action == verb::sparse_file)
			room_mib += std::stoi(s.arguments.at(1));
	const std::string options = "mode=0700,size=" + std::to_string(room_mib) + "m";
	if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0 ||
	    chdir(dir.c_str()) != 0) {
		give_up(to_parent, outcome::failed,
		        "scratch tmpfs on " + dir + ": " + error_text(errno));
	}
	// What a tool keeps in $HOME, as hformat does, or puts in a temporary
	// file goes with the scratch; a guest's /tmp is the host's, read-only.
	setenv("HOME", dir.c_str(), 1);
	setenv("TMPDIR", dir.c_str(), 1);
	// Laid out with exact modes; the probe's runs set their own umask.
	umask(0);
	row_parts parts;
	parts.machine_network = fs.machine_wide;
	// The shared server's network is ours already.
	parts.own_network = !shared_dir.empty();
	parts.shared_dir = shared_dir;
	parts.log_fd = open("log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	std::string reason = mkdir("mnt", 0755) == 0 ? "" : "mkdir mnt: " + error_text(errno);
	for (size_t place = 0; place < fs.steps.size() && reason.empty(); ++place) {
		const clock_type::time_point since = clock_type::now();
		reason = take_step(fs.steps[place], parts, dir);
		if (tell_steps)
			tell_seconds(fs.name,
			             "step " + std::to_string(place + 1) + " (" +
			                 first_words(fs.steps[place]) + ")",
			             since);
	}
	write_line(to_parent,
	           outcome_line(reason.empty() ? outcome::ran : outcome::failed, reason));

	// Until the parent closes its end, or dies.
	read_line(from_parent);
	const clock_type::time_point torn = clock_type::now();
	reason = tear_down(dir, parts);
	if (tell_steps)
		tell_seconds(fs.name, "tear-down", torn);
	write_line(to_parent,
	           outcome_line(reason.empty() ? outcome::ran : outcome::failed, reason));
	_exit(0);
}

// mountinfo writes blanks and the like as octal escapes.
std::string unescape(const std::string &field)
{
	std::string text;
	for (size_t i = 0; i < field.size(); ++i) {
		if (field[i] == '\\' && i + 3 < field.size()) {
			text += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
			i += 3;
		} else {
			text += field[i];
		}
	}
	return text;
}

}  // namespace

std::vector<std::string> mounts_under(const std::string &dir)
{
	std::string text;
	read_file("/proc/self/mountinfo", text);
	std::vector<std::string> found;
	for (const std::string &line : lines_of(text, cut::lines)) {
		std::istringstream fields(line);
		std::string field;
		for (int i = 0; i < 5 && fields >> field; ++i) {
		}
		const std::string point = unescape(field);
		if (point.rfind(dir + "/", 0) == 0)
			found.push_back(point);
	}
	std::reverse(found.begin(), found.end());
	return found;
}

std::vector<std::string> loop_devices_under(const std::string &dir)
{
	std::vector<std::string> found;
	DIR *block = opendir("/sys/block");
	if (block == nullptr)
		return found;
	while (const dirent *ent = readdir(block)) {
		const std::string name = ent->d_name;
		if (name.rfind("loop", 0) != 0)
			continue;
		std::string backing;
		if (read_file("/sys/block/" + name + "/loop/backing_file", backing) &&
		    backing.rfind(dir + "/", 0) == 0)
			found.push_back("/dev/" + name);
	}
	closedir(block);
	return found;
}

std::string private_mount::start(const file_system &fs, const std::string &dir, bool tell_steps,
                                 const shared_place &shared)
{
	int to_holder[2];
	if (pipe2(to_holder, O_CLOEXEC) != 0)
		return "pipe: " + error_text(errno);
	// The first process of a PID namespace of its own: when it has ended,
	// so has all it started, and its mount namespace is gone with its
	// mounts, never held by a process that outlived it. A row whose
	// server is the machine's has its mounts in the machine's namespace.
	// Without root, the PID namespace needs a user namespace to own it.
	const uid_t uid = geteuid();
	const gid_t gid = getegid();
	const unsigned long own = fs.machine_wide ? 0
	                          : uid == 0      ? CLONE_NEWPID
	                                          : CLONE_NEWPID | CLONE_NEWUSER;
	bool cloned = true;
	// A holder left without its parent goes, and its mounts with it.
	const auto holder = [&](int to_parent) {
		close(to_holder[1]);
		if (shared.holder > 0)
			join_shared(to_parent, shared.holder, fs.shared);
		make_and_keep_row(fs, dir, to_holder[0], to_parent, cloned && uid != 0 && own != 0,
		                  uid, gid, tell_steps, shared.dir);
		return 1;
	};
	answering_child started = fork_answering(holder, {SIGTERM, own});
	// Where the kernel allows no such namespace, the holder finds out
	// itself, and says so as it does.
	if (started.pid < 0 && own != 0) {
		cloned = false;
		started = fork_answering(holder, {SIGTERM});
	}
	const int start_errno = errno;
	close(to_holder[0]);
	pid_ = started.pid;
	to_holder_ = to_holder[1];
	from_holder_ = started.fd;
	if (pid_ < 0)
		return "fork: " + error_text(start_errno);
	view_ = "/proc/" + std::to_string(pid_) + "/root" + dir + "/mnt";
	return {};
}

told_outcome private_mount::answer(milliseconds limit) const
{
	const std::string said = read_line(from_holder_, limit);
	return said.empty() ? told_outcome{outcome::failed, "the holder gave no answer"}
	                    : read_outcome(said);
}

void private_mount::end_now() const
{
	if (pid_ > 0)
		(void)kill(pid_, SIGTERM);
}

void private_mount::release()
{
	if (to_holder_ >= 0)
		close(to_holder_);
	to_holder_ = -1;
}

std::string private_mount::collect(milliseconds limit)
{
	if (pid_ <= 0)
		return {};
	std::string reason;
	const std::string said = from_holder_ >= 0 ? read_line(from_holder_, limit) : "";
	if (const told_outcome told = read_outcome(said);
	    !said.empty() && told.result == outcome::failed)
		reason = told.reason;
	int status = 0;
	if (!ended_within(pid_, status, limit)) {
		kill(pid_, SIGKILL);
		// One stuck in the kernel does not die even so; it costs its row alone.
		left_running_ = !ended_within(pid_, status, milliseconds(5000));
		reason = left_running_ ? "the holder did not end in time, nor when killed; left it"
		                       : "the holder did not end in time; killed it";
	}
	pid_ = -1;
	if (from_holder_ >= 0)
		close(from_holder_);
	from_holder_ = -1;
	return reason;
}

}  // namespace probe_lab
