// SPDX-License-Identifier: ISC
// What is computed on the results, never on rendered text: each run's
// answer, the summary of answers, and the rows that differ between kernels.

#include "results.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <tuple>

namespace probe_lab {

namespace {

// Turns raw run records into answers, comparisons and the sentences that report them.
// read_usual_report parses a probe's bytes, answer_of reduces a row to one short text, and
// summarize groups rows by that text, with this constant serving as both wording and key.
// verdict_of counts the columns that answered and looks for differing rows only when there are two
// or more; exit_status_of turns that verdict into a status. summary_lines gathers the answers, the
// cut-short notes, the verdict and the advice, passing text through the escaper it is given.
// Nothing is remembered between calls, and the results are only read.
constexpr const char *made_directory = "made a directory";

// The number of an "error code N" line as the probe prints it, or 0.
int error_code(const std::string &line)
{
	const std::string lead = "error code ";
	if (line.rfind(lead, 0) != 0)
		return 0;
	const std::string digits = line.substr(lead.size());
	// Four digits at most keep stoi within int, and refusing a leading zero leaves each number one
	// spelling: "17" passes, while "", "017", "-1" and "12345" all give 0, which read_usual_report
	// takes as no usual report.
	if (digits.empty() || digits.size() > 4 || digits[0] == '0' ||
	    digits.find_first_not_of("0123456789") != std::string::npos)
		return 0;
	return std::stoi(digits);
}

// Two kernels answered a row alike when it came out the same and its first
// run said the very same bytes.
bool answered_alike(const row &a, const row &b)
{
	if (a.result != b.result || a.runs.empty() != b.runs.empty())
		return false;
	// Past the check above both rows have runs or neither has, so front() below is never called on
	// an empty vector.
	if (a.runs.empty())
		return true;
	return same_report(a.runs.front(), b.runs.front());
}

// A linear search, used to drop duplicates while a list keeps the order of first appearance;
// advice_for uses it for wanted things as well as rows.
bool has_row(const std::vector<std::string> &names, const std::string &name)
{
	return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::string joined(const std::vector<std::string> &parts, const char *between)
{
	std::string all;
	// The separator depends on whether any text has been gathered yet, not on the position, so
	// empty parts at the start leave no separator: "" and "a" joined by ", " give "a".
	for (const std::string &part : parts)
		all += (all.empty() ? "" : between) + part;
	return all;
}

std::optional<usual_report> read_usual_report(const run_record &run)
{
	// An exit_status without a value also compares unequal to 0, so a run that has none is refused
	// here. Requiring a final newline refuses output that stops in the middle of a line.
	if (run.end != run_end::answered || !run.err.empty() || run.exit_status != 0 ||
	    run.out.empty() || run.out.back() != '\n')
		return std::nullopt;
	const std::vector<std::string> lines = lines_of(run.out, cut::lines);
	// A single "output 0" line leaves errno_value at its default of 0, which answer_of reads as a
	// made directory.
	if (lines.size() == 1 && lines[0] == "output 0")
		return usual_report{};
	const std::string lead = "Error description is : ";
	// Only three lines in this order count: "output -1", "error code 17", "Error description is :
	// File exists" become 17 and "File exists". One line more or less makes the report unusual.
	if (lines.size() != 3 || lines[0] != "output -1" || lines[2].rfind(lead, 0) != 0)
		return std::nullopt;
	const int number = error_code(lines[1]);
	// A 0 returned here would read as success, although the probe said -1.
	if (number == 0)
		return std::nullopt;
	return usual_report{number, lines[2].substr(lead.size())};
}

bool same_report(const run_record &a, const run_record &b)
{
	// reason and left take no part, so two runs with the same bytes and the same end are alike
	// even if they left different things at the path.
	return std::tie(a.out, a.err, a.exit_status, a.signal, a.end) ==
	       std::tie(b.out, b.err, b.exit_status, b.signal, b.end);
}

std::string how_it_ended(const run_record &run)
{
	// A signal is told first, before any exit status that the record may also hold.
	if (run.signal)
		return "killed by signal " + std::to_string(*run.signal);
	if (run.exit_status && *run.exit_status != 0)
		return "exited " + std::to_string(*run.exit_status);
	// Also reached with neither a signal nor an exit status, so an empty text alone does not prove
	// that the run exited 0.
	return {};
}

std::string mode_text(mode_t mode)
{
	// The mask drops the file type and leaves four octal digits at most, so the text and its
	// terminator take five of the eight bytes: 040755 becomes "0755".
	char text[8];
	(void)std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
	return text;
}

std::string error_name(int number)
{
	const char *name = strerrorname_np(number);
	// glibc returns null for a number it does not know, and a std::string must not be built from
	// null.
	return name != nullptr ? name : "";
}

std::string errno_text(int number)
{
	const std::string name = error_name(number);
	const std::string digits = std::to_string(number);
	return name.empty() ? "error " + digits : name + " (" + digits + ")";
}

std::string answer_of(const row &r)
{
	if (r.result == outcome::not_run)
		return "not run";
	// The test for no runs must come before front() below; a row marked as ran but holding no run
	// therefore counts as failed.
	if (r.result == outcome::failed || r.runs.empty())
		return "failed";
	// Only the first run decides the answer, as in answered_alike; later runs do not change it.
	const std::optional<usual_report> report = read_usual_report(r.runs.front());
	if (!report)
		return "something else";
	if (report->errno_value == 0)
		return made_directory;
	return errno_text(report->errno_value);
}

std::vector<answer_group> summarize(const std::vector<row> &rows)
{
	std::vector<answer_group> groups;
	for (const row &r : rows) {
		const std::string answer = answer_of(r);
		// Groups are matched by their text alone, so two rows share a group exactly when answer_of
		// words them the same.
		auto group = std::find_if(groups.begin(), groups.end(), [&](const answer_group &g) {
			return g.answer == answer;
		});
		// Inserting may move the vector's storage, so the iterator is taken anew from insert's
		// result before it is used below.
		if (group == groups.end())
			group = groups.insert(groups.end(), answer_group{answer, {}, {}});
		group->rows.push_back(r.name);
		// Where the directory was made, its mode is the finding.
		const std::optional<node> &left =
		    r.runs.empty() ? std::optional<node>() : r.runs.front().left;
		if (answer == made_directory && left && left->kind == 'd') {
			// details must line up with rows by index, so rows that had no mode are first filled
			// in as empty: if the first row has none and the second has 0755, this grows details
			// to one empty entry and the push makes it two.
			group->details.resize(group->rows.size() - 1);
			group->details.push_back(mode_text(left->mode));
		}
	}
	// Rows after the last one with a detail are filled in too, so details ends up either empty or
	// exactly as long as rows.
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
		                 // When just one of the two gave no answer, the other sorts first whatever
		                 // their sizes: three failed rows come after a single EROFS.
		                 if (gave_none(a) != gave_none(b))
			                 return gave_none(b);
		                 // Equal counts compare as equal, and the stable sort keeps them in the
		                 // order in which their answers first appeared.
		                 return a.rows.size() > b.rows.size();
	                 });
	return groups;
}

std::vector<std::string> row_names(const survey_result &result)
{
	std::vector<std::string> names;
	// The host's own rows are checked for duplicates as well, so a name that occurs twice there is
	// listed once.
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
	// The pointer leads into found.rows and holds only while that vector lives unchanged. Where a
	// name occurs twice, the first row is returned.
	return at == found.rows.end() ? nullptr : &*at;
}

bool differs(const survey_result &result, const std::string &name)
{
	std::vector<const row *> answered;
	// What a machine could not run (for want of root, a tool, a driver) is
	// its own lack, which its column says; a guest's is its kernel's where
	// the kernel lacked something, and its machine's otherwise (a guest has
	// less memory than cryfs wants).
	const auto compared = [](const row *r, bool guest) {
		// A guest's row that its kernel could not run stays in the comparison as not run, so it
		// differs from another guest's EEXIST, while the same row lacking a tool is left out.
		return r != nullptr &&
		       (r->result != outcome::not_run || (guest && r->need == need_kind::kernel));
	};
	if (const row *r = row_named(result.host, name); compared(r, false))
		answered.push_back(r);
	for (const kernel_column &column : result.kernels)
		if (column.result == outcome::ran)
			if (const row *r = row_named(column.found, name); compared(r, column.guest))
				answered.push_back(r);
	// Alike is an equality, so comparing each with the first is enough. With nothing gathered the
	// lambda never runs, so front() is not reached, and a single row equals itself: both give
	// false.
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

std::string column_name(const kernel_column &column)
{
	// The label wins over the release, and the source is the last resort, so a column that never
	// learned its release can still be named.
	if (!column.label.empty())
		return column.label;
	return column.release.empty() ? column.source : column.release;
}

std::string column_heading(const kernel_column &column, escaper escape)
{
	std::string heading = escape(column_name(column));
	if (!column.accel.empty())
		heading += " under " + escape(column.accel);
	return heading;
}

namespace {

bool ran_a_row(const findings &found)
{
	// A failed row counts as run here, and a column without rows gives false, which puts it among
	// the silent ones.
	return std::any_of(found.rows.begin(), found.rows.end(),
	                   [](const row &r) { return r.result != outcome::not_run; });
}

// Rows that failed for want of a working harness, not for their kernel.
void add_unasked_rows(const std::string &where, const findings &found,
                      std::vector<std::string> &unasked)
{
	// A failure with kernel_fault set is left out, because it tells something about the kernel and
	// so may count as a difference instead.
	for (const row &r : found.rows)
		if (r.result == outcome::failed && !r.kernel_fault)
			unasked.push_back(where + r.name + ": " + r.reason);
}

}  // namespace

verdict verdict_of(const survey_result &result)
{
	verdict v;
	const std::string host =
	    result.host.kernel.release.empty() ? "this machine" : result.host.kernel.release;
	// Counts columns, not rows: the host adds one at most, and so does each kernel.
	size_t answering = 0;
	if (ran_a_row(result.host))
		++answering;
	else
		v.silent.emplace_back(host, "no row could run there");
	// A survey of this machine alone names no column in what it could not ask.
	add_unasked_rows(result.kernels.empty() ? "" : host + ": ", result.host, v.unasked);
	for (const kernel_column &column : result.kernels) {
		const std::string name = column_name(column);
		// Not run says why, as a row not run does; failed is a guest that
		// did not answer.
		if (column.result != outcome::ran) {
			v.silent.emplace_back(name, column.reason);
			if (column.result == outcome::failed)
				v.unasked.push_back(name + ": " + column.reason);
			// A column that did not run is finished here, so its findings are neither counted nor
			// searched for failed rows.
			continue;
		}
		if (ran_a_row(column.found))
			++answering;
		else
			v.silent.emplace_back(name, "no row could run there");
		add_unasked_rows(name + ": ", column.found, v.unasked);
	}
	// A host that answered beside one guest that failed makes 1, so nothing is compared and
	// differing stays empty, which must not be read as agreement: verdict_lines checks compared
	// first.
	v.compared = answering >= 2;
	if (v.compared)
		v.differing = rows_that_differ(result);
	return v;
}

int exit_status_of(const verdict &v)
{
	// Trouble outranks a difference: one failed row beside two differing rows gives 3, not 1.
	if (!v.unasked.empty())
		return exit_trouble;
	return v.differing.empty() ? exit_alike : exit_differ;
}

std::vector<advice> advice_for(const std::vector<row> &rows)
{
	std::vector<advice> all;
	for (const row &r : rows) {
		// A row not run with no kind of need recorded has nothing to advise, so it is passed over.
		if (r.result != outcome::not_run || r.need == need_kind::none)
			continue;
		auto at = std::find_if(all.begin(), all.end(),
		                       [&](const advice &a) { return a.kind == r.need; });
		if (at == all.end())
			at = all.insert(all.end(), advice{r.need, {}, {}});
		at->rows.push_back(r.name);
		// wanted holds each thing once, so it can be shorter than rows: three rows lacking one
		// package make three rows and one wanted. It stays empty when no row names what it lacks.
		if (!r.lacks.empty() && !has_row(at->wanted, r.lacks))
			at->wanted.push_back(r.lacks);
	}
	// The kind that holds back most rows first.
	std::stable_sort(all.begin(), all.end(), [](const advice &a, const advice &b) {
		return a.rows.size() > b.rows.size();
	});
	return all;
}

namespace {

std::string rows_count(size_t count)
{
	// The verb and a trailing space are part of the text, so callers append the thing needed
	// directly: "1 row needs " or "3 rows need ".
	return std::to_string(count) + (count == 1 ? " row needs " : " rows need ");
}

// Said at most this many of a list, then how many more.
constexpr size_t named_at_most = 5;

std::string some_of(const std::vector<std::string> &items, const char *between)
{
	// The smaller of the two sizes keeps the end iterator inside the list when it has fewer than
	// five items.
	std::vector<std::string> shown(
	    items.begin(),
	    items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), named_at_most)));
	std::string text = joined(shown, between);
	// Seven items joined by ", " show five and then ", and 2 more"; five or fewer are shown whole.
	if (items.size() > shown.size())
		text += between + std::string("and ") +
		        std::to_string(items.size() - shown.size()) + " more";
	return text;
}

}  // namespace

