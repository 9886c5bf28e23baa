// SPDX-License-Identifier: ISC
// Running the probe: in a given working directory, with a given umask,
// its standard output and standard error captured apart.

#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include "system.h"

namespace probe_lab {

constexpr const char *target_path = "quarvel/home/tests/new_dir";
constexpr const char *link_path = "quarvel/home/test/new_dir_link";

// What the probe prints when mkdir failed with mkdir_errno, or made the
// directory when mkdir_errno is 0.
std::string expected_report(int mkdir_errno);

enum class output { captured, full_device, closed };

struct run_setting {
	std::vector<std::string> args;  // after the program's name
	mode_t umask = 022;
	output stdout_to = output::captured;
	// Set in the probe's environment, over what it inherits.
	std::map<std::string, std::string> environment;
	// The last thing the child does before it becomes the probe, such as
	// giving up privileges; it reports its own failures and _exits.
	std::function<void()> before_exec;
	milliseconds time_limit = milliseconds(30'000);
};

struct run_result {
	std::string out;
	std::string err;
	int wait_status = -1;
	std::string status;   // "exited N" or "killed by signal N"
	std::string trouble;  // what kept the run from happening, if anything
};

// The probe to run (or, for the survey's tests, the survey): a descriptor
// opened earlier, so that it still runs once a hook has given up the right
// to reach it by path, or else a path, which may name a script.
struct probe_program {
	int fd = -1;
	std::string path;
};

run_result run_probe(const probe_program &probe, const std::string &work,
                     const run_setting &setting);

// For a before_exec hook that failed: a line on standard error, then out.
[[noreturn]] void child_failed(const std::string &what);

}  // namespace probe_lab
