// SPDX-License-Identifier: ISC
// What a test of something else drops of a guest's boot retry: under TCG
// a fresh guest whose kernel died before its rows is booted again, with
// a note that the survey also prints.

#pragma once

#include <string>

// The note or standard error without the retry's part: a note of its own
// that is then empty, or a line of standard error that then says nothing,
// goes with it.
inline std::string without_boot_retry(const std::string &text)
{
	const std::string lead = "booted again, as its kernel died before any row began: ";
	std::string kept;
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find('\n', at);
		end = end == std::string::npos ? text.size() : end + 1;
		std::string line = text.substr(at, end - at);
		at = end;
		const size_t retry = line.find(lead);
		if (retry == std::string::npos) {
			kept += line;
			continue;
		}
		// The oops's first lines are joined by " / ", the note's parts by "; ".
		const size_t next = line.find("; ", retry);
		const size_t stop = next == std::string::npos
		                        ? line.size() - (line.back() == '\n' ? 1 : 0)
		                        : next + 2;
		line.erase(retry, stop - retry);
		const bool only_a_lead =
		    line.empty() || line == "\n" ||
		    (line.size() >= 3 && line.compare(line.size() - 3, 3, ": \n") == 0);
		if (!only_a_lead)
			kept += line;
	}
	return kept;
}