// What a guest does for a row that wants this here: a guest runs as root,
// on a kernel of its own, with its shares and its /dev/fuse.
bool a_guest_gives(need_kind kind)
{
	// These two kinds stay in this machine's advice even when a guest is among the columns;
	// advice_lines drops the others then.
	return kind != need_kind::tool && kind != need_kind::memory;
}

std::string advice_text(const advice &a)
{
	// A series that apt offers, to name.
	const std::string add_a_guest = "add --kernel 6.12";
	const std::string count = rows_count(a.rows.size());
	const std::string them = a.rows.size() == 1 ? "it" : "them";
	// Used alone where a guest is the only remedy offered; the next line puts ", or " before it
	// for kinds that can also be met on this machine.
	const std::string in_a_guest = add_a_guest + " to ask " + them + " in a guest";
	const std::string guest = ", or " + in_a_guest;
	// Falls back to the names of the rows when none said what it lacked, so the brackets are
	// filled either way.
	const std::string which = " (" + some_of(a.wanted.empty() ? a.rows : a.wanted, ", ") + ")";
	switch (a.kind) {
	case need_kind::root:
		return count + "root: run as root" + guest;
	case need_kind::user_namespaces:
		return count +
		       "root or user namespaces: run as root, or allow them with sysctl "
		       "kernel.unprivileged_userns_clone=1" +
		       guest;
	case need_kind::kernel:
		return count + "what this kernel lacks" + which + ": " + in_a_guest;
	case need_kind::share:
		return count + "a guest's share: " + in_a_guest;
	case need_kind::fuse_device:
		return count + "/dev/fuse open to you" + guest;
	case need_kind::loop_devices:
		return count + "loop devices: /dev/loop-control open to you" + guest;
	case need_kind::tool:
		// Joined in full rather than through some_of, because "and 2 more" inside an apt command
		// would break it.
		return count + "programs not installed here: apt install " + joined(a.wanted, " ");
	case need_kind::memory:
		return count + "more memory than this machine has" + which;
	case need_kind::guest:
		// These rows run rather than need something, so the sentence builds its own count instead
		// of using the shared one with its verb.
		return std::to_string(a.rows.size()) +
		       (a.rows.size() == 1 ? " row runs" : " rows run") + " in guests only" +
		       which + ": " + add_a_guest;
	case need_kind::none:
		break;
	}
	return count + "what is not here" + which;
}

