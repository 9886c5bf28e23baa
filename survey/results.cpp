// SPDX-License-Identifier: ISC
// What is computed on the results, never on rendered text: each run's
// answer, the summary of answers, and the rows that differ between kernels.

#include "results.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

namespace probe_lab {

namespace {

constexpr const char *made_directory = "made a directory";

// The number of an "error code N" line as the probe prints it, or 0.
int error_code(const std::string &line)
{
	const std::string lead = "error code ";
	if (line.rfind(lead, 0) != 0)
		return 0;
	const std::string digits = line.substr(lead.size());
	if (digits.empty() || digits.size() > 4 || digits[0] == '0' ||
	    digits.find_first_not_of("0123456789") != std::string::npos)
		return 0;
	return std::stoi(digits);
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	size_t start = 0;
	for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
		lines.push_back(text.substr(start, end - start));
	return lines;
}

// Two kernels answered a row alike when it came out the same and its first
// run said the very same bytes.
bool answered_alike(const row &a, const row &b)
{
	if (a.result != b.result || a.runs.empty() != b.runs.empty())
		return false;
	if (a.runs.empty())
		return true;
	const run_record &x = a.runs.front();
	const run_record &y = b.runs.front();
	return std::tie(x.out, x.err, x.exit_status, x.signal, x.end) ==
	       std::tie(y.out, y.err, y.exit_status, y.signal, y.end);
}

bool has_row(const std::vector<std::string> &names, const std::string &name)
{
	return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::optional<usual_report> read_usual_report(const run_record &run)
{
	if (run.end != run_end::answered || !run.err.empty() || run.exit_status != 0 ||
	    run.out.empty() || run.out.back() != '\n')
		return std::nullopt;
	const std::vector<std::string> lines = lines_of(run.out);
	if (lines.size() == 1 && lines[0] == "output 0")
		return usual_report{};
	const std::string lead = "Error description is : ";
	if (lines.size() != 3 || lines[0] != "output -1" || lines[2].rfind(lead, 0) != 0)
		return std::nullopt;
	const int number = error_code(lines[1]);
	if (number == 0)
		return std::nullopt;
	return usual_report{number, lines[2].substr(lead.size())};
}

std::string mode_text(mode_t mode)
{
	char text[8];
	(void)std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
	return text;
}

std::string error_name(int number)
{
	const char *name = strerrorname_np(number);
	return name != nullptr ? name : "";
}

std::string answer_of(const row &r)
{
	if (r.result == outcome::not_run)
		return "not run";
	if (r.result == outcome::failed || r.runs.empty())
		return "failed";
	const std::optional<usual_report> report = read_usual_report(r.runs.front());
	if (!report)
		return "something else";
	if (report->errno_value == 0)
		return made_directory;
	const std::string name = error_name(report->errno_value);
	const std::string number = std::to_string(report->errno_value);
	return name.empty() ? "error " + number : name + " (" + number + ")";
}

std::vector<answer_group> summarize(const std::vector<row> &rows)
{
	std::vector<answer_group> groups;
	for (const row &r : rows) {
		const std::string answer = answer_of(r);
		auto group = std::find_if(groups.begin(), groups.end(), [&](const answer_group &g) {
			return g.answer == answer;
		});
		if (group == groups.end())
			group = groups.insert(groups.end(), answer_group{answer, {}, {}});
		group->rows.push_back(r.name);
		// Where the directory was made, its mode is the finding.
		const std::optional<node> &left =
		    r.runs.empty() ? std::optional<node>() : r.runs.front().left;
		if (answer == made_directory && left && left->kind == 'd') {
			group->details.resize(group->rows.size() - 1);
			group->details.push_back(mode_text(left->mode));
		}
	}
	for (answer_group &g : groups)
		if (!g.details.empty())
			g.details.resize(g.rows.size());
	// The answers first, the most common first; then what gave none.
	const auto gave_none = [](const answer_group &g) {
		return g.answer == "something else" || g.answer == "failed" ||
		       g.answer == "not run";
	};
	std::stable_sort(groups.begin(), groups.end(),
	                 [&](const answer_group &a, const answer_group &b) {
		                 if (gave_none(a) != gave_none(b))
			                 return gave_none(b);
		                 return a.rows.size() > b.rows.size();
	                 });
	return groups;
}

std::vector<std::string> row_names(const survey_result &result)
{
	std::vector<std::string> names;
	for (const row &r : result.host.rows)
		if (!has_row(names, r.name))
			names.push_back(r.name);
	for (const kernel_column &column : result.kernels)
		for (const row &r : column.found.rows)
			if (!has_row(names, r.name))
				names.push_back(r.name);
	return names;
}

const row *row_named(const findings &found, const std::string &name)
{
	const auto at = std::find_if(found.rows.begin(), found.rows.end(),
	                             [&](const row &r) { return r.name == name; });
	return at == found.rows.end() ? nullptr : &*at;
}

bool differs(const survey_result &result, const std::string &name)
{
	std::vector<const row *> answered;
	// What this machine could not run (for want of root, a tool, a driver)
	// is its own lack, which its column says; a guest's is its kernel's
	// where the kernel lacked something, and its machine's otherwise (a
	// guest has less memory than cryfs wants).
	if (const row *r = row_named(result.host, name);
	    r != nullptr && r->result != outcome::not_run)
		answered.push_back(r);
	for (const kernel_column &column : result.kernels)
		if (column.result == outcome::ran)
			if (const row *r = row_named(column.found, name);
			    r != nullptr && (r->result != outcome::not_run || !r->lacks.empty()))
				answered.push_back(r);
	return std::any_of(answered.begin(), answered.end(),
	                   [&](const row *r) { return !answered_alike(*r, *answered.front()); });
}

std::vector<std::string> rows_that_differ(const survey_result &result)
{
	std::vector<std::string> names;
	for (const std::string &name : row_names(result))
		if (differs(result, name))
			names.push_back(name);
	return names;
}

bool anything_failed(const survey_result &result)
{
	const auto failed = [](const findings &found) {
		return std::any_of(found.rows.begin(), found.rows.end(),
		                   [](const row &r) { return r.result == outcome::failed; });
	};
	return failed(result.host) || std::any_of(result.kernels.begin(), result.kernels.end(),
	                                          [&](const kernel_column &k) {
		                                          return k.result == outcome::failed ||
		                                                 failed(k.found);
	                                          });
}

const char *outcome_text(outcome result)
{
	switch (result) {
	case outcome::ran:
		return "ran";
	case outcome::not_run:
		return "not run";
	case outcome::failed:
		break;
	}
	return "failed";
}

const char *run_end_text(run_end end)
{
	switch (end) {
	case run_end::answered:
		return "answered";
	case run_end::timed_out:
		return "timed out";
	case run_end::output_cut:
		return "output cut";
	case run_end::harness_failed:
		return "harness failed";
	case run_end::not_started:
		break;
	}
	return "not started";
}

}  // namespace probe_lab
