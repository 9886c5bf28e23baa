// SPDX-License-Identifier: ISC
// The survey's results as JSON and back, read strictly: a document of the
// wrong shape is refused with one line saying where and what is wrong.

#pragma once

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "results.h"

namespace probe_lab {

// For a document of the wrong shape; what() is one line naming where and what:
// "rows[3].runs[0].exit_status: wants a whole number from 0 to 255, not 1.5"
struct bad_json : std::runtime_error {
	using std::runtime_error::runtime_error;
};

// The document, indented by 2, ending in a newline: written a row at a
// time, or as one text.
void write_survey_json(std::ostream &out, const survey_result &result);
std::string survey_json_text(const survey_result &result);

// A document as survey_json_text writes it; throws bad_json.
survey_result survey_from_json_text(const std::string &text);

// A guest's own document, which has no kernels of its own; throws bad_json.
findings findings_from_json_text(const std::string &text);

// One row, as a line of JSON without its newline, such as a guest sends
// as soon as the row is answered; and back, throwing bad_json.
std::string row_json_line(const row &r);
row row_from_json_line(const std::string &text);

// Another kernel's column, as a line of JSON without its newline, such as
// a guest's process sends once its guest has ended; and back, throwing
// bad_json, as --fold reads a column.
std::string kernel_json_line(const kernel_column &k);
kernel_column kernel_from_json_line(const std::string &text);

// RFC 4648, with padding; decoding refuses anything else with nullopt.
std::string base64_encode(const std::string &bytes);
std::optional<std::string> base64_decode(const std::string &text);

}  // namespace probe_lab
