// SPDX-License-Identifier: ISC
// Process and descriptor helpers that the tests and the survey share.
#include "system.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace probe_lab {

std::string error_text(int errnum)
{
	return std::strerror(errnum);
}

namespace {

// Each outcome's word on a line, ran's alone.
constexpr std::pair<outcome, std::string_view> outcome_words[] = {
    {outcome::ran, "ran"},
    {outcome::not_run, "not_run: "},
    {outcome::failed, "failed: "},
};

}  // namespace

std::string outcome_line(outcome result, const std::string &reason)
{
	for (const auto &[each, word] : outcome_words)
		if (each == result)
			return each == outcome::ran ? std::string(word)
			                            : std::string(word) + reason;
	return {};
}

told_outcome read_outcome(const std::string &line)
{
	for (const auto &[each, word] : outcome_words)
		if (each == outcome::ran ? line == word : line.rfind(word, 0) == 0)
			return {each, line.substr(word.size())};
	return {outcome::failed, line};
}

bool write_line(int fd, const std::string &line)
{
	const std::string text = line + "\n";
	return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool write_all(int fd, const char *bytes, size_t size)
{
	while (size > 0) {
		const ssize_t wrote = write(fd, bytes, size);
		if (wrote < 0 && errno == EINTR)
			continue;
		if (wrote <= 0)
			return false;
		bytes += wrote;
		size -= static_cast<size_t>(wrote);
	}
	return true;
}

namespace {

// Milliseconds left before the deadline, as poll(2) wants them; -1 waits on.
int poll_timeout(std::chrono::steady_clock::time_point deadline, bool forever)
{
	if (forever)
		return -1;
	const auto left =
	    std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
	return static_cast<int>(std::max<milliseconds::rep>(left.count(), 0));
}

}  // namespace

std::string read_line(int fd, milliseconds limit)
{
	const bool forever = limit.count() < 0;
	const auto deadline = std::chrono::steady_clock::now() + limit;
	std::string line;
	for (;;) {
		struct pollfd p = {fd, POLLIN, 0};
		const int ready = poll(&p, 1, poll_timeout(deadline, forever));
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready <= 0)
			return {};
		char c = 0;
		const ssize_t got = read(fd, &c, 1);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0 || c == '\n')
			return line;
		line += c;
	}
}

bool read_to_end(int fd, std::string &text)
{
	char buffer[65536];
	for (;;) {
		const ssize_t got = read(fd, buffer, sizeof buffer);
		if (got == 0)
			return true;
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			return false;
		text.append(buffer, static_cast<size_t>(got));
	}
}

bool read_file(const std::string &path, std::string &text, std::string *reason)
{
	text.clear();
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		if (reason != nullptr)
			*reason = path + ": " + error_text(errno);
		return false;
	}
	const bool whole = read_to_end(fd, text);
	const int read_errno = errno;
	close(fd);
	if (!whole && reason != nullptr)
		*reason = path + ": " + error_text(read_errno);
	return whole;
}

std::vector<std::string> lines_of(const std::string &text, cut how)
{
	std::vector<std::string> lines;
	size_t start = 0;
	while (start < text.size()) {
		const size_t end = std::min(text.find('\n', start), text.size());
		if (how != cut::non_empty || end > start)
			lines.push_back(text.substr(start, end - start));
		start = end + 1;
	}
	if (how == cut::every_part && start == text.size())
		lines.emplace_back();
	return lines;
}

std::string last_line(const std::string &text)
{
	const std::vector<std::string> lines = lines_of(text, cut::lines);
	const auto last = std::find_if(lines.rbegin(), lines.rend(), [](const std::string &line) {
		return line.find_first_not_of(" \t\r") != std::string::npos;
	});
	return last != lines.rend() ? *last : "";
}

std::string find_program(const std::string &name)
{
	if (name.find('/') != std::string::npos)
		return access(name.c_str(), X_OK) == 0 ? name : "";
	const char *path = std::getenv("PATH");
	const std::string dirs = path != nullptr ? path : "";
	for (size_t start = 0; start <= dirs.size();) {
		const size_t end = std::min(dirs.find(':', start), dirs.size());
		std::string candidate = dirs.substr(start, end - start) + "/" + name;
		if (end > start && access(candidate.c_str(), X_OK) == 0)
			return candidate;
		start = end + 1;
	}
	return {};
}

