// SPDX-License-Identifier: ISC
// What earlier surveys printed with --json, folded into one result: the
// first as it stood, and every other kernel, its own or its guests', as a column.

#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "results.h"

namespace probe_lab {

// A file that cannot be read or is no survey's JSON: one line, naming it.
struct fold_error : std::runtime_error {
	using std::runtime_error::runtime_error;
};

// A file to fold, and what to call its columns; empty: its file's name.
struct folded_file {
	std::string path;
	std::string label;
};

// Notes gets a line for each file given more than once, which is folded once.
survey_result fold_surveys(const std::vector<folded_file> &files, std::vector<std::string> &notes);

}  // namespace probe_lab
