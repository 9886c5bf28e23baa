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
		std::string reason;
		if (!read_file(path, text, &reason))
			throw fold_error(reason);
		return survey_from_json_text(text);
	} catch (const bad_json &e) {
		throw fold_error(path + ": not the JSON of a survey: " + e.what());
	} catch (const std::bad_alloc &) {
		throw fold_error(path + ": not enough memory to read it");
	}
}

// The same file under two names is one file.
std::vector<folded_file> once_each(const std::vector<folded_file> &files,
                                   std::vector<std::string> &notes)
{
	std::vector<std::pair<dev_t, ino_t>> seen;
	std::vector<folded_file> kept;
	for (const folded_file &file : files) {
		struct stat st {};
		if (stat(file.path.c_str(), &st) != 0)
			throw fold_error(file.path + ": " + error_text(errno));
		const std::pair<dev_t, ino_t> identity(st.st_dev, st.st_ino);
		if (std::find(seen.begin(), seen.end(), identity) != seen.end()) {
			notes.push_back("--fold " + file.path + ": given twice; folded once");
			continue;
		}
		seen.push_back(identity);
		kept.push_back(file);
	}
	return kept;
}

// A folded column says which file it came from: two of one kernel are
// told apart so.
std::string label_of(const folded_file &file, const std::string &release)
{
	const std::string name = file.path.substr(file.path.rfind('/') + 1);
	if (file.label.empty())
		return (release.empty() ? "" : release + " · ") + name;
	return file.label + (release.empty() ? "" : " · " + release);
}

}  // namespace

survey_result fold_surveys(const std::vector<folded_file> &files, std::vector<std::string> &notes)
{
	const std::vector<folded_file> kept = once_each(files, notes);
	survey_result folded = read_survey(kept.front().path);
	folded.with_kernels = true;
	folded.host_label = kept.front().label;
	for (size_t i = 1; i < kept.size(); ++i) {
		survey_result more = read_survey(kept[i].path);
		kernel_column &column = folded.kernels.emplace_back();
		column.source = kept[i].path;
		column.release = more.host.kernel.release;
		column.label =
		    kept[i].label.empty() ? label_of(kept[i], column.release) : kept[i].label;
		column.guest = false;
		column.found = std::move(more.host);
		for (kernel_column &guest : more.kernels) {
			guest.label = label_of(kept[i], column_name(guest));
			folded.kernels.push_back(std::move(guest));
		}
	}
	return folded;
}

}  // namespace probe_lab