std::vector<std::string> advice_lines(const survey_result &result)
{
	std::vector<std::string> lines;
	const bool guests = std::any_of(result.kernels.begin(), result.kernels.end(),
	                                [](const kernel_column &k) { return k.guest; });
	// Without a guest every kind of advice is given; with one, only tools and memory remain.
	for (const advice &a : advice_for(result.host.rows))
		if (!guests || !a_guest_gives(a.kind))
			lines.push_back(advice_text(a));
	// What a guest lacks beside its kernel's is its memory, which is ours to give.
	for (const kernel_column &column : result.kernels)
		for (const advice &a : advice_for(column.found.rows))
			if (column.guest && a.kind == need_kind::memory)
				lines.push_back(
				    column_name(column) + ": " + rows_count(a.rows.size()) +
				    "more memory than the guest had (" + some_of(a.rows, ", ") +
				    "): add --guest-memory 4096");
	return lines;
}

std::string cut_short_text(const findings &found)
{
	if (found.cut_short_by.empty())
		return {};
	std::string text = "Cut short by " + found.cut_short_by + ": " +
	                   std::to_string(found.rows.size()) + " rows answered";
	// The count covers all the rows not reached, while the names stop at five.
	if (!found.not_reached.empty())
		text += ", " + std::to_string(found.not_reached.size()) +
		        " not reached: " + some_of(found.not_reached, ", ");
	return text;
}

