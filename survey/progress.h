// SPDX-License-Identifier: ISC
// The line on a terminal's standard error that says what the survey is
// doing now: rows being made, probes running, guests and their phases.

#pragma once

#include <string>
#include <utility>
#include <vector>

namespace probe_lab {

struct progress_state {
	size_t rows_done = 0;
	size_t rows_total = 0;
	std::vector<std::string> making;    // rows whose file system is being made
	std::vector<std::string> probing;   // rows whose probe is running
	std::vector<std::string> clearing;  // rows being torn down
	std::vector<std::pair<std::string, std::string>> guests;  // working: name, phase
	size_t guests_done = 0;
	size_t guests_total = 0;
};

// "rows 12/23, guests 0/2 · 6.12.121: boot · making: xfs btrfs · probing: ext4"
std::string progress_text(const progress_state &state);

class progress_line {
public:
	// Shown only where standard error is a terminal.
	progress_line();
	progress_line(const progress_line &) = delete;
	progress_line &operator=(const progress_line &) = delete;
	~progress_line() { clear(); }

	void show(const progress_state &state);
	void clear();

private:
	bool on_terminal_;
	std::string shown_;
};

}  // namespace probe_lab
