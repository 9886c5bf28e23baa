// SPDX-License-Identifier: ISC
// A Markdown table as a GitHub-flavoured reader splits it: its lines, and
// each line's cells.

#pragma once

#include <sstream>
#include <string>
#include <vector>

// The lines of the table alone, header and rule included.
inline std::vector<std::string> table_lines(const std::string &markdown)
{
	std::vector<std::string> table;
	std::istringstream in(markdown);
	for (std::string line; std::getline(in, line);)
		if (!line.empty() && line[0] == '|')
			table.push_back(line);
	return table;
}

// A row's cells: split at every bar that no backslash escapes, in code
// spans too, as the table is split before anything inside it is read.
inline std::vector<std::string> cells_of(const std::string &line)
{
	std::vector<std::string> cells;
	std::string cell;
	for (size_t i = 1; i < line.size(); ++i) {
		if (line[i] == '\\' && i + 1 < line.size()) {
			cell += line.substr(i++, 2);
		} else if (line[i] == '|') {
			cells.push_back(cell);
			cell.clear();
		} else {
			cell += line[i];
		}
	}
	return cells;
}
