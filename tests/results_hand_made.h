// SPDX-License-Identifier: ISC
// Results made by hand, as a survey would have them, for the renderers'
// tests: rows that answered, made the directory or were not run, and runs
// that printed whatever a case wants.

#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "results.h"
#include "support.h"

namespace hand_made {

using namespace probe_lab;

inline run_record usual_run(int mkdir_errno)
{
	run_record run;
	run.out = expected_report(mkdir_errno);
	run.exit_status = 0;
	// A link's mode, 0777 on every file system, is neither written nor read.
	run.left = node{'l', 0, target_path, 0};
	return run;
}

inline row row_of(const std::string &name, std::vector<run_record> runs)
{
	row r;
	r.name = name;
	r.kernel_file_system = "tmpfs";
	r.runs = std::move(runs);
	return r;
}

inline row answered(const std::string &name, int mkdir_errno)
{
	return row_of(name, {usual_run(mkdir_errno), usual_run(mkdir_errno)});
}

inline row made_directory(const std::string &name, mode_t mode)
{
	run_record made = usual_run(0);
	made.left = node{'d', mode, "", 0};
	run_record again = usual_run(EEXIST);
	again.left = made.left;
	return row_of(name, {made, again});
}

inline row not_run(const std::string &name)
{
	row r = row_of(name, {});
	r.result = outcome::not_run;
	r.reason = "needs mkfs.xfs (xfsprogs)";
	return r;
}

inline survey_result host_only(std::vector<row> rows)
{
	survey_result result;
	result.host.kernel = {"Linux", "6.1.0-test", "#1", "x86_64"};
	result.host.rows = std::move(rows);
	return result;
}

inline run_record with(std::string out, std::string err, std::optional<int> exit_status,
                       std::optional<int> signal = std::nullopt, run_end end = run_end::answered)
{
	run_record run;
	run.out = std::move(out);
	run.err = std::move(err);
	run.exit_status = exit_status;
	run.signal = signal;
	run.end = end;
	if (end != run_end::answered)
		run.reason = "the probe was still running after 30000 ms";
	return run;
}

// The host and one kernel that answered the rows given.
inline survey_result with_a_kernel(std::vector<row> host, std::vector<row> guest,
                                   outcome result = outcome::ran)
{
	survey_result both = host_only(std::move(host));
	kernel_column &column = both.kernels.emplace_back();
	column.release = "6.12.0-test";
	column.result = result;
	column.found.rows = std::move(guest);
	both.with_kernels = true;
	return both;
}

}  // namespace hand_made
