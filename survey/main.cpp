// SPDX-License-Identifier: ISC
// link_dir_probe_survey: make each file system in the table fresh, in a
// mount namespace of its own, run link_dir_probe there twice, and print
// what it said on each, as Markdown or as JSON; the same under other
// kernels too, each in a virtual machine of its own.

#include <exception>
#include <iostream>
#include <vector>

#include "cli.h"
#include "fold.h"
#include "json.h"
#include "list.h"
#include "markdown.h"
#include "run.h"
#include "stop.h"

using namespace probe_lab;

namespace {

int survey_main(int argc, char *argv[])
{
	options chosen = parse_options(argc, argv);
	for (const std::string &note : chosen.notes)
		std::cerr << program_name << ": " << note << "\n";
	if (chosen.what == action::list) {
		print_list(chosen.chosen);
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
	if (chosen.json)
		write_survey_json(std::cout, result);
	else
		write_markdown(std::cout, result);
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
