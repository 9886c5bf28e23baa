// SPDX-License-Identifier: ISC
// The first process of a guest that link_dir_probe_survey boots: it loads
// the kernel's modules from its initramfs, mounts the host's root, shared
// read-only over 9p, runs the survey there as its plan says, sends what
// the survey printed back on a serial port of its own, and powers off.
// Linked statically, it needs nothing from the host to start. What it
// says and reads is in guest_protocol.h.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "guest_protocol.h"

namespace {

namespace protocol = guest_protocol;

constexpr const char *program_name = "link_dir_probe_guest_init";
constexpr const char *host_root = "/host";
// The guest's scratch, a tmpfs on the host's /run. Not on /tmp: the
// survey, the probe or the tests may lie below the host's, which stays seen.
constexpr const char *scratch = "/run";
constexpr const char *answer_file = "/run/link_dir_probe_survey.json";
constexpr const char *error_file = "/run/link_dir_probe_survey.stderr";
// How long the answers' port may take to come, once its driver is in.
constexpr int port_wait_ms = 5'000;

int answers = -1;

std::string device(const char *port)
{
	return std::string("/dev/") + port;
}

void say(const std::string &line)
{
	// The console: the host shows its last lines when a guest fails.
	std::cerr << program_name << ": " << line << std::endl;
}

void answer(const std::string &text)
{
	size_t sent = 0;
	while (answers >= 0 && sent < text.size()) {
		const ssize_t wrote = write(answers, text.data() + sent, text.size() - sent);
		if (wrote < 0 && errno == EINTR)
			continue;
		if (wrote <= 0)
			return;
		sent += static_cast<size_t>(wrote);
	}
}

// Said at most once a second, from each of the first process's waits: a
// guest at work shows it, however quiet its kernel and its rows are, and
// one whose kernel has stopped says nothing more.
void keep_alive(std::string_view doing)
{
	static struct timespec last {
	};
	struct timespec now {};
	clock_gettime(CLOCK_MONOTONIC, &now);
	const long long since_ms =
	    (now.tv_sec - last.tv_sec) * 1000LL + (now.tv_nsec - last.tv_nsec) / 1'000'000;
	if (last.tv_sec != 0 && since_ms < protocol::alive_every_ms)
		return;
	last = now;
	answer(protocol::answer_line(std::string(protocol::alive_lead).append(doing)));
}

// A tenth of the time between two keep_alive lines.
void pause_briefly()
{
	struct timespec pause = {0, protocol::alive_every_ms * 100'000L};
	nanosleep(&pause, nullptr);
}

// Until the child pid has ended, saying what we are doing the while.
void await_child(pid_t pid, std::string_view doing)
{
	while (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
		keep_alive(doing);
		pause_briefly();
	}
}

// Whether ready() holds within limit_ms, asked every 10 ms and counted by
// those sleeps.
template <typename condition> bool comes_within(int limit_ms, condition ready)
{
	const struct timespec pause = {0, 10'000'000L};
	for (int waited_ms = 0;; waited_ms += 10) {
		if (ready())
			return true;
		if (waited_ms >= limit_ms)
			return false;
		nanosleep(&pause, nullptr);
	}
}

[[noreturn]] void power_off()
{
	sync();
	reboot(RB_POWER_OFF);
	// Without ACPI, a reboot; the survey starts qemu with -no-reboot.
	reboot(RB_AUTOBOOT);
	for (;;)
		pause();
}

[[noreturn]] void fail(const std::string &what)
{
	const std::string line =
	    what + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
	say(line);
	answer(protocol::answer_line(std::string(protocol::error_lead) + line));
	power_off();
}

void mount_or_fail(const char *source, const std::string &target, const char *type,
                   unsigned long flags, const char *data)
{
	mkdir(target.c_str(), 0755);
	if (mount(source, target.c_str(), type, flags, data) != 0)
		fail("mount " + std::string(type) + " on " + target);
}

// The host's /tmp, as the rows see it, made writable: some tools write
// there whatever TMPDIR says (archivemount keeps each file it changes
// there), and a /tmp that refuses them is no machine's. What they write
// goes to a tmpfs of the guest's; without overlayfs it stays read-only.
void make_tmp_writable(const std::string &root)
{
	const std::string layers = "/tmp.layers";
	mount_or_fail("tmpfs", layers, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
	// The merged /tmp is the upper layer's root: the host's mode and owner.
	const std::string upper = layers + "/upper";
	struct stat host_tmp {};
	if (stat((root + "/tmp").c_str(), &host_tmp) != 0 || mkdir(upper.c_str(), 0700) != 0 ||
	    chmod(upper.c_str(), host_tmp.st_mode & 07777) != 0 ||
	    chown(upper.c_str(), host_tmp.st_uid, host_tmp.st_gid) != 0 ||
	    mkdir((layers + "/work").c_str(), 0700) != 0)
		fail("making the layers of /tmp in " + layers);
	const std::string options =
	    "lowerdir=" + root + "/tmp,upperdir=" + upper + ",workdir=" + layers + "/work";
	if (mount("overlay", (root + "/tmp").c_str(), "overlay", MS_NOSUID | MS_NODEV,
	          options.c_str()) != 0)
		std::cerr << program_name << ": mount overlay on " << root
		          << "/tmp: " << std::strerror(errno) << "; it stays read-only\n";
}

// The processors that the kernel was told to boot without; one that will
// not come online leaves the rows fewer.
void bring_processors_online()
{
	mount_or_fail("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
	for (int cpu = 1;; ++cpu) {
		const std::string path =
		    "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/online";
		const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
		if (fd < 0)
			break;
		if (write(fd, "1", 1) != 1)
			say(path + ": " + std::strerror(errno));
		close(fd);
	}
	umount("/sys");
}

// Every module that a row needs is loaded before it: the kernel that asks
// for one on demand would start the host's modprobe, which has none of
// this kernel's, each time for nothing.
void ask_for_no_modules()
{
	const int fd = open("/proc/sys/kernel/modprobe", O_WRONLY | O_CLOEXEC);
	if (fd < 0 || write(fd, "\n", 1) != 1)
		say(std::string("/proc/sys/kernel/modprobe: ") + std::strerror(errno));
	if (fd >= 0)
		close(fd);
}

// The lists of a file of the initramfs.
std::vector<std::vector<std::string>> lists_of(const char *path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		errno = 0;
		fail(std::string("no ") + path + " in the initramfs");
	}
	std::ostringstream text;
	text << in.rdbuf();
	return protocol::decode_lists(text.str());
}

void load_module(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0 || (syscall(SYS_finit_module, fd, "", 0) != 0 && errno != EEXIST))
		say("loading " + path + ": " + std::strerror(errno));
	if (fd >= 0)
		close(fd);
}

// Each list in the order that modprobe gave, each module after what it
// needs, and the lists side by side: a module is most of a second under
// TCG, and the kernel makes a second loader of one wait for the first.
// Nothing is loaded on demand: the kernel would call the host's modprobe,
// which knows nothing of this kernel.
void load_modules(const std::vector<std::vector<std::string>> &lists)
{
	std::vector<pid_t> loaders;
	for (const std::vector<std::string> &list : lists) {
		const pid_t pid = fork();
		if (pid > 0) {
			loaders.push_back(pid);
			continue;
		}
		for (const std::string &path : list)
			load_module(path);
		if (pid == 0)
			_exit(0);
	}
	for (const pid_t pid : loaders)
		await_child(pid, protocol::loading_modules);
}

// The module files once loaded, and their lists: nothing loads one later,
// and a guest saved without them is the smaller.
void drop_module_files(const std::vector<std::vector<std::string>> &lists)
{
	for (const std::vector<std::string> &list : lists)
		for (const std::string &path : list)
			unlink(path.c_str());
	unlink(protocol::modules_file);
}

// What /proc/meminfo says of a field, in KiB; 0 where it says nothing.
long long meminfo_kib(std::string_view field)
{
	std::ifstream in("/proc/meminfo");
	for (std::string line; std::getline(in, line);)
		if (line.rfind(field, 0) == 0 && line.size() > field.size() &&
		    line[field.size()] == ':')
			return std::strtoll(line.c_str() + field.size() + 1, nullptr, 10);
	return 0;
}

// Left free as the rest is zeroed, for the kernel's own needs meanwhile.
constexpr long long zeroing_reserve_kib = 32LL * 1024;

// Every free page zeroed, as the kernel zeroes each page that it gives a
// process: QEMU saves a page of zeros as a mark alone, and so what the boot
// freed (the initramfs as it was loaded, the module files) is saved as
// nothing. In a child, the first the kernel would end should memory run short.
void zero_free_memory()
{
	const pid_t pid = fork();
	if (pid == 0) {
		std::ofstream("/proc/self/oom_score_adj") << "1000\n";
		const long long kib = meminfo_kib("MemFree") - zeroing_reserve_kib;
		const size_t bytes = kib > 0 ? static_cast<size_t>(kib) * 1024 : 0;
		void *pages = bytes == 0 ? MAP_FAILED
		                         : mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
		                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (pages == MAP_FAILED)
			_exit(1);
		// Huge pages where the kernel has them: a fault for each 2 MiB.
		madvise(pages, bytes, MADV_HUGEPAGE);
		for (size_t at = 0; at < bytes; at += 4096)
			static_cast<volatile char *>(pages)[at] = 0;
		_exit(0);
	}
	await_child(pid, protocol::loading_modules);
}

// The guest's own loopback, for a row whose server is the whole machine's;
// the other rows' servers have networks of their own.
void bring_loopback_up()
{
	const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct ifreq request {};
	std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
	if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0 ||
	    (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) != 0))
		say(std::string("bringing lo up: ") + std::strerror(errno));
	if (fd >= 0)
		close(fd);
}

