// SPDX-License-Identifier: ISC
// The line on a terminal's standard error that says what the survey is
// doing now: rows being made, probes running, guests and their phases.

#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace probe_lab {

// A guest still working, in one of the phases that the manual page names.
struct guest_status {
	std::string name;
	std::string phase;
	long seconds = 0;  // in this phase so far
	size_t rows_answered = 0;
	size_t rows_total = 0;  // 0: no count to show in this phase
};

struct progress_state {
	size_t rows_done = 0;
	size_t rows_total = 0;
	std::vector<std::string> making;    // rows whose file system is being made
	std::vector<std::string> probing;   // rows whose probe is running
	std::vector<std::string> clearing;  // rows being torn down
	std::vector<guest_status> guests;
	size_t guests_done = 0;
	size_t guests_total = 0;
};

// "rows 12/23, guests 0/2 · 6.12: boot 34 s · 6.1: rows 23/67, 95 s ·
// making: xfs btrfs · probing: ext4"; a guest's name with its control
// characters and stray bytes as "?".
std::string progress_text(const progress_state &state);

// The line in so many of a terminal's columns at most, its end cut to "…"
// where it is longer.
std::string fit_to_columns(const std::string &line, size_t columns);

class progress_line {
public:
	// Shown only where standard error is a terminal, and shown is true:
	// other lines there would be drawn over.
	explicit progress_line(bool shown = true);
	progress_line(const progress_line &) = delete;
	progress_line &operator=(const progress_line &) = delete;
	~progress_line() { clear(); }

	void show(const progress_state &state);
	void clear();

private:
	bool on_terminal_;
	std::string shown_;
	std::chrono::steady_clock::time_point drawn_;
};

}  // namespace probe_lab