std::string describe_status(int wait_status)
{
	if (WIFEXITED(wait_status))
		return "exited " + std::to_string(WEXITSTATUS(wait_status));
	if (WIFSIGNALED(wait_status))
		return "killed by signal " + std::to_string(WTERMSIG(wait_status));
	return "wait status " + std::to_string(wait_status);
}

std::map<pid_t, process_entry> process_table()
{
	std::map<pid_t, process_entry> table;
	DIR *proc = opendir("/proc");
	while (const dirent *ent = proc != nullptr ? readdir(proc) : nullptr) {
		const std::string pid = ent->d_name;
		std::string stat;
		if (pid.find_first_not_of("0123456789") != std::string::npos ||
		    !read_file("/proc/" + pid + "/stat", stat))
			continue;
		// "PID (NAME) STATE PPID ...", with utime, stime, cutime and
		// cstime the 14th to 17th fields.
		const size_t open_paren = stat.find('(');
		const size_t close_paren = stat.rfind(')');
		process_entry &entry = table[std::stoi(pid)];
		entry.name = stat.substr(open_paren + 1, close_paren - open_paren - 1);
		std::istringstream fields(stat.substr(close_paren + 2));
		std::string word;
		fields >> word >> entry.parent;
		for (int field = 5; field <= 17 && fields >> word; ++field)
			if (field >= 14)
				entry.ticks += std::strtoull(word.c_str(), nullptr, 10);
	}
	if (proc != nullptr)
		closedir(proc);
	return table;
}

bool lies_below(pid_t pid, pid_t ancestor, const std::map<pid_t, process_entry> &table)
{
	for (pid_t up = pid; up > 1;) {
		if (up == ancestor)
			return true;
		const auto entry = table.find(up);
		up = entry != table.end() ? entry->second.parent : 0;
	}
	return false;
}

unsigned long long work_of(pid_t pid)
{
	const std::map<pid_t, process_entry> table = process_table();
	unsigned long long work = 0;
	for (const auto &[each, entry] : table)
		if (lies_below(each, pid, table))
			work += entry.ticks;
	return work;
}

pid_t wait_child(pid_t pid, int *status, int options)
{
	pid_t got = -1;
	while ((got = waitpid(pid, status, options)) < 0 && errno == EINTR) {
	}
	return got;
}

bool ended_within(pid_t pid, int &status, milliseconds limit)
{
	return poll_until(limit, [&] { return waitpid(pid, &status, WNOHANG) == pid; });
}

int end_process(pid_t pid, milliseconds grace)
{
	int status = 0;
	kill(pid, SIGTERM);
	if (!ended_within(pid, status, grace)) {
		kill(pid, SIGKILL);
		wait_child(pid, &status);
	}
	return status;
}

namespace {

// What a spawned child is given, made before it starts, as it may not
// allocate; and where it leaves the errno of an exec that failed.
struct spawn_plan {
	const char *path;
	char *const *argv;
	char *const *environment;
	int in_fd;
	int out_fd;
	int death_signal;
	bool own_group;
	pid_t parent;
	int exec_errno;
};

// The child's side, on a stack of its own in our memory while we wait:
// system calls only, no allocation, no lock that another thread may hold.
__attribute__((no_sanitize("address"))) int start_spawned(void *given)
{
	auto *plan = static_cast<spawn_plan *>(given);
	prctl(PR_SET_PDEATHSIG, plan->death_signal);
	if (getppid() != plan->parent || (plan->own_group && setpgid(0, 0) != 0))
		_exit(127);
	// No handler of ours may run here once signals are let in, and an
	// ignored or blocked signal stays so across exec: these four must not.
	struct sigaction plain = {};
	plain.sa_handler = SIG_DFL;
	for (int number = 1; number < NSIG; ++number) {
		struct sigaction now = {};
		const bool ours = sigaction(number, nullptr, &now) == 0 &&
		                  now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN;
		if (ours || number == SIGINT || number == SIGTERM || number == SIGHUP ||
		    number == SIGPIPE)
			(void)sigaction(number, &plain, nullptr);
	}
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	const int input_fd = plan->in_fd >= 0 ? plan->in_fd : open("/dev/null", O_RDONLY);
	if (input_fd < 0 || dup2(input_fd, STDIN_FILENO) < 0 ||
	    dup2(plan->out_fd, STDOUT_FILENO) < 0 || dup2(plan->out_fd, STDERR_FILENO) < 0)
		_exit(127);
	execve(plan->path, plan->argv, plan->environment);
	plan->exec_errno = errno;
	_exit(127);
}

}  // namespace

