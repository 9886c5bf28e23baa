// SPDX-License-Identifier: ISC
// A guest's answer as the column that the survey shows.
#include "guest_column.h"

#include <algorithm>

#include "console.h"
#include "json.h"

namespace probe_lab {

namespace {

// What a guest that ended on the way had sent: the rows it answered, and
// the others failed, for want of an answer or for its kernel's oops; or,
// where we were stopped, not reached.
findings partial_findings(const guest &g, const std::vector<std::string> &names,
                          const std::string &stopped_by)
{
	const guest_answer &answer = g.answer;
	findings sent;
	for (const std::string &line : answer.row_lines) {
		try {
			sent.rows.push_back(row_from_json_line(line));
		} catch (const bad_json &) {
			// Cut short as the guest ended: that row has no answer.
		}
	}
	findings found;
	found.kernel.release = g.kernel.release;
	found.cut_short_by = stopped_by;
	for (const std::string &name : names) {
		if (const row *answered = row_named(sent, name)) {
			found.rows.push_back(*answered);
			continue;
		}
		if (!stopped_by.empty()) {
			found.not_reached.push_back(name);
			continue;
		}
		row &r = found.rows.emplace_back();
		r.name = name;
		r.result = outcome::failed;
		r.reason = answer.oops.empty()     ? "no answer: the guest ended first"
		           : is_panic(answer.oops) ? "the guest kernel panicked: " + answer.oops
		                                   : "the guest kernel oopsed: " + answer.oops;
		r.kernel_fault = !answer.oops.empty();
	}
	return found;
}

// Where its kernel oopsed, what failed in a guest is put down to it.
void blame_the_kernel(const guest_answer &answer, findings &found)
{
	if (answer.oops.empty())
		return;
	for (row &r : found.rows)
		if (r.result == outcome::failed)
			r.kernel_fault = true;
}

// The rows as the plan names them, whatever order the guest began them in;
// any it does not name after them.
void in_order_of(const std::vector<std::string> &names, std::vector<row> &rows)
{
	const auto place = [&](const row &r) {
		return std::find(names.begin(), names.end(), r.name) - names.begin();
	};
	std::stable_sort(rows.begin(), rows.end(),
	                 [&](const row &a, const row &b) { return place(a) < place(b); });
}

}  // namespace

kernel_column column_of(const guest &g, const std::vector<std::string> &names,
                        const std::string &stopped_by)
{
	const guest_answer &answer = g.answer;
	const std::string &source = g.to_run.source;
	kernel_column column;
	column.source = source;
	column.release =
	    g.kernel.release.empty() ? source.substr(source.rfind('/') + 1) : g.kernel.release;
	column.result = answer.result;
	column.reason = answer.reason;
	column.note = answer.note;
	column.from_cache = answer.from_cache;
	column.from_snapshot = answer.from_snapshot;
	column.accel = answer.accel;
	column.accel_reason = answer.accel_reason;
	for (const guest_phase phase :
	     {guest_phase::fetch, guest_phase::unpack, guest_phase::initramfs, guest_phase::boot,
	      guest_phase::rows, guest_phase::poweroff})
		if (const auto at = answer.seconds.find(phase_name(phase));
		    at != answer.seconds.end())
			column.seconds.emplace_back(at->first, at->second);
	if (answer.result == outcome::failed &&
	    (!answer.row_lines.empty() || !answer.oops.empty())) {
		column.result = outcome::ran;
		column.reason.clear();
		add_note(column.note, "it ended before all its rows answered: " + answer.reason);
		column.found = partial_findings(g, names, stopped_by);
		blame_the_kernel(answer, column.found);
		return column;
	}
	if (answer.result != outcome::ran && !stopped_by.empty()) {
		column.result = outcome::not_run;
		column.reason = "cut short by " + stopped_by + " before it answered";
	}
	if (answer.result != outcome::ran)
		return column;
	if (!answer.oops.empty())
		add_note(column.note, std::string("its kernel ") +
		                          (is_panic(answer.oops) ? "panicked: " : "oopsed: ") +
		                          answer.oops);
	try {
		column.found = findings_from_json_text(answer.json);
		in_order_of(names, column.found.rows);
		blame_the_kernel(answer, column.found);
	} catch (const bad_json &e) {
		column.result = outcome::failed;
		column.reason = std::string("the guest's JSON: ") + e.what();
	}
	return column;
}

}  // namespace probe_lab
