// SPDX-License-Identifier: ISC
// The model of a survey's results that every renderer reads: rows, their
// runs and outcomes, the columns of other kernels, and what is computed on
// them (each run's answer, the summary of answers, the rows that differ).

#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "probe.h"
#include "tree.h"

namespace probe_lab {

// A row's, or a whole kernel's: not run says why this machine could not,
// failed says what broke.
enum class outcome { ran, not_run, failed };

struct run_record {
	std::string out;  // the probe's exact bytes
	std::string err;
	std::optional<int> exit_status;
	std::optional<int> signal;
	run_end end = run_end::answered;
	std::string trouble;       // why it did not answer, for every end but answered
	std::optional<node> left;  // what stood at the link's path afterwards
};

struct tool_used {
	std::string program;
	std::string package;
	std::string version;  // empty: neither it nor its package told
};

struct row {
	std::string name;
	std::string kernel_file_system;
	outcome result = outcome::ran;
	std::string reason;  // why it was not run, or what broke
	// Not run for want of this in the kernel that it ran under: a file
	// system or a module. Empty where it ran, or lacked something else.
	std::string lacks;
	std::vector<tool_used> tools;
	std::vector<run_record> runs;
	double make_seconds = 0;
	double run_seconds = 0;
	double tear_down_seconds = 0;
};

struct kernel_info {
	std::string sysname;
	std::string release;
	std::string version;
	std::string machine;
};

// What one survey found under one kernel.
struct findings {
	std::string program = "link_dir_probe_survey";
	std::string program_version;
	kernel_info kernel;
	std::string probe;
	std::string link_path = probe_lab::link_path;
	std::vector<row> rows;
};

// Another kernel, in a column of its own: a guest, or a survey folded in.
struct kernel_column {
	std::string source;  // as --kernel named it, or the folded file
	std::string release;
	outcome result = outcome::ran;
	std::string reason;
	std::string note;  // said, not a failure: "not cached: ..."
	bool from_cache = false;
	bool from_snapshot = false;
	std::string accel;  // "kvm" or "tcg"; empty for a folded file
	std::string accel_reason;
	std::vector<std::pair<std::string, double>> seconds;  // by phase, in order
	findings found;                                       // when it ran
};

struct survey_result {
	findings host;
	std::vector<kernel_column> kernels;  // in the order they were named
	bool with_kernels = false;           // the JSON says "kernels" even when empty
};

// The probe's usual report, read back: mkdir's result and errno, 0 when it
// made the directory. Empty for anything else (stderr, a signal, an odd line).
struct usual_report {
	int errno_value = 0;
	std::string description;
};
std::optional<usual_report> read_usual_report(const run_record &run);

// Permission bits as people write them: "0755".
std::string mode_text(mode_t mode);

// strerrorname_np's name for it, or empty.
std::string error_name(int number);

// What a row answered, as one short text that two kernels' rows share when
// they answered the same: "EEXIST (17)", "made a directory", "not run",
// "failed", or "something else" for an unusual report.
std::string answer_of(const row &r);

// The rows that gave each answer, the most common first.
struct answer_group {
	std::string answer;
	std::vector<std::string> rows;
	// Where each row's answer has a detail, as for a made directory's mode.
	std::vector<std::string> details;
};
std::vector<answer_group> summarize(const std::vector<row> &rows);

// Every row's name, in the host's order, then those that only another
// kernel has, in the order they first appear.
std::vector<std::string> row_names(const survey_result &result);

const row *row_named(const findings &found, const std::string &name);

// Whether the kernels answered this row otherwise than one another, or one
// guest's kernel could not run it and another could; a row that this machine
// could not run is compared among the guests alone.
bool differs(const survey_result &result, const std::string &name);
std::vector<std::string> rows_that_differ(const survey_result &result);

// A failed row, or a kernel that failed or failed a row: exit status 1.
bool anything_failed(const survey_result &result);

const char *outcome_text(outcome result);
const char *run_end_text(run_end end);

}  // namespace probe_lab
