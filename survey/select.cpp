// SPDX-License-Identifier: ISC
// Which rows a survey runs: by name, by group, by shell pattern, less those
// skipped.

#include "select.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fnmatch.h>
#include <strings.h>

#include "cli.h"

namespace probe_lab {

namespace {

bool is_pattern(const std::string &word)
{
	return word.find_first_of("*?[") != std::string::npos;
}

bool is_group(const std::string &word)
{
	return std::any_of(std::begin(row_groups), std::end(row_groups),
	                   [&](const char *group) { return strcasecmp(group, word.c_str()) == 0; });
}

// The rows that one word names: a row, a group or a pattern.
std::vector<const file_system *> rows_named(const std::string &word)
{
	std::vector<const file_system *> found;
	if (const file_system *fs = find_file_system(word))
		return {fs};
	for (const file_system &fs : file_systems())
		if ((is_group(word) && strcasecmp(group_of(fs), word.c_str()) == 0) ||
		    (is_pattern(word) && fnmatch(word.c_str(), fs.name.c_str(), 0) == 0))
			found.push_back(&fs);
	return found;
}

[[noreturn]] void names_nothing(const std::string &option, const std::string &word)
{
	std::vector<std::string> choices(std::begin(row_groups), std::end(row_groups));
	for (const file_system &fs : file_systems())
		choices.push_back(fs.name);
	// The start of names is a pattern's, short of its star.
	std::string starting;
	for (const file_system &fs : file_systems())
		if (fs.name.rfind(word, 0) == 0)
			starting += (starting.empty() ? "" : ", ") + fs.name;
	const std::string near = is_pattern(word)    ? ""
	                         : !starting.empty() ? "'" + word + "*': " + starting
	                                             : nearest(word, choices);
	usage_error((option.empty() ? "" : option + ": ") +
	            (is_pattern(word) ? "no file system matches '" : "no file system named '") +
	            word + "'" + (near.empty() ? "" : " (did you mean " + near + "?)") +
	            "; see --list");
}

// The edits that make one word the other, a swap of two keys being one;
// without regard to case.
size_t distance(const std::string &a, const std::string &b)
{
	const auto same = [&](size_t i, size_t j) {
		return std::tolower(static_cast<unsigned char>(a[i])) ==
		       std::tolower(static_cast<unsigned char>(b[j]));
	};
	std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
	for (size_t i = 0; i <= a.size(); ++i)
		d[i][0] = i;
	for (size_t j = 0; j <= b.size(); ++j)
		d[0][j] = j;
	for (size_t i = 1; i <= a.size(); ++i)
		for (size_t j = 1; j <= b.size(); ++j) {
			d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
			                    d[i - 1][j - 1] + (same(i - 1, j - 1) ? 0 : 1)});
			if (i > 1 && j > 1 && same(i - 1, j - 2) && same(i - 2, j - 1))
				d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
		}
	return d[a.size()][b.size()];
}

}  // namespace

std::string nearest(const std::string &word, const std::vector<std::string> &choices)
{
	std::string best;
	size_t best_distance = 0;
	for (const std::string &choice : choices) {
		const size_t d = distance(word, choice);
		if (best.empty() || d < best_distance) {
			best = choice;
			best_distance = d;
		}
	}
	// Near enough: a slip of a key or two, not another word.
	return best_distance <= std::max<size_t>(1, std::min(word.size(), best.size()) / 3) ? best
	                                                                                    : "";
}

std::vector<const file_system *> select_rows(const std::vector<std::string> &named,
                                             const std::vector<std::string> &skipped,
                                             std::vector<std::string> &notes)
{
	std::vector<const file_system *> chosen;
	for (auto word = named.begin(); word != named.end(); ++word) {
		const std::vector<const file_system *> rows = rows_named(*word);
		if (rows.empty())
			names_nothing("", *word);
		// A row within a group or a pattern named too is no slip.
		if (std::find(named.begin(), word, *word) != word)
			notes.push_back(*word + ": named twice; run once");
		for (const file_system *fs : rows)
			if (std::find(chosen.begin(), chosen.end(), fs) == chosen.end())
				chosen.push_back(fs);
	}
	if (named.empty())
		for (const file_system &fs : file_systems())
			chosen.push_back(&fs);
	for (const std::string &word : skipped) {
		const std::vector<const file_system *> rows = rows_named(word);
		if (rows.empty())
			names_nothing("--skip", word);
		chosen.erase(std::remove_if(chosen.begin(), chosen.end(),
		                            [&](const file_system *fs) {
			                            return std::find(rows.begin(), rows.end(),
			                                             fs) != rows.end();
		                            }),
		             chosen.end());
	}
	if (chosen.empty())
		usage_error("--skip leaves no file system to run");
	return chosen;
}

}  // namespace probe_lab