pid_t spawn(const std::string &path, const std::vector<std::string> &argv, int out_fd,
            int death_signal, bool own_group, int in_fd,
            const std::vector<std::string> &environment)
{
	std::vector<char *> words;
	words.reserve(argv.size() + 1);
	for (const std::string &word : argv)
		words.push_back(const_cast<char *>(word.c_str()));
	words.push_back(nullptr);
	std::vector<char *> variables;
	variables.reserve(environment.size());
	for (const std::string &word : environment)
		variables.push_back(const_cast<char *>(word.c_str()));
	for (char **ours = environ; *ours != nullptr; ++ours) {
		const std::string_view name(*ours, std::strcspn(*ours, "="));
		const auto sets_it = [&](const std::string &word) {
			return word.size() > name.size() &&
			       word.compare(0, name.size(), name) == 0 && word[name.size()] == '=';
		};
		if (std::none_of(environment.begin(), environment.end(), sets_it))
			variables.push_back(*ours);
	}
	variables.push_back(nullptr);
	spawn_plan plan = {.path = path.c_str(),
	                   .argv = words.data(),
	                   .environment = variables.data(),
	                   .in_fd = in_fd,
	                   .out_fd = out_fd,
	                   .death_signal = death_signal,
	                   .own_group = own_group,
	                   .parent = getpid(),
	                   .exec_errno = 0};
	// The child shares our memory until it execs, and we wait for that: a
	// fork copied a holder's page tables for each step, and then each page
	// that either wrote, a sixteenth of a guest's page faults.
	constexpr size_t stack_size = size_t{64} << 10;
	void *stack = mmap(nullptr, stack_size, PROT_READ | PROT_WRITE,
	                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
	if (stack == MAP_FAILED)
		return -1;
	// No handler of ours may run in the child while it has our memory.
	sigset_t all;
	sigset_t before;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &before);
	const pid_t pid = clone(start_spawned, static_cast<char *>(stack) + stack_size,
	                        CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
	const int clone_errno = errno;
	pthread_sigmask(SIG_SETMASK, &before, nullptr);
	munmap(stack, stack_size);
	if (pid < 0) {
		errno = clone_errno;
		return -1;
	}
	if (plan.exec_errno != 0)
		write_line(out_fd, path + ": " + error_text(plan.exec_errno));
	return pid;
}

answering_child fork_answering(const std::function<int(int fd)> &answer,
                               const child_setting &setting)
{
	int ends[2];
	if (pipe2(ends, O_CLOEXEC) != 0)
		return {};
	sigset_t all;
	sigset_t before;
	sigfillset(&all);
	if (setting.signals_blocked)
		pthread_sigmask(SIG_SETMASK, &all, &before);
	const pid_t parent = getpid();
	// Into new namespaces by clone(2), which fork(3) cannot ask for.
	const auto pid = setting.namespaces == 0
	                     ? fork()
	                     : static_cast<pid_t>(syscall(SYS_clone, setting.namespaces | SIGCHLD,
	                                                  nullptr, nullptr, nullptr, nullptr));
	if (pid == 0) {
		prctl(PR_SET_PDEATHSIG, setting.death_signal);
		// In a PID namespace of its own, getppid() says 0 whatever became
		// of the parent: its end of the pipe tells instead.
		close(ends[0]);
		if ((setting.namespaces & CLONE_NEWPID) != 0 ? far_end_gone(ends[1])
		                                             : getppid() != parent)
			_exit(1);
		_exit(answer(ends[1]));
	}
	const int fork_errno = errno;
	if (setting.signals_blocked)
		pthread_sigmask(SIG_SETMASK, &before, nullptr);
	close(ends[1]);
	if (pid < 0) {
		close(ends[0]);
		errno = fork_errno;
		return {};
	}
	return {pid, ends[0]};
}

void close_all_but(std::vector<int> kept)
{
	std::sort(kept.begin(), kept.end());
	unsigned from = 0;
	for (const int fd : kept) {
		if (fd < 0)
			continue;
		if (static_cast<unsigned>(fd) > from)
			close_range(from, static_cast<unsigned>(fd) - 1, 0);
		from = std::max(from, static_cast<unsigned>(fd) + 1);
	}
	close_range(from, ~0U, 0);
}

bool far_end_gone(int fd)
{
	struct pollfd gone = {fd, POLLIN, 0};
	return poll(&gone, 1, 0) != 0;
}

bool write_file(const std::string &path, const std::string &text, opening how, mode_t mode,
                std::string *reason)
{
	const int flags = how == opening::standing   ? 0
	                  : how == opening::new_file ? O_CREAT | O_EXCL
	                                             : O_CREAT | O_TRUNC;
	const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, mode);
	if (fd < 0) {
		if (reason != nullptr)
			*reason = (flags == 0 ? "opening " : "creating ") + path + ": " +
			          error_text(errno);
		return false;
	}
	const bool written = write_all(fd, text.data(), text.size());
	const int write_errno = errno;
	if (close(fd) != 0 || !written) {
		errno = written ? errno : write_errno;
		if (reason != nullptr)
			*reason = "writing " + path + ": " + error_text(errno);
		return false;
	}
	return true;
}

