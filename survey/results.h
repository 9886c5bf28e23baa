// SPDX-License-Identifier: ISC
// The model of a survey's results that every renderer reads: rows, their
// runs and outcomes, the columns of other kernels, and what is computed on
// them (each run's answer, the summary of answers, the rows that differ).

#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file_systems.h"
#include "probe.h"
#include "tree.h"

namespace probe_lab {

struct run_record {
	std::string out;  // the probe's exact bytes
	std::string err;
	std::optional<int> exit_status;
	std::optional<int> signal;
	run_end end = run_end::answered;
	std::string reason;        // why it did not answer, for every end but answered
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
	// Not run for want of this kind of thing, and this one of it: the
	// kernel's file system or module, the package, the program.
	need_kind need = need_kind::none;
	std::string lacks;
	// Failed as its kernel oopsed or panicked: an answer about that kernel.
	bool kernel_fault = false;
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
	std::string host_name;  // the machine's, or the guest's
	std::string made;       // when, in UTC: "2026-12-19T20:33:59Z"
	kernel_info kernel;
	std::string probe;
	std::string link_path = probe_lab::link_path;
	std::vector<row> rows;
	// Stopped by this signal ("SIGINT") before these rows had answered:
	// they are left out of rows.
	std::string cut_short_by;
	std::vector<std::string> not_reached;
};

// Another kernel, in a column of its own: a guest, or a survey folded in.
struct kernel_column {
	std::string source;  // as --kernel named it, or the folded file
	std::string label;   // as --label named it; heads the column where given
	std::string release;
	// A guest's column; else a survey of a machine of its own, folded in,
	// whose rows not run are that machine's lack, not its kernel's.
	bool guest = true;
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
	std::string host_label;              // as --label named the first folded file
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

// "killed by signal 9", "exited 3", or empty where it exited 0.
std::string how_it_ended(const run_record &run);

// Permission bits as people write them: "0755".
std::string mode_text(mode_t mode);

// strerrorname_np's name for it, or empty.
std::string error_name(int number);

// Text as one renderer writes what a probe printed or a folded file held.
using escaper = std::string (*)(const std::string &text);

std::string joined(const std::vector<std::string> &parts, const char *between);

// "EEXIST (17)", or "error 4095" for a number without a name.
std::string errno_text(int number);

// Whether two runs said the very same: their bytes, and how they ended.
bool same_report(const run_record &a, const run_record &b);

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

// What a survey concludes, and the status that it exits with.
struct verdict {
	// Two columns or more answered a row at least: there was a comparison.
	bool compared = false;
	std::vector<std::string> differing;  // rows that differ between the kernels
	// The columns that ran no row, by heading, each with why.
	std::vector<std::pair<std::string, std::string>> silent;
	// What could not be asked, each "where: why": a row that failed, a
	// guest that failed to answer. A kernel's own fault is an answer, not
	// this, and a row or a guest not run says why it could not be.
	std::vector<std::string> unasked;
};
verdict verdict_of(const survey_result &result);

// Every row answered or said why not, and nothing differs.
constexpr int exit_alike = 0;
// Rows differ between the kernels, and that is all.
constexpr int exit_differ = 1;
// Bad usage: nothing ran.
constexpr int exit_usage = 2;
// Something could not be asked, or nothing could be compared that was to be.
constexpr int exit_trouble = 3;
int exit_status_of(const verdict &v);

// A column's name, for people: its label, its release, or its source.
std::string column_name(const kernel_column &column);
// Its name, and how QEMU ran it: "6.12.0 under tcg".
std::string column_heading(const kernel_column &column, escaper escape);

// Rows not run here for want of one kind of thing, and what would run them.
struct advice {
	need_kind kind;
	std::vector<std::string> rows;
	std::vector<std::string> wanted;  // what each lacks, once each
};
std::vector<advice> advice_for(const std::vector<row> &rows);
// "38 rows need root: run as root, or add --kernel 6.12 to ask them in a
// guest".
std::string advice_text(const advice &a);

// Every line of advice: this machine's rows not run (where a guest ran
// them, only those that it could not run either), and a guest's that want
// more memory than it was given.
std::vector<std::string> advice_lines(const survey_result &result);

// "Cut short by SIGINT: 12 rows answered, 3 not reached: xfs, ext4, nfs3",
// or empty where it was not.
std::string cut_short_text(const findings &found);

// The lines that say what the survey concludes, as plain text: whether
// anything differs or could be compared, and what could not be asked.
std::vector<std::string> verdict_lines(const verdict &v, bool with_kernels);

// "Kernel: Linux 6.1.0-test (x86_64)".
std::string kernel_line(const kernel_info &k, escaper escape);

// The host's column: its label where a fold gave one, else its release.
std::string host_column_name(const survey_result &result);

// What the survey found, a line each: each column's answers with the rows
// that gave them, where it was cut short, the verdict and the advice.
std::vector<std::string> summary_lines(const survey_result &result, escaper escape);

// What stood at the link's path: "the link", "a link to " and its target
// as quote writes it, "directory 0755", "nothing", ...
std::string left_text(const std::optional<node> &left, escaper quote);

const char *outcome_text(outcome result);
// "root", "kernel", "tool", ...; "none" for need_kind::none.
const char *need_text(need_kind kind);
const char *run_end_text(run_end end);

}  // namespace probe_lab