std::vector<std::string> verdict_lines(const verdict &v, bool with_kernels)
{
	std::vector<std::string> lines;
	if (with_kernels) {
		// Must be tested before differing, which is also empty when no comparison took place.
		if (!v.compared) {
			std::vector<std::string> silent;
			for (const auto &[column, reason] : v.silent) {
				std::string said = column;
				said += " (" + reason + ")";
				silent.push_back(std::move(said));
			}
			lines.push_back(
			    "Nothing could be compared: fewer than two columns answered; " +
			    joined(silent, "; ") + ".");
		} else if (v.differing.empty()) {
			lines.emplace_back("No row differs between the kernels.");
		} else {
			lines.push_back(
			    "Differs between the kernels: " + joined(v.differing, ", ") + ".");
		}
	}
	// Said for a survey of one machine too, since a row can fail without any other kernel to
	// compare it with.
	if (!v.unasked.empty())
		lines.push_back("Could not be asked: " + some_of(v.unasked, "; ") + ".");
	return lines;
}

std::string kernel_line(const kernel_info &k, escaper escape)
{
	return "Kernel: " + escape(k.sysname) + " " + escape(k.release) + " (" + escape(k.machine) +
	       ")";
}

std::string host_column_name(const survey_result &result)
{
	// Unlike column_name there is no source to fall back on, so this is empty when both label and
	// release are.
	return result.host_label.empty() ? result.host.kernel.release : result.host_label;
}

