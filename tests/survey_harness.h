// SPDX-License-Identifier: ISC
// What the survey's black-box tests share: a scratch directory of a test's
// own with the survey's TMPDIR in it, the survey run there or on a terminal,
// surveys written as --json writes them, and what a survey leaves running.

#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "json.h"
#include "probe.h"
#include "results.h"
#include "support.h"
#include "system.h"

namespace survey_test {

using namespace probe_lab;

inline std::string report_cell(int mkdir_errno, const char *name)
{
	return "-1 · " + std::to_string(mkdir_errno) + " " + name + " · " +
	       std::strerror(mkdir_errno);
}

inline void write_script(const std::string &path, const std::string &text)
{
	std::ofstream(path) << text;
	chmod(path.c_str(), 0755);
}

inline std::string path_with(const std::string &dir)
{
	const char *path = std::getenv("PATH");
	return dir + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// A package that holds a kernel release but no 9p among its modules, as
// the cloud flavour does; the guest would find no root to start from.
// What --kernel takes for an installed kernel: a file named as one, with an
// x86 boot image's header magic and nothing else.
inline void write_boot_image(const std::string &path)
{
	std::string image(0x400, '\0');
	image.replace(0x202, 4, "HdrS");
	std::ofstream(path, std::ios::binary) << image;
}

// The package of that name built from what root holds, which then goes.
inline void build_package(const std::string &root, const std::string &package,
                          const std::string &deb)
{
	std::filesystem::create_directories(root + "/DEBIAN");
	std::ofstream(root + "/DEBIAN/control")
	    << "Package: " << package << "\nVersion: 1\nArchitecture: amd64\n"
	    << "Maintainer: nobody <nobody@localhost>\nDescription: no kernel at all\n";
	const command_result built =
	    run_command({"dpkg-deb", "--root-owner-group", "-b", root, deb}, milliseconds(60'000));
	EXPECT_TRUE(built.succeeded()) << built.output;
	std::filesystem::remove_all(root);
}

inline void make_package_without_9p(const std::string &dir, const std::string &release)
{
	const std::string root = dir + "/package";
	std::filesystem::create_directories(root + "/boot");
	std::filesystem::create_directories(root + "/lib/modules/" + release);
	std::ofstream(root + "/boot/vmlinuz-" + release) << "not a kernel\n";
	for (const char *file : {"modules.order", "modules.builtin", "modules.builtin.modinfo"})
		std::ofstream(root + "/lib/modules/" + release + "/" + file);
	build_package(root, "linux-image-" + release, dir + "/linux-image.deb");
}

struct process {
	pid_t pid;
	std::string name;  // as the kernel cuts it, to 15 characters
};

// Every process below pid, by /proc's account of parents.
inline std::vector<process> descendants_of(pid_t ancestor)
{
	const std::map<pid_t, process_entry> table = process_table();
	std::vector<process> found;
	for (const auto &[pid, entry] : table)
		if (pid != ancestor && lies_below(pid, ancestor, table))
			found.push_back({pid, entry.name});
	return found;
}

// Every process whose environment has TMPDIR at tmp or below it: all that
// a survey run with that TMPDIR started, however far it moved away from
// it, and nothing of another test's.
inline std::vector<process> processes_started_under(const std::string &tmp)
{
	std::vector<process> found;
	for (const auto &[pid, entry] : process_table()) {
		std::string environ;
		if (!read_file("/proc/" + std::to_string(pid) + "/environ", environ))
			continue;
		for (size_t at = 0; at < environ.size();) {
			const size_t end = std::min(environ.find('\0', at), environ.size());
			const std::string word = environ.substr(at, end - at);
			at = end + 1;
			if (word == "TMPDIR=" + tmp || word.rfind("TMPDIR=" + tmp + "/", 0) == 0) {
				found.push_back({pid, entry.name});
				break;
			}
		}
	}
	return found;
}

inline std::vector<std::string> names_of(const std::vector<process> &processes)
{
	std::vector<std::string> names;
	names.reserve(processes.size());
	for (const process &p : processes)
		names.push_back(p.name + " (" + std::to_string(p.pid) + ")");
	return names;
}

// In a child: the survey, with these words after its name.
[[noreturn]] inline void exec_survey(const std::vector<std::string> &args)
{
	std::vector<std::string> words = {"link_dir_probe_survey"};
	words.insert(words.end(), args.begin(), args.end());
	std::vector<char *> argv;
	argv.reserve(words.size() + 1);
	for (std::string &word : words)
		argv.push_back(word.data());
	argv.push_back(nullptr);
	execv(LINK_DIR_PROBE_SURVEY_PATH, argv.data());
	_exit(127);
}

// A survey as --json writes it, of rows that each answered with the errno given.
inline std::string survey_text(const std::string &release,
                               const std::vector<std::pair<std::string, int>> &answers)
{
	survey_result result;
	result.host.kernel = {"Linux", release, "#1", "x86_64"};
	for (const auto &[name, mkdir_errno] : answers) {
		row &r = result.host.rows.emplace_back();
		r.name = name;
		r.kernel_file_system = name;
		run_record run;
		run.out = expected_report(mkdir_errno);
		run.exit_status = 0;
		r.runs = {run, run};
	}
	return survey_json_text(result);
}

// Characters, as a terminal counts them: UTF-8's lead bytes.
inline size_t characters_in(const std::string &text)
{
	return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
		return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
	}));
}

// What the survey wrote on a terminal of a width, with its standard output
// there too or at /dev/null.
inline std::string on_a_terminal(unsigned short columns, const std::vector<std::string> &args,
                                 const std::string &tmp, int &status, bool output_too)
{
	int terminal = -1;
	struct winsize size {};
	size.ws_col = columns;
	size.ws_row = 24;
	const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
	if (pid == 0) {
		setenv("TMPDIR", tmp.c_str(), 1);
		const int null_fd = open("/dev/null", O_WRONLY);
		if (!output_too)
			dup2(null_fd, STDOUT_FILENO);
		exec_survey(args);
	}
	std::string shown;
	char buffer[4096];
	// Past the survey's end the terminal says EIO.
	for (ssize_t got; terminal >= 0 && (got = read(terminal, buffer, sizeof buffer)) > 0;)
		shown.append(buffer, static_cast<size_t>(got));
	if (terminal >= 0)
		close(terminal);
	if (pid > 0)
		wait_child(pid, &status);
	return shown;
}

class survey : public scratch {
protected:
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(scratch::SetUp());
		tmp_ = base_ + "/tmp";
		ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
		// For the survey to refuse: a plain file, no program.
		std::ofstream(base_ + "/not_executable") << "#!/bin/sh\n";
	}

