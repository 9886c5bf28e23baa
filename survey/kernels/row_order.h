// SPDX-License-Identifier: ISC
// The order that a guest begins its rows in: those that took longest in
// the last guest of its kernel first, by their seconds kept in its cache,
// so that none of them is begun late and left to run on alone at the end.

#pragma once

#include <string>
#include <vector>

namespace probe_lab {

// The names, the longest first of those that the guests answered last, then
// the rest as they stand.
std::vector<std::string> longest_first(const std::vector<std::string> &names,
                                       const std::string &dir);

// Keeps the seconds of each row that a guest answered, from its row lines,
// for the next guest of the kernel whose cache is dir, beside those of the
// rows that it did not run.
void keep_row_seconds(const std::vector<std::string> &row_lines, const std::string &dir);

}  // namespace probe_lab
