// SPDX-License-Identifier: ISC
// The results as one Markdown table, with a summary above it, in which
// nothing that a probe printed or a folded file held can end a cell or a row.

#pragma once

#include <ostream>
#include <string>

#include "results.h"

namespace probe_lab {

// Written as it is made, row by row: a row of runs cut at their limit
// holds megabytes.
void write_markdown(std::ostream &out, const survey_result &result);
std::string markdown_text(const survey_result &result);

// Text as a cell shows it: Markdown's own characters escaped, a newline
// as <br>, and a byte that is not printable UTF-8 as \xNN.
std::string cell_text(const std::string &text);

// One line as a code span, where a backslash shows as \\ and a byte that is
// not printable UTF-8 as \xNN, and a bar cannot end the cell.
std::string cell_code(const std::string &line);

// One run's report in one line of a cell: "0", "-1 · 17 EEXIST · File
// exists", or all that was unusual about it, in full.
std::string report_cell(const run_record &run);

}  // namespace probe_lab
