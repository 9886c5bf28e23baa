// SPDX-License-Identifier: ISC
// Running the probe: in a given working directory, with a given umask,
// its standard output and standard error captured apart, many runs at once.
#include "probe.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace probe_lab {

namespace {

// In a run's child, the pipe on which its harness says why the child could
// not become the probe; the parent's copy of this stays -1.
int harness_report_fd = -1;

// How often to look for the probe's end where no pidfd tells of it.
constexpr milliseconds without_pidfd(20);
// Enough for the harness's lines.
constexpr std::size_t harness_room = 4096;
// How a boxed probe ended, as its launcher tells: this, then its wait status.
constexpr std::string_view ended_line = "ended ";

}  // namespace

void child_failed(const std::string &what, int errnum)
{
	const std::string line = errnum == 0 ? what : what + ": " + error_text(errnum);
	if (harness_report_fd >= 0)
		write_line(harness_report_fd, line);
	else
		write_line(STDERR_FILENO, "probe harness: " + line);
	_exit(127);
}

namespace {

// The child's ends of its three pipes.
struct child_ends {
	int out;
	int err;
	int harness;
};

// Above standard input, output and error, so that setting those up cannot
// overwrite one of the child's own ends.
void lift_above_stdio(child_ends &ends)
{
	for (int *fd : {&ends.harness, &ends.out, &ends.err}) {
		if (*fd > STDERR_FILENO)
			continue;
		const int lifted = fcntl(*fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
		if (lifted < 0)
			child_failed("fcntl F_DUPFD_CLOEXEC");
		*fd = lifted;
		if (fd == &ends.harness)
			harness_report_fd = lifted;
	}
}

void open_onto(const char *path, int flags, int target)
{
	const int fd = open(path, flags | O_CLOEXEC);
	if (fd < 0 || dup2(fd, target) < 0)
		child_failed(path);
	if (fd != target)
		close(fd);
}

void set_up_stdio(const child_ends &ends)
{
	if (dup2(ends.err, STDERR_FILENO) < 0)
		child_failed("dup2 stderr");
	open_onto("/dev/null", O_RDONLY, STDIN_FILENO);
	if (dup2(ends.out, STDOUT_FILENO) < 0)
		child_failed("dup2 stdout");
}

// Dies with parent, and at once should parent be gone already; asked again
// after each change of user or namespace, which clears the request. A
// parent outside our PID namespace is 0 to getppid().
void die_with(pid_t parent)
{
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	if (getppid() != parent)
		_exit(127);  // the run's owner is gone already; nobody hears of it
}

// The rest of the child's way to the probe, once it is where the probe
// runs: whose parent, as getppid() names it, is parent.
[[noreturn]] void exec_probe(const probe_program &probe, const std::string &work,
                             const run_setting &setting, child_ends ends, pid_t parent,
                             char *const argv[])
{
	lift_above_stdio(ends);
	set_up_stdio(ends);
	if (chdir(work.c_str()) != 0)
		child_failed("chdir " + work);
	umask(setting.umask);
	if (setting.before_exec) {
		setting.before_exec();
		die_with(parent);
	}
	if (probe.fd >= 0)
		fexecve(probe.fd, argv, environ);
	else
		execv(probe.path.c_str(), argv);
	child_failed("exec " +
	             (probe.path.empty() ? "descriptor " + std::to_string(probe.fd) : probe.path));
}

[[noreturn]] void become_probe(const probe_program &probe, const std::string &work,
                               const run_setting &setting, child_ends ends, pid_t parent,
                               char *const argv[])
{
	harness_report_fd = ends.harness;
	if (setpgid(0, 0) != 0)
		child_failed("setpgid");
	die_with(parent);
	exec_probe(probe, work, setting, ends, parent, argv);
}

// The box's first process, as the box's launcher knows it; the owner ends
// a run with SIGTERM, which empties the box.
pid_t box_first = -1;

void end_box(int /*signal*/)
{
	if (box_first <= 0)
		_exit(127);  // nothing in the box yet that outlives us
	(void)kill(box_first, SIGKILL);
}

// The launcher: it makes the box, starts the probe in it, and once the
// probe has ended empties the box and then tells how the probe ended, on
// the harness's pipe, which nothing in the box can reach.
[[noreturn]] void launch_boxed(const probe_program &probe, const std::string &work,
                               const run_setting &setting, child_ends ends, pid_t parent,
                               char *const argv[])
{
	harness_report_fd = ends.harness;
	(void)signal(SIGTERM, end_box);
	if (setpgid(0, 0) != 0)
		child_failed("setpgid");
	die_with(parent);
	// Nothing of the survey's passes into the box.
	close_all_but({ends.out, ends.err, ends.harness, probe.fd});
	box_first = enter_box(setting.box);
	die_with(parent);
	const pid_t probe_pid = fork();
	if (probe_pid == 0) {
		(void)signal(SIGTERM, SIG_DFL);
		become_user(setting.box);
		// Our parent, the launcher, is outside the box.
		die_with(0);
		exec_probe(probe, work, setting, ends, 0, argv);
	}
	const int fork_errno = errno;
	close(ends.out);
	close(ends.err);
	int status = 0;
	if (probe_pid > 0)
		wait_child(probe_pid, &status);
	(void)kill(box_first, SIGKILL);
	wait_child(box_first);
	if (probe_pid < 0)
		child_failed("fork", fork_errno);
	write_line(ends.harness, std::string(ended_line) + std::to_string(status));
	_exit(0);
}

bool open_pipe(int (&ends)[2], run_result &result)
{
	if (pipe2(ends, O_CLOEXEC) == 0)
		return true;
	result.reason = "pipe: " + error_text(errno);
	return false;
}

void close_fd(int &fd)
{
	if (fd >= 0)
		close(fd);
	fd = -1;
}

// What the pipe holds now, up to room bytes; at its end the pipe is closed.
// True if it held more than room.
bool read_into(int &fd, std::string &into, std::size_t room)
{
	char buf[65536];
	while (fd >= 0) {
		// A byte past the room tells that there was more.
		const std::size_t want = room < sizeof buf ? room + 1 : sizeof buf;
		const ssize_t got = read(fd, buf, want);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return false;
		if (got <= 0) {
			close_fd(fd);
			return false;
		}
		const std::size_t taken = std::min(static_cast<std::size_t>(got), room);
		into.append(buf, taken);
		room -= taken;
		if (taken < static_cast<std::size_t>(got))
			return true;
	}
	return false;
}

}  // namespace

probe_run::probe_run(const probe_program &probe, const std::string &work,
                     const run_setting &setting)
    : deadline_(std::chrono::steady_clock::now() + setting.time_limit),
      time_limit_(setting.time_limit), output_limit_(setting.output_limit)
{
	start(probe, work, setting);
}

probe_run::~probe_run()
{
	if (!finished_ && pid_ > 0) {
		kill_group();
		reap(true);
	}
	close_all();
}

void probe_run::start(const probe_program &probe, const std::string &work,
                      const run_setting &setting)
{
	// Named as a shell would name it; a descriptor alone leaves the probe's name.
	const std::string name =
	    probe.path.empty() ? "link_dir_probe" : probe.path.substr(probe.path.rfind('/') + 1);
	std::vector<std::string> words{name};
	words.insert(words.end(), setting.args.begin(), setting.args.end());
	std::vector<char *> argv;
	argv.reserve(words.size() + 1);
	for (std::string &word : words)
		argv.push_back(word.data());
	argv.push_back(nullptr);

	int out[2] = {-1, -1};
	int err[2] = {-1, -1};
	int harness[2] = {-1, -1};
	if (!open_pipe(out, result_) || !open_pipe(err, result_) || !open_pipe(harness, result_)) {
		for (int *fd : {&out[0], &out[1], &err[0], &err[1], &harness[0], &harness[1]})
			close_fd(*fd);
		finished_ = true;
		return;
	}
	const pid_t parent = getpid();
	boxed_ = setting.box.holder > 0;
	pid_ = fork();
	if (pid_ == 0 && boxed_)
		launch_boxed(probe, work, setting, {out[1], err[1], harness[1]}, parent,
		             argv.data());
	if (pid_ == 0)
		become_probe(probe, work, setting, {out[1], err[1], harness[1]}, parent,
		             argv.data());
	close(out[1]);
	close(err[1]);
	close(harness[1]);
	out_fd_ = out[0];
	err_fd_ = err[0];
	harness_fd_ = harness[0];
	if (pid_ < 0) {
		result_.reason = "fork: " + error_text(errno);
		close_all();
		finished_ = true;
		return;
	}
	// Both sides set the group, so that it stands before either could be killed.
	(void)setpgid(pid_, pid_);
	for (const int fd : {out_fd_, err_fd_, harness_fd_})
		(void)fcntl(fd, F_SETFL, O_NONBLOCK);
	// By syscall: glibc 2.36's <sys/pidfd.h> declares it without C linkage.
	// Without it (a kernel before 5.3) the end is looked for now and then.
	pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

void probe_run::add_poll_fds(std::vector<pollfd> &fds) const
{
	if (finished_)
		return;
	if (!ending_)
		for (const int fd : {out_fd_, err_fd_, harness_fd_})
			if (fd >= 0)
				fds.push_back({fd, POLLIN, 0});
	if (pidfd_ >= 0)
		fds.push_back({pidfd_, POLLIN, 0});
}

void probe_run::step()
{
	if (finished_)
		return;
	if (!ending_) {
		// Asked before the pipes are read, so that the read takes all the
		// probe wrote; it stays a zombie, its group not to be reused, until
		// the group is killed.
		siginfo_t info{};
		const bool exited = waitid(P_PID, static_cast<id_t>(pid_), &info,
		                           WEXITED | WNOHANG | WNOWAIT) != 0 ||
		                    info.si_pid != 0;
		if (!read_pipes())
			end_group(run_end::output_cut, "the probe wrote more than " +
			                                   std::to_string(output_limit_) +
			                                   " bytes");
		else if (exited)
			ended();
		else if (std::chrono::steady_clock::now() >= deadline_)
			end_group(run_end::timed_out, "the probe was still running after " +
			                                  std::to_string(time_limit_.count()) +
			                                  " ms");
	}
	if (ending_)
		reap(false);
}

// The probe has ended, or its box's launcher has: by itself, or as the
// harness failed.
void probe_run::ended()
{
	const std::string first = harness_said_.substr(0, harness_said_.find('\n'));
	// Only a box's launcher says so, and it never fails after.
	if (first.rfind(ended_line, 0) == 0) {
		told_status_ =
		    static_cast<int>(std::strtol(first.c_str() + ended_line.size(), nullptr, 10));
		end_group(run_end::answered, "");
	} else if (boxed_ && first.empty()) {
		end_group(run_end::harness_failed, "the probe's box ended without a word");
	} else {
		end_group(first.empty() ? run_end::answered : run_end::harness_failed, first);
	}
}

milliseconds probe_run::time_left() const
{
	if (finished_)
		return milliseconds(0);
	const milliseconds most = pidfd_ >= 0 ? milliseconds(1000) : without_pidfd;
	if (ending_)
		return most;
	const auto left =
	    std::max(milliseconds(0),
	             std::chrono::ceil<milliseconds>(deadline_ - std::chrono::steady_clock::now()));
	return pidfd_ >= 0 ? left : std::min(left, most);
}

bool probe_run::read_pipes()
{
	(void)read_into(harness_fd_, harness_said_, harness_room - harness_said_.size());
	const auto room = [this] {
		return output_limit_ -
		       std::min(output_limit_, result_.out.size() + result_.err.size());
	};
	return !read_into(out_fd_, result_.out, room()) && !read_into(err_fd_, result_.err, room());
}

// The probe's end: all that is left of its group goes, and the probe is
// reaped as soon as it has died.
void probe_run::end_group(run_end end, const std::string &reason)
{
	kill_group();
	result_.end = end;
	result_.reason = reason;
	close_fd(out_fd_);
	close_fd(err_fd_);
	close_fd(harness_fd_);
	ending_ = true;
}

// Only while the probe is unreaped: until then neither its pid nor its
// group's can name another process.
void probe_run::kill_group() const
{
	// The launcher of a box empties it before it ends.
	if (boxed_) {
		(void)kill(pid_, SIGTERM);
		return;
	}
	(void)kill(-pid_, SIGKILL);
	(void)kill(pid_, SIGKILL);  // should the child not have made its group
}

void probe_run::reap(bool wait)
{
	int status = 0;
	const pid_t got = wait_child(pid_, &status, wait ? 0 : WNOHANG);
	if (got == 0)
		return;
	if (got < 0) {
		// Someone else reaped it: what it said is lost.
		result_.end = run_end::harness_failed;
		result_.reason = "waitpid: " + error_text(errno);
	} else {
		// A box that we ended says nothing more: it was killed.
		if (told_status_ >= 0)
			status = told_status_;
		else if (boxed_)
			status = SIGKILL;
		result_.wait_status = status;
		result_.status = describe_status(status);
	}
	finished_ = true;
	close_all();
}

void probe_run::close_all()
{
	for (int *fd : {&out_fd_, &err_fd_, &harness_fd_, &pidfd_})
		close_fd(*fd);
}

}  // namespace probe_lab