std::string failed(const char *what)
{
	return std::string(what) + ": " + std::strerror(errno);
}

// One byte over loopback in a family and type of socket: empty, or what failed.
std::string exchange_a_byte(int family, int type)
{
	struct sockaddr_storage address {};
	socklen_t length = 0;
	if (family == AF_INET) {
		auto &in = reinterpret_cast<struct sockaddr_in &>(address);
		in.sin_family = AF_INET;
		in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		length = sizeof in;
	} else {
		auto &in6 = reinterpret_cast<struct sockaddr_in6 &>(address);
		in6.sin6_family = AF_INET6;
		in6.sin6_addr = in6addr_loopback;
		length = sizeof in6;
	}
	auto *to = reinterpret_cast<struct sockaddr *>(&address);
	struct sockets {
		int server = -1, client = -1, peer = -1;
		~sockets()
		{
			for (const int fd : {server, client, peer})
				if (fd >= 0)
					close(fd);
		}
	} s;
	s.server = socket(family, type | SOCK_CLOEXEC, 0);
	s.client = socket(family, type | SOCK_CLOEXEC, 0);
	if (s.server < 0 || s.client < 0)
		return failed("socket");
	// A shared port is looked up by the same hash as a connection. A
	// datagram lost, or a connection never made, would not hold up the boot.
	const int on = 1;
	const struct timeval limit = {1, 0};
	if (setsockopt(s.server, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
	    setsockopt(s.server, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
		return failed("setsockopt");
	if (bind(s.server, to, length) != 0 || getsockname(s.server, to, &length) != 0)
		return failed("bind");
	if (type == SOCK_STREAM && listen(s.server, 1) != 0)
		return failed("listen");
	if (connect(s.client, to, length) != 0)
		return failed("connect");
	s.peer =
	    type == SOCK_STREAM ? accept4(s.server, nullptr, nullptr, SOCK_CLOEXEC) : dup(s.server);
	if (s.peer < 0)
		return failed("accept");
	char byte = 0;
	if (send(s.client, &byte, 1, 0) != 1 || recv(s.peer, &byte, 1, 0) != 1)
		return failed("send");
	return {};
}

// The kernel patches its own code just after a socket is first hashed: a
// worker turns off the keys behind net_get_random_once. Under TCG a
// processor that runs that code as it is patched can die on the patch's
// breakpoint ("Oops: int3" in inet6_ehashfn, seen under an NFS row's
// rpc.mountd). So the first exchanges are had here, with nothing else
// running and before the guest is saved; should one oops all the same,
// it is this process's, the guest panics, and the survey boots it again.
void hash_the_first_sockets()
{
	// On the processor of the worker, which the kernel queues where it is
	// asked for: while it patches, nothing runs that code elsewhere.
	cpu_set_t all;
	cpu_set_t first;
	CPU_ZERO(&first);
	CPU_SET(0, &first);
	const bool pinned = sched_getaffinity(0, sizeof all, &all) == 0 &&
	                    sched_setaffinity(0, sizeof first, &first) == 0;
	for (const int family : {AF_INET, AF_INET6})
		for (const int type : {SOCK_STREAM, SOCK_DGRAM})
			if (const std::string why = exchange_a_byte(family, type); !why.empty())
				say(std::string("a first ") +
				    (type == SOCK_STREAM ? "TCP" : "UDP") + " exchange over " +
				    (family == AF_INET ? "IPv4" : "IPv6") + " loopback: " + why);
	// Time for the worker to patch, before anything else runs that code.
	struct timespec pause = {0, 200'000'000};
	nanosleep(&pause, nullptr);
	if (pinned)
		sched_setaffinity(0, sizeof all, &all);
}

// Bytes as they are: no newline made a carriage return and a newline.
void make_raw(int fd)
{
	struct termios raw {};
	if (tcgetattr(fd, &raw) == 0) {
		cfmakeraw(&raw);
		tcsetattr(fd, TCSANOW, &raw);
	}
}

// The answers' port, once the modules that bring it are in, where its
// kernel has them as modules (6.1 does): every later answer goes there, the
// keep-alives as the other modules load too. Its device comes a moment
// after its driver, once the host has added the port. The other modules'
// lists, to be loaded then.
std::vector<std::vector<std::string>>
open_answer_port(const std::vector<std::vector<std::string>> &lists)
{
	const auto brings_the_port = [](const std::string &path) {
		return std::any_of(std::begin(protocol::answer_port_modules),
		                   std::end(protocol::answer_port_modules), [&](const char *name) {
			                   return path.ends_with(std::string("/") + name + ".ko");
		                   });
	};
	std::vector<std::vector<std::string>> others;
	for (const std::vector<std::string> &list : lists)
		if (std::any_of(list.begin(), list.end(), brings_the_port))
			for (const std::string &path : list)
				load_module(path);
		else
			others.push_back(list);
	const std::string port = device(protocol::answer_port);
	(void)comes_within(port_wait_ms, [&] {
		answers = open(port.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
		return answers >= 0 || errno != ENOENT;
	});
	if (answers < 0)
		fail(port);
	return others;
}

// Once booted and with its modules in, the guest says so and waits for its
// plan: a guest saved as it waits here starts the next survey's rows at once.
protocol::plan read_plan()
{
	const std::string plan_port = device(protocol::plan_port);
	const int port = open(plan_port.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
	if (port < 0)
		fail(plan_port);
	make_raw(port);
	answer(protocol::answer_line(protocol::ready_line));
	std::string text;
	char buffer[4096];
	while (!protocol::plan_complete(text)) {
		// Where a saved guest waits, to go on once it is started again.
		keep_alive(protocol::waiting_for_plan);
		struct pollfd ready = {port, POLLIN, 0};
		if (poll(&ready, 1, protocol::alive_every_ms) == 0)
			continue;
		const ssize_t got = read(port, buffer, sizeof buffer);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			fail("reading the plan from " + plan_port);
		text.append(buffer, static_cast<size_t>(got));
	}
	close(port);
	return protocol::decode_plan(text);
}

// A saved guest's clock stands where it stood as it was saved, and the
// survey's column says when it was made: the host's time, as it sent the
// plan, is the guest's.
void set_clock(const std::string &clock)
{
	timespec now{};
	if (!protocol::clock_from_text(clock, now))
		say("the plan's clock \"" + clock + "\" is no time: the clock stays as it is");
	else if (clock_settime(CLOCK_REALTIME, &now) != 0)
		say(std::string("setting the clock: ") + std::strerror(errno));
}

std::string describe_status(int status)
{
	if (WIFEXITED(status))
		return "exited " + std::to_string(WEXITSTATUS(status));
	if (WIFSIGNALED(status))
		return "killed by signal " + std::to_string(WTERMSIG(status));
	return "wait status " + std::to_string(status);
}

// Each whole line that has come from the survey goes on as a row at once:
// should the guest's kernel die later, the host has it.
void send_rows(int from, std::string &pending)
{
	char buffer[65536];
	for (;;) {
		const ssize_t got = read(from, buffer, sizeof buffer);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			break;
		pending.append(buffer, static_cast<size_t>(got));
	}
	for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
		answer(protocol::answer_block(protocol::row_tag, pending.substr(0, end)));
		pending.erase(0, end + 1);
	}
}

// The survey, told of the shares that the host is yet plugging in: they
// come in while it starts, and the rows that mount them wait for them.
int run_survey(protocol::plan &plan)
{
	std::vector<std::string> &words = plan.argv;
	std::string awaited;
	for (const std::string &tag : plan.awaited)
		awaited += (awaited.empty() ? "" : " ") + tag;
	int rows[2];
	if (pipe2(rows, O_CLOEXEC | O_NONBLOCK) != 0)
		fail("pipe");
	std::vector<char *> argv;
	argv.reserve(words.size() + 1);
	for (std::string &word : words)
		argv.push_back(word.data());
	argv.push_back(nullptr);
	const pid_t pid = fork();
	if (pid == 0) {
		const int out = open(answer_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		const int err = open(error_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 ||
		    dup2(err, STDERR_FILENO) < 0 || dup2(rows[1], protocol::rows_fd) < 0 ||
		    fcntl(protocol::rows_fd, F_SETFL, 0) != 0)
			_exit(127);
		setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
		setenv("HOME", "/root", 1);
		setenv("TMPDIR", scratch, 1);
		setenv(protocol::guest_variable, "1", 1);
		if (!awaited.empty())
			setenv(protocol::awaited_variable, awaited.c_str(), 1);
		execv(argv[0], argv.data());
		std::cerr << argv[0] << ": " << std::strerror(errno) << std::endl;  // to error_file
		_exit(127);
	}
	if (pid < 0)
		fail("fork");
	close(rows[1]);
	// Not until the pipe's end: whatever the survey left running may hold it.
	// Its end wakes us where the kernel has pidfds (5.3 on); a fifth of a
	// second's wait otherwise, at the end of every guest.
	const int ended_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
	std::string pending;
	int status = 0;
	for (;;) {
		keep_alive(protocol::running_rows);
		struct pollfd ready[] = {{rows[0], POLLIN, 0}, {ended_fd, POLLIN, 0}};
		poll(ready, 2, 200);
		send_rows(rows[0], pending);
		const pid_t ended = waitpid(pid, &status, WNOHANG);
		if (ended == pid || (ended < 0 && errno != EINTR))
			break;
	}
	if (ended_fd >= 0)
		close(ended_fd);
	send_rows(rows[0], pending);
	close(rows[0]);
	return status;
}

// JSON without the blanks between its tokens: each byte through the
// emulated serial port costs the guest microseconds, and the survey's
// indenting was two fifths of its answer.
std::string without_blanks(const std::string &json)
{
	std::string kept;
	kept.reserve(json.size());
	bool in_string = false;
	for (size_t i = 0; i < json.size(); ++i) {
		const char c = json[i];
		if (in_string) {
			kept += c;
			if (c == '\\' && i + 1 < json.size())
				kept += json[++i];
			else if (c == '"')
				in_string = false;
		} else if (c == '"') {
			in_string = true;
			kept += c;
		} else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
			kept += c;
		}
	}
	return kept;
}

}  // namespace

int main()
{
	if (getpid() != 1) {
		std::cerr << program_name
		          << ": runs only as the first process of a guest that "
		             "link_dir_probe_survey boots\n";
		return 2;
	}
	mount_or_fail("devtmpfs", "/dev", "devtmpfs", MS_NOSUID, "mode=0755");
	// The console is ours from now on, whatever the kernel gave us.
	const int console = open("/dev/console", O_RDWR | O_NOCTTY);
	if (console >= 0) {
		dup2(console, STDOUT_FILENO);
		dup2(console, STDERR_FILENO);
	}
	mount_or_fail("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
	ask_for_no_modules();
	const std::vector<std::vector<std::string>> modules = lists_of(protocol::modules_file);
	const std::vector<std::vector<std::string>> other_modules = open_answer_port(modules);
	bring_processors_online();
	load_modules(other_modules);
	drop_module_files(modules);
	bring_loopback_up();
	hash_the_first_sockets();
	zero_free_memory();
	protocol::plan plan = read_plan();
	set_clock(plan.clock);

	// The host's root, and what it needs of its own to run the rows. Every
	// program that the rows start comes through it, in messages as large
	// as QEMU takes (7.2 settles on 512,000 bytes).
	mount_or_fail(protocol::host_tag, host_root, "9p", MS_RDONLY,
	              "trans=virtio,version=9p2000.L,msize=1048576,cache=loose");
	const std::string root = host_root;
	mount_or_fail("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
	mount_or_fail("sysfs", root + "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
	mount_or_fail("devtmpfs", root + "/dev", "devtmpfs", MS_NOSUID, "mode=0755");
	mount_or_fail("tmpfs", root + scratch, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
	make_tmp_writable(root);
	if (chroot(host_root) != 0 || chdir("/") != 0)
		fail("chroot");
	// The rows lay out their modes exactly; the probe sets its own umask.
	umask(022);

	answer(protocol::answer_line(protocol::rows_line));
	const int status = run_survey(plan);
	const std::pair<std::string_view, const char *> sent[] = {
	    {protocol::json_tag, answer_file}, {protocol::stderr_tag, error_file}};
	for (const auto &[tag, path] : sent) {
		std::ifstream in(path, std::ios::binary);
		std::ostringstream text;
		text << in.rdbuf();
		answer(protocol::answer_block(
		    tag, tag == protocol::json_tag ? without_blanks(text.str()) : text.str()));
	}
	answer(
	    protocol::answer_line(std::string(protocol::poweroff_lead) + describe_status(status)));
	power_off();
}