bool map_one_id(uid_t inside, uid_t outside, gid_t group_inside, gid_t group_outside)
{
	return write_file("/proc/self/setgroups", "deny", opening::standing) &&
	       write_file("/proc/self/uid_map",
	                  std::to_string(inside) + " " + std::to_string(outside) + " 1",
	                  opening::standing) &&
	       write_file("/proc/self/gid_map",
	                  std::to_string(group_inside) + " " + std::to_string(group_outside) + " 1",
	                  opening::standing);
}

namespace {

int remove_entry(const char *path, const struct stat * /*status*/, int /*kind*/,
                 struct FTW * /*walk*/)
{
	(void)remove(path);
	return 0;
}

// What is left of path, as far as it lies on path's own file system.
void sweep(const std::string &path)
{
	// A process of the owner's that was still writing may take a moment to die.
	(void)poll_until(milliseconds(5'000), [&] {
		(void)nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
		struct stat left;
		return lstat(path.c_str(), &left) != 0;
	});
}

// A message to the sweeper: its kind, then a path.
constexpr char sweep_now = 'p';
constexpr char sweep_after = 'a';  // with the pidfd of the process to wait for
constexpr char make_dir = 't';     // answered with the path made, or "!errno"

// How long the sweeper waits for a process that still holds a path.
constexpr milliseconds holder_wait(60'000);

struct held_path {
	std::string path;
	int pidfd = -1;  // -1: nothing to wait for
};

// One message and the descriptor it may carry: its size, 0 at the owner's
// end, -1 where it cannot be read.
ssize_t receive(int fd, std::string &buffer, int &passed, bool &cut)
{
	passed = -1;
	cut = false;
	for (;;) {
		struct iovec part = {buffer.data(), buffer.size()};
		alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
		struct msghdr message {};
		message.msg_iov = &part;
		message.msg_iovlen = 1;
		message.msg_control = control;
		message.msg_controllen = sizeof control;
		const ssize_t got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
		if (got < 0 && errno == EINTR)
			continue;
		if (const cmsghdr *header = CMSG_FIRSTHDR(&message);
		    got > 0 && header != nullptr && header->cmsg_type == SCM_RIGHTS)
			std::memcpy(&passed, CMSG_DATA(header), sizeof passed);
		cut = got > 0 && (message.msg_flags & MSG_TRUNC) != 0;
		return got;
	}
}

// The paths its owner sends, one message a path, until the owner's end closes.
std::vector<held_path> take_paths(int fd)
{
	std::vector<held_path> paths;
	std::string buffer(PATH_MAX + 1, '\0');
	for (;;) {
		int passed = -1;
		bool cut = false;
		const ssize_t got = receive(fd, buffer, passed, cut);
		if (got <= 0)
			return paths;
		// A path cut short would name another: never sweep one.
		if (cut || got < 2) {
			if (passed >= 0)
				close(passed);
			continue;
		}
		const std::string path(buffer.data() + 1, static_cast<size_t>(got) - 1);
		if (buffer[0] != make_dir) {
			paths.push_back({path, buffer[0] == sweep_after ? passed : -1});
			continue;
		}
		std::string made = path;
		const bool ok = mkdtemp(made.data()) != nullptr;
		if (ok)
			paths.push_back({made, -1});
		const std::string answer = ok ? made : "!" + std::to_string(errno);
		(void)send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
	}
}

[[noreturn]] void run_sweeper(int fd)
{
	for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
		(void)signal(number, SIG_IGN);
	// Hold nothing of the owner's open: a reader of its output would wait on us.
	const int null_fd = open("/dev/null", O_RDWR);
	if (null_fd >= 0)
		for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
			(void)dup2(null_fd, standard);
	if (dup2(fd, 3) != 3)
		_exit(1);
	close_all_but({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, 3});
	if (chdir("/") != 0)
		_exit(1);
	const std::vector<held_path> paths = take_paths(3);
	// Newest first, so that what lies inside another goes before it; a path
	// still held when its holder would not end is left, never cut loose.
	for (auto at = paths.rbegin(); at != paths.rend(); ++at) {
		if (at->pidfd >= 0) {
			struct pollfd ended = {at->pidfd, POLLIN, 0};
			if (poll(&ended, 1, static_cast<int>(holder_wait.count())) <= 0)
				continue;
		}
		sweep(at->path);
	}
	_exit(0);
}

}  // namespace

bool sweeper::start()
{
	// Messages keep each path whole, and the owner's end closes with it.
	int ends[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
		return false;
	pid_ = fork();
	if (pid_ == 0) {
		close(ends[1]);
		// Its own group: a Ctrl-C or a kill of ours is not for it.
		(void)setpgid(0, 0);
		run_sweeper(ends[0]);
	}
	close(ends[0]);
	if (pid_ < 0) {
		close(ends[1]);
		return false;
	}
	fd_ = ends[1];
	return true;
}

std::string sweeper::make_temp_dir(const std::string &pattern) const
{
	if (fd_ < 0) {
		std::string made = pattern;
		return mkdtemp(made.data()) != nullptr ? made : "";
	}
	const std::string ask = make_dir + pattern;
	std::string answer(PATH_MAX + 1, '\0');
	if (send(fd_, ask.data(), ask.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ask.size()))
		return {};
	ssize_t got = 0;
	while ((got = recv(fd_, answer.data(), answer.size(), 0)) < 0 && errno == EINTR) {
	}
	if (got <= 0) {
		errno = got == 0 ? ECHILD : errno;
		return {};
	}
	answer.resize(static_cast<size_t>(got));
	if (answer[0] == '!') {
		errno = static_cast<int>(std::strtol(answer.c_str() + 1, nullptr, 10));
		return {};
	}
	return answer;
}

void sweeper::add(const std::string &path) const
{
	// A sweeper gone early leaves the path to its owner alone, as if none.
	const std::string message = sweep_now + path;
	if (fd_ >= 0)
		(void)send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
}

void sweeper::add_after(const std::string &path, pid_t pid) const
{
	// By syscall: glibc 2.36's <sys/pidfd.h> declares it without C linkage.
	const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
	// A kernel before 5.3 cannot tell when it ends: swept as any other.
	if (pidfd < 0 || fd_ < 0) {
		if (pidfd >= 0)
			close(pidfd);
		add(path);
		return;
	}
	std::string message = sweep_after + path;
	struct iovec part = {message.data(), message.size()};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	struct msghdr header {};
	header.msg_iov = &part;
	header.msg_iovlen = 1;
	header.msg_control = control;
	header.msg_controllen = sizeof control;
	cmsghdr *rights = CMSG_FIRSTHDR(&header);
	rights->cmsg_level = SOL_SOCKET;
	rights->cmsg_type = SCM_RIGHTS;
	rights->cmsg_len = CMSG_LEN(sizeof(int));
	std::memcpy(CMSG_DATA(rights), &pidfd, sizeof pidfd);
	(void)sendmsg(fd_, &header, MSG_NOSIGNAL);
	close(pidfd);
}

void sweeper::finish()
{
	if (fd_ < 0)
		return;
	close(fd_);
	fd_ = -1;
	wait_child(pid_);
	pid_ = -1;
}

namespace {

// A command under way: its output read as it comes, until its end or its deadline.
struct running_command {
	pid_t pid = -1;
	int fd = -1;
	std::chrono::steady_clock::time_point deadline;
	command_result result;
};

running_command start_command(const std::vector<std::string> &argv, milliseconds limit, int in_fd,
                              const std::vector<std::string> &environment)
{
	running_command run;
	const std::string program = argv.empty() ? "" : find_program(argv[0]);
	if (program.empty()) {
		run.result.reason = (argv.empty() ? "" : argv[0]) + ": not found";
		return run;
	}
	int out[2];
	if (pipe2(out, O_CLOEXEC) != 0) {
		run.result.reason = "pipe: " + error_text(errno);
		return run;
	}
	// Nothing we start may outlive us.
	run.pid = spawn(program, argv, out[1], SIGKILL, false, in_fd, environment);
	close(out[1]);
	if (run.pid < 0) {
		close(out[0]);
		run.result.reason = "fork: " + error_text(errno);
		return run;
	}
	run.fd = out[0];
	run.deadline = std::chrono::steady_clock::now() + limit;
	return run;
}

// What is there to read, once poll has said so; false once it has all come.
bool read_some(running_command &run)
{
	char buf[4096];
	const ssize_t got = read(run.fd, buf, sizeof buf);
	if (got < 0 && errno == EINTR)
		return true;
	if (got <= 0)
		return false;
	run.result.output.append(buf, static_cast<size_t>(got));
	return true;
}

void finish_command(running_command &run, bool timed_out)
{
	if (timed_out) {
		run.result.timed_out = true;
		kill(run.pid, SIGKILL);
	}
	close(run.fd);
	run.fd = -1;
	wait_child(run.pid, &run.result.wait_status);
}

}  // namespace

command_result run_command(const std::vector<std::string> &argv, milliseconds limit, int in_fd,
                           const std::vector<std::string> &environment)
{
	running_command run = start_command(argv, limit, in_fd, environment);
	if (run.fd < 0)
		return run.result;
	for (;;) {
		struct pollfd p = {run.fd, POLLIN, 0};
		const int ready = poll(&p, 1, poll_timeout(run.deadline, false));
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready == 0 || !read_some(run)) {
			finish_command(run, ready == 0);
			return run.result;
		}
	}
}

std::string failed_command_reason(const std::vector<std::string> &argv, const command_result &said,
                                  milliseconds limit)
{
	if (!said.reason.empty())
		return said.reason;
	const std::string how = said.timed_out ? "was still running after " +
	                                             std::to_string(limit.count() / 1000) + " s"
	                                       : describe_status(said.wait_status);
	const std::string line = last_line(said.output);
	return argv.at(0) + " " + how + (line.empty() ? "" : ": " + line);
}

namespace {

// The commands under way, each with its index among those asked for.
using commands_under_way = std::vector<std::pair<size_t, running_command>>;

// Waits for what the commands under way have to say, or for the soonest
// deadline, and moves those that have ended into their results.
void follow_commands(commands_under_way &under_way, std::vector<command_result> &results)
{
	std::vector<struct pollfd> ready;
	auto soonest = under_way.front().second.deadline;
	for (const auto &[index, run] : under_way) {
		ready.push_back({run.fd, POLLIN, 0});
		soonest = std::min(soonest, run.deadline);
	}
	// Should poll itself fail, each is ended as though late.
	const bool failed =
	    poll(ready.data(), ready.size(), poll_timeout(soonest, false)) < 0 && errno != EINTR;
	const auto now = std::chrono::steady_clock::now();
	for (size_t i = under_way.size(); i-- > 0;) {
		auto &[index, run] = under_way[i];
		const bool heard = ready[i].revents != 0;
		const bool late = failed || (!heard && now >= run.deadline);
		if ((!heard && !late) || (!late && read_some(run)))
			continue;
		finish_command(run, late);
		results[index] = std::move(run.result);
		under_way.erase(under_way.begin() + static_cast<long>(i));
	}
}

}  // namespace

std::vector<command_result> run_commands(const std::vector<std::vector<std::string>> &argvs,
                                         milliseconds limit, unsigned jobs)
{
	std::vector<command_result> results(argvs.size());
	commands_under_way under_way;
	for (size_t next = 0; next < argvs.size() || !under_way.empty();) {
		for (; next < argvs.size() && under_way.size() < std::max(jobs, 1U); ++next) {
			running_command run = start_command(argvs[next], limit, -1, {});
			if (run.fd < 0)
				results[next] = run.result;
			else
				under_way.emplace_back(next, std::move(run));
		}
		if (!under_way.empty())
			follow_commands(under_way, results);
	}
	return results;
}

}  // namespace probe_lab
