// SPDX-License-Identifier: ISC
// What the tests share of running the probe and of reading what it left.
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "system.h"

using namespace probe_lab;

namespace {

void add_below(const std::string &root, const std::string &rel, tree &into,
               std::vector<std::string> &errors)
{
	const std::string dir_path = rel.empty() ? root : root + "/" + rel;
	DIR *dir = opendir(dir_path.c_str());
	if (dir == nullptr) {
		errors.push_back("opendir " + dir_path + ": " + error_text(errno));
		return;
	}
	while (const dirent *ent = readdir(dir)) {
		const std::string name = ent->d_name;
		if (name == "." || name == "..")
			continue;
		const std::string path = rel.empty() ? name : rel + "/" + name;
		std::string error;
		const std::optional<node> n = node_at(root + "/" + path, &error);
		if (!error.empty())
			errors.push_back(error);
		if (!n)
			continue;
		into[path] = *n;
		if (n->kind == 'd')
			add_below(root, path, into, errors);
	}
	closedir(dir);
}

}  // namespace

tree listing_of(const std::string &root, std::vector<std::string> &errors)
{
	tree t;
	add_below(root, "", t, errors);
	return t;
}

std::string expected_report(int mkdir_errno)
{
	if (mkdir_errno == 0)
		return "output 0\n";
	return "output -1\nerror code " + std::to_string(mkdir_errno) +
	       "\nError description is : " + error_text(mkdir_errno) + "\n";
}

run_result run_probe(const probe_program &probe, const std::string &work,
                     const run_setting &setting)
{
	probe_run run(probe, work, setting);
	std::vector<pollfd> fds;
	while (!run.finished()) {
		fds.clear();
		run.add_poll_fds(fds);
		const auto wait = std::min<milliseconds::rep>(run.time_left().count(), INT_MAX);
		(void)poll(fds.data(), fds.size(), static_cast<int>(wait));
		run.step();
	}
	return run.result();
}

void send_stdout(output to)
{
	if (to == output::closed) {
		close(STDOUT_FILENO);
		return;
	}
	if (to != output::full_device)
		return;
	const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
	if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
		child_failed("/dev/full");
	if (fd != STDOUT_FILENO)
		close(fd);
}

void set_environment(const std::map<std::string, std::string> &environment)
{
	for (const auto &[name, value] : environment)
		if (setenv(name.c_str(), value.c_str(), 1) != 0)
			child_failed("setenv " + name);
}
