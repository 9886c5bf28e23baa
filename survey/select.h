// SPDX-License-Identifier: ISC
// Which rows a survey runs: by name, by group, by shell pattern, less those
// skipped; a word that names none is answered with the nearest that does.

#pragma once

#include <string>
#include <vector>

#include "file_systems.h"

namespace probe_lab {

// The rows that the words name (every row where none is given), in the
// table's order for a group or a pattern and in the order named otherwise,
// less those that skipped names. A word that names no row is bad usage;
// notes gets a line for a row named twice.
std::vector<const file_system *> select_rows(const std::vector<std::string> &named,
                                             const std::vector<std::string> &skipped,
                                             std::vector<std::string> &notes);

// The name among choices nearest to word, where one is near enough to be
// what was meant; else empty.
std::string nearest(const std::string &word, const std::vector<std::string> &choices);

}  // namespace probe_lab