namespace {

// "EEXIST (17): 17 rows; EROFS (30): squashfs, erofs": the most common
// answer by its count, where it is common, and every other with its rows.
std::string answers_line(const std::vector<row> &rows, escaper escape)
{
	std::vector<std::string> parts;
	const std::vector<answer_group> groups = summarize(rows);
	for (const answer_group &g : groups) {
		std::string part = escape(g.answer) + ": ";
		// Comparing addresses tells the first group from the rest, which works because g refers
		// into groups and is not a copy. With six rows or more it shows only their number, without
		// names or modes; with five it still lists them.
		if (&g == &groups.front() && g.rows.size() > named_at_most) {
			part += std::to_string(g.rows.size()) + " rows";
		} else {
			std::vector<std::string> names;
			// details is empty for groups without modes, so its size is checked before each index;
			// a row with a mode reads as "ext4 (0755)".
			for (size_t i = 0; i < g.rows.size(); ++i)
				names.push_back(escape(g.rows[i]) +
				                (i < g.details.size() && !g.details[i].empty()
				                     ? " (" + escape(g.details[i]) + ")"
				                     : ""));
			part += joined(names, ", ");
		}
		parts.push_back(part);
	}
	return parts.empty() ? "no rows" : joined(parts, "; ");
}

std::string column_line(const kernel_column &column, escaper escape)
{
	std::string line = escape(column_name(column));
	// Why not KVM is the same for every column, and too long for a heading.
	if (!column.accel_reason.empty())
		line +=
		    " (under " + escape(column.accel) + ": " + escape(column.accel_reason) + ")";
	line += ": ";
	// Only a column that ran has answers to list; another gives its outcome and its reason in
	// their place.
	if (column.result == outcome::ran)
		line += answers_line(column.found.rows, escape);
	else
		line += std::string(outcome_text(column.result)) + ": " + escape(column.reason);
	if (!column.note.empty())
		line += " (" + escape(column.note) + ")";
	return line;
}

}  // namespace

