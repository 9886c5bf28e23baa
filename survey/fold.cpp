// SPDX-License-Identifier: ISC
// What earlier surveys printed with --json, folded into one result: the
// first as it stood, and every other kernel, its own or its guests', as a column.

#include "fold.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include <sys/stat.h>

#include "json.h"
#include "system.h"

namespace probe_lab {

namespace {

// Far more than a survey writes: each run's output is bounded, and so is
// all of it together.
constexpr off_t largest_survey = off_t{1} << 30;

survey_result read_survey(const std::string &path)
{
	struct stat st {};
	if (stat(path.c_str(), &st) == 0 && st.st_size > largest_survey)
		throw fold_error(path + ": " + std::to_string(st.st_size >> 20) +
		                 " MiB, more than the " + std::to_string(largest_survey >> 20) +
		                 " MiB that a survey's JSON takes");
	try {
		std::string text;
		std::string error;
		if (!read_file(path, text, &error))
			throw fold_error(error);
		return survey_from_json_text(text);
	} catch (const bad_json &e) {
		throw fold_error(path + ": not the JSON of a survey: " + e.what());
	} catch (const std::bad_alloc &) {
		throw fold_error(path + ": not enough memory to read it");
	}
}

// The same file under two names is one file.
std::vector<std::string> once_each(const std::vector<std::string> &paths,
                                   std::vector<std::string> &notes)
{
	std::vector<std::pair<dev_t, ino_t>> seen;
	std::vector<std::string> kept;
	for (const std::string &path : paths) {
		struct stat st {};
		if (stat(path.c_str(), &st) != 0)
			throw fold_error(path + ": " + error_text(errno));
		const std::pair<dev_t, ino_t> identity(st.st_dev, st.st_ino);
		if (std::find(seen.begin(), seen.end(), identity) != seen.end()) {
			notes.push_back("--fold " + path + ": given twice; folded once");
			continue;
		}
		seen.push_back(identity);
		kept.push_back(path);
	}
	return kept;
}

}  // namespace

survey_result fold_surveys(const std::vector<std::string> &paths, std::vector<std::string> &notes)
{
	const std::vector<std::string> files = once_each(paths, notes);
	survey_result folded = read_survey(files.front());
	folded.with_kernels = true;
	for (size_t i = 1; i < files.size(); ++i) {
		survey_result more = read_survey(files[i]);
		kernel_column &column = folded.kernels.emplace_back();
		column.source = files[i];
		column.release =
		    more.host.kernel.release.empty() ? files[i] : more.host.kernel.release;
		column.found = std::move(more.host);
		for (kernel_column &guest : more.kernels)
			folded.kernels.push_back(std::move(guest));
	}
	return folded;
}

}  // namespace probe_lab
