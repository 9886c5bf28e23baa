// SPDX-License-Identifier: ISC
#include "probe.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace probe_lab {

std::string expected_report(int mkdir_errno)
{
	if (mkdir_errno == 0)
		return "output 0\n";
	return "output -1\nerror code " + std::to_string(mkdir_errno) +
	       "\nError description is : " + error_text(mkdir_errno) + "\n";
}

void child_failed(const std::string &what)
{
	write_line(STDERR_FILENO, "probe harness: " + what + ": " + error_text(errno));
	_exit(127);
}

namespace {

[[noreturn]] void become_probe(const probe_program &probe, const std::string &work,
                               const run_setting &setting, int out_fd, int err_fd,
                               char *const argv[])
{
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	if (dup2(err_fd, STDERR_FILENO) < 0)
		_exit(127);
	const int null_fd = open("/dev/null", O_RDONLY);
	if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0)
		child_failed("/dev/null");
	switch (setting.stdout_to) {
	case output::captured:
		if (dup2(out_fd, STDOUT_FILENO) < 0)
			child_failed("dup2 stdout");
		break;
	case output::full_device: {
		const int full_fd = open("/dev/full", O_WRONLY);
		if (full_fd < 0 || dup2(full_fd, STDOUT_FILENO) < 0)
			child_failed("/dev/full");
		close(full_fd);
		break;
	}
	case output::closed:
		close(STDOUT_FILENO);
		break;
	}
	if (null_fd != STDIN_FILENO)
		close(null_fd);
	if (chdir(work.c_str()) != 0)
		child_failed("chdir " + work);
	umask(setting.umask);
	for (const auto &[name, value] : setting.environment)
		setenv(name.c_str(), value.c_str(), 1);
	if (setting.before_exec)
		setting.before_exec();
	if (probe.fd >= 0)
		fexecve(probe.fd, argv, environ);
	else
		execv(probe.path.c_str(), argv);
	child_failed("exec " + probe.path);
}

// Both pipes to their end, or until the deadline.
bool drain(int out_fd, int err_fd, run_result &result, milliseconds limit)
{
	const auto deadline = std::chrono::steady_clock::now() + limit;
	struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
	std::string *into[2] = {&result.out, &result.err};
	int open_pipes = 2;
	while (open_pipes > 0) {
		const auto left = std::chrono::duration_cast<milliseconds>(
		    deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0)
			return false;
		const int ready = poll(fds, 2, static_cast<int>(left.count()));
		if (ready < 0 && errno != EINTR)
			return false;
		for (int i = 0; i < 2 && ready > 0; ++i) {
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			char buf[4096];
			const ssize_t got = read(fds[i].fd, buf, sizeof buf);
			if (got > 0) {
				into[i]->append(buf, static_cast<size_t>(got));
			} else if (got == 0 || errno != EINTR) {
				fds[i].fd = -1;
				--open_pipes;
			}
		}
	}
	return true;
}

}  // namespace

run_result run_probe(const probe_program &probe, const std::string &work,
                     const run_setting &setting)
{
	run_result result;
	int out[2];
	int err[2];
	if (pipe2(out, O_CLOEXEC) != 0) {
		result.trouble = "pipe: " + error_text(errno);
		return result;
	}
	if (pipe2(err, O_CLOEXEC) != 0) {
		result.trouble = "pipe: " + error_text(errno);
		close(out[0]);
		close(out[1]);
		return result;
	}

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

	const pid_t pid = fork();
	if (pid == 0)
		become_probe(probe, work, setting, out[1], err[1], argv.data());
	close(out[1]);
	close(err[1]);
	if (pid < 0) {
		result.trouble = "fork: " + error_text(errno);
	} else {
		if (!drain(out[0], err[0], result, setting.time_limit)) {
			result.trouble = "the probe was still running after " +
			                 std::to_string(setting.time_limit.count()) + " ms";
			kill(pid, SIGKILL);
		}
		while (waitpid(pid, &result.wait_status, 0) < 0 && errno == EINTR) {
		}
		result.status = describe_status(result.wait_status);
	}
	close(out[0]);
	close(err[0]);
	return result;
}

}  // namespace probe_lab
