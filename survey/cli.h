// SPDX-License-Identifier: ISC
// The survey's command line: one table of options that drives both the
// parsing and --help.

#pragma once

#include <string>
#include <vector>

#include "file_systems.h"
#include "fold.h"
#include "kernels.h"
#include "system.h"

namespace probe_lab {

constexpr const char *program_name = "link_dir_probe_survey";

enum class action { run, list, fold };

// As standard output is: text on a terminal, Markdown elsewhere; or as asked.
enum class output_format { automatic, text, markdown, json };

struct options {
	action what = action::run;
	std::vector<std::string> named;           // rows, groups or patterns, as given
	std::vector<std::string> skipped;         // as --skip gave them
	std::vector<const file_system *> chosen;  // once settled: the rows that they leave
	// The last of --json, --markdown and --text that was given.
	output_format format = output_format::automatic;
	unsigned jobs = 0;  // as --jobs said, here and in each guest; 0: unsaid
	std::string probe;
	std::vector<std::string> kernels;
	std::vector<folded_file> folds;
	milliseconds probe_limit{30'000};  // each run of the probe
	milliseconds guest_limit{600'000};
	milliseconds guest_stall{60'000};  // with no sign of work from a guest
	int guest_memory = default_guest_mib;
	accel_request accel = accel_request::automatic;
	int rows_to = -1;                // where each row goes as a line of JSON once answered
	bool step_seconds = false;       // each step of making a row told with its seconds
	std::vector<std::string> notes;  // what was named twice, and taken once
};

// The options, or a line on standard error and exit 2; --help and
// --version print and exit at once.
options parse_options(int argc, char *argv[]);

// Exit 2, with the line.
[[noreturn]] void usage_error(const std::string &what);

// 0, or exit_trouble with a line saying why, where standard output did
// not take all that was written to it.
int output_status();

// Where this program lies, with the name in place of its own.
std::string beside_this_program(const std::string &name);

}  // namespace probe_lab