	// The survey, with its temporary directory under tmp_; before_exec, as
	// run_setting has it, may give up root.
	run_result run(const std::vector<std::string> &args,
	               std::map<std::string, std::string> environment = {},
	               std::function<void()> before_exec = {})
	{
		run_setting setting;
		setting.args = args;
		environment.emplace("TMPDIR", tmp_);
		setting.before_exec = [environment = std::move(environment),
		                       before_exec = std::move(before_exec)] {
			set_environment(environment);
			if (before_exec)
				before_exec();
		};
		setting.time_limit = milliseconds(300'000);
		// A probe that will not stop writing makes JSON of megabytes.
		setting.output_limit = std::size_t{64} << 20;
		run_result got = run_probe({-1, program_}, base_, setting);
		EXPECT_EQ(got.reason, "");
		return got;
	}

	// The survey in a process group of its own, as a shell starts a job, for
	// a test to kill the whole group; its output goes to /dev/null.
	pid_t start_in_own_group(const std::vector<std::string> &args,
	                         const std::map<std::string, std::string> &environment = {},
	                         const std::string &stdout_to = "/dev/null")
	{
		const pid_t pid = fork();
		if (pid == 0) {
			setpgid(0, 0);
			setenv("TMPDIR", tmp_.c_str(), 1);
			for (const auto &[name, value] : environment)
				setenv(name.c_str(), value.c_str(), 1);
			const int null_fd = open("/dev/null", O_RDWR);
			dup2(null_fd, STDIN_FILENO);
			const int out_fd =
			    open(stdout_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
			dup2(out_fd, STDOUT_FILENO);
			exec_survey(args);
		}
		if (pid > 0)
			setpgid(pid, pid);
		return pid;
	}

	std::string tmp_;  // the survey's TMPDIR, empty when it is done
	std::string program_ = LINK_DIR_PROBE_SURVEY_PATH;  // the survey that run() runs
};

class survey_kernel : public survey {
protected:
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(survey::SetUp());
		cache_ = base_ + "/cache";
	}

	// With a cache of the test's own.
	run_result run_kernel(const std::vector<std::string> &args)
	{
		return run(args, {{"XDG_CACHE_HOME", cache_}});
	}

	std::string cache_;
};

}  // namespace survey_test
