// SPDX-License-Identifier: ISC
// The results for a terminal: each column's answers in an aligned table that
// fits its width, notes below it for what a cell cannot hold, the tools'
// versions, and the summary last, where the terminal leaves it in sight.

#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "results.h"

namespace probe_lab {

// As wide as a terminal is asked to be, or narrower.
constexpr size_t text_width = 100;

void write_text(std::ostream &out, const survey_result &result, size_t width = text_width);
std::string text_view(const survey_result &result, size_t width = text_width);

// Printable text broken at its spaces into lines of at most width columns,
// and a word longer than that where it must; every line at least one
// column, and none at all for nothing.
std::vector<std::string> wrapped(const std::string &text, size_t width);

}  // namespace probe_lab