std::vector<std::string> summary_lines(const survey_result &result, escaper escape)
{
	std::vector<std::string> lines;
	if (result.kernels.empty()) {
		lines.push_back("Answers: " + answers_line(result.host.rows, escape));
	} else {
		lines.push_back(escape(host_column_name(result)) + ": " +
		                answers_line(result.host.rows, escape));
		for (const kernel_column &column : result.kernels)
			lines.push_back(column_line(column, escape));
	}
	// The cut-short notes, the verdict and the advice come as plain text and are escaped here as
	// whole lines. The answers above were escaped piece by piece, so escaping those lines again
	// would double it.
	if (!result.host.cut_short_by.empty())
		lines.push_back(escape(cut_short_text(result.host)));
	for (const kernel_column &column : result.kernels)
		if (!column.found.cut_short_by.empty())
			lines.push_back(
			    escape(column_name(column) + ": " + cut_short_text(column.found)));
	for (const std::string &line : verdict_lines(verdict_of(result), !result.kernels.empty()))
		lines.push_back(escape(line));
	for (const std::string &line : advice_lines(result))
		lines.push_back(escape(line));
	return lines;
}

std::string left_text(const std::optional<node> &left, escaper quote)
{
	if (!left)
		return "nothing";
	switch (left->kind) {
	case 'l':
		// Only a link whose content equals target_path exactly is called the link; another
		// spelling of the same place is shown with its target.
		return left->content == target_path ? "the link"
		                                    : "a link to " + quote(left->content);
	case 'd':
		return "directory " + mode_text(left->mode);
	case 'f':
		return "regular file";
	// The kind is not named here, so the mode is given as the one detail about it.
	default:
		return "something else, mode " + mode_text(left->mode);
	}
}

const char *outcome_text(outcome result)
{
	switch (result) {
	case outcome::ran:
		return "ran";
	case outcome::not_run:
		return "not run";
	// Shares the return after the switch, which also gives every path through the function a
	// value.
	case outcome::failed:
		break;
	}
	return "failed";
}

const char *need_text(need_kind kind)
{
	switch (kind) {
	// Leaves the switch for the "none" at the end; like the other names, it is a literal that
	// callers need not free.
	case need_kind::none:
		break;
	case need_kind::root:
		return "root";
	case need_kind::user_namespaces:
		return "user namespaces";
	case need_kind::kernel:
		return "kernel";
	case need_kind::share:
		return "share";
	case need_kind::fuse_device:
		return "fuse device";
	case need_kind::loop_devices:
		return "loop devices";
	case need_kind::tool:
		return "tool";
	case need_kind::memory:
		return "memory";
	case need_kind::guest:
		return "guest";
	}
	return "none";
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
	// Takes the final return, so a run that never started is worded apart from one that timed out
	// or whose harness failed.
	case run_end::not_started:
		break;
	}
	return "not started";
}

}  // namespace probe_lab
