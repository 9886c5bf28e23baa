// SPDX-License-Identifier: ISC
// link_dir_probe_survey: make each file system in the table fresh, in a
// mount namespace of its own, run link_dir_probe there twice, and print
// what it said on each, as a table for a terminal, as Markdown or as JSON;
// the same under other kernels too, each in a virtual machine of its own.

#include <algorithm>
#include <exception>
#include <iostream>
#include <vector>

#include <sys/ioctl.h>
#include <unistd.h>

#include "apt_answers.h"
#include "cli.h"
#include "fold.h"
#include "json.h"
#include "kernels.h"
#include "list.h"
#include "markdown.h"
#include "run.h"
#include "stop.h"
#include "text.h"

using namespace probe_lab;

namespace {

// Text for people at a terminal; pipes and files keep the Markdown they had.
output_format format_for_output(output_format asked)
{
	if (asked != output_format::automatic)
		return asked;
	return isatty(STDOUT_FILENO) != 0 ? output_format::text : output_format::markdown;
}

// The text view's own width, or a narrower terminal's.
size_t output_width()
{
	constexpr size_t narrowest = 40;
	struct winsize size {};
	if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
		return text_width;
	return std::clamp<size_t>(size.ws_col, narrowest, text_width);
}

void write_result(const survey_result &result, output_format format)
{
	switch (format) {
	case output_format::json:
		write_survey_json(std::cout, result);
		return;
	case output_format::text:
		write_text(std::cout, result, output_width());
		return;
	case output_format::automatic:
	case output_format::markdown:
		break;
	}
	write_markdown(std::cout, result);
}

int survey_main(int argc, char *argv[])
{
	// Before the --kernel words are checked, which may ask apt already.
	if (const std::string cache = kernel_cache_dir(); !cache.empty())
		keep_apt_answers_in(cache + "/apt-answers");
	options chosen = parse_options(argc, argv);
	for (const std::string &note : chosen.notes)
		std::cerr << program_name << ": " << note << "\n";
	const output_format format = format_for_output(chosen.format);
	if (chosen.what == action::list) {
		print_list(chosen.chosen, format == output_format::json, output_width());
		return output_status();
	}

	survey_result result;
	if (chosen.what == action::fold) {
		std::vector<std::string> notes;
		try {
			result = fold_surveys(chosen.folds, notes);
		} catch (const fold_error &e) {
			usage_error(std::string("--fold ") + e.what());
		}
		for (const std::string &note : notes)
			std::cerr << program_name << ": " << note << "\n";
	} else {
		result = run_survey(chosen);
	}

	for (const kernel_column &column : result.kernels)
		if (!column.note.empty())
			std::cerr << program_name << ": " << column_name(column) << ": "
			          << column.note << "\n";
	write_result(result, format);
	if (output_status() != 0)
		return exit_trouble;
	// What answered is out; now we go as the stop signal would have had us.
	go_as_signalled();
	return exit_status_of(verdict_of(result));
}

}  // namespace

int main(int argc, char *argv[])
{
	try {
		return survey_main(argc, argv);
	} catch (const std::exception &e) {
		// Out of memory, or a fault of ours: said, not a crash.
		std::cerr << program_name << ": " << e.what() << "\n";
		return exit_trouble;
	}
}
