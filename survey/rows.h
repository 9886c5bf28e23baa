// SPDX-License-Identifier: ISC
// The rows made side by side: each one's file system made fresh by a
// holder of its own, the probe run on it twice, then torn down; every
// holder and every probe run goes on at once, in one poll loop.

#pragma once

#include <functional>
#include <string>
#include <vector>

#include "file_systems.h"
#include "progress.h"
#include "results.h"
#include "system.h"

namespace probe_lab {

struct row_work {
	row *r;
	const file_system *fs;
};

struct rows_setting {
	std::string probe;     // an absolute path
	std::string temp_dir;  // where each row gets a directory of its own
	unsigned jobs = 1;     // rows at once
	milliseconds probe_limit{30'000};
	std::function<void(const row &)> answered;  // each row once it has its answer
	// Told of each row's directory, to remove should we be killed.
	const sweeper *leftovers = nullptr;
	bool step_seconds = false;  // each step's seconds on standard error
};

// Makes the rows that can be run (outcome ran), until they are done or a
// stop signal comes; tick is called as things change, with how they stand.
void make_rows(const std::vector<row_work> &work, const rows_setting &setting,
               const std::function<void(progress_state &)> &tick);

}  // namespace probe_lab
