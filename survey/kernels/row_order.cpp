// SPDX-License-Identifier: ISC
// The order that a guest begins its rows in, from the seconds that each
// took in the last guest of its kernel: one line a row, "SECONDS NAME".

#include "row_order.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include <unistd.h>

#include "json.h"
#include "system.h"

namespace probe_lab {

namespace {

std::string seconds_file(const std::string &dir)
{
	return dir + "/row_seconds";
}

// What the file says; a line that does not read is passed over.
std::map<std::string, double> kept_seconds(const std::string &dir)
{
	std::map<std::string, double> seconds;
	std::string text;
	if (!read_file(seconds_file(dir), text))
		return seconds;
	for (const std::string &line : lines_of(text, cut::non_empty)) {
		std::istringstream fields(line);
		double took = 0;
		std::string name;
		if (fields >> took >> name)
			seconds[name] = took;
	}
	return seconds;
}

}  // namespace

std::vector<std::string> longest_first(const std::vector<std::string> &names,
                                       const std::string &dir)
{
	const std::map<std::string, double> seconds = kept_seconds(dir);
	const auto took = [&](const std::string &name) {
		const auto found = seconds.find(name);
		return found != seconds.end() ? found->second : -1.0;
	};
	std::vector<std::string> ordered = names;
	std::stable_sort(
	    ordered.begin(), ordered.end(),
	    [&](const std::string &a, const std::string &b) { return took(a) > took(b); });
	return ordered;
}

void keep_row_seconds(const std::vector<std::string> &row_lines, const std::string &dir)
{
	// A guest of some rows alone leaves the others' seconds as they were.
	std::map<std::string, double> seconds = kept_seconds(dir);
	for (const std::string &line : row_lines) {
		try {
			const row r = row_from_json_line(line);
			seconds[r.name] = r.make_seconds + r.run_seconds + r.tear_down_seconds;
		} catch (const bad_json &) {
			// Its answer says what was wrong with it; its order can do without it.
		}
	}
	std::string text;
	for (const auto &[name, took] : seconds) {
		char figure[32];
		(void)snprintf(figure, sizeof figure, "%.3f ", took);
		text.append(figure).append(name).append("\n");
	}
	// Whole or not at all, beside any other survey's guest of this kernel.
	const std::string path = seconds_file(dir);
	const std::string part = path + ".part." + std::to_string(getpid());
	if (!write_file(part, text, opening::new_file, 0644) ||
	    rename(part.c_str(), path.c_str()) != 0)
		unlink(part.c_str());
}

}  // namespace probe_lab
