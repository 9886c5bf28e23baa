// SPDX-License-Identifier: ISC
// The results for a terminal: each column's answers in an aligned table that
// fits its width, notes below it for what a cell cannot hold, the tools'
// versions, and the summary last, where the terminal leaves it in sight.

#include "text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <sstream>
#include <utility>

#include "utf8.h"

namespace probe_lab {

namespace {

// A cell wraps to this many lines at most; the rest of it goes to a note.
constexpr size_t cell_lines_at_most = 3;
// Of each stream of a run, and of a cell's text, a note shows this much at
// most: --markdown and --json have all.
constexpr size_t stream_lines_at_most = 24;
constexpr size_t stream_bytes_at_most = 2048;
// The narrowest an answer's column is made: more columns than fit so go
// to a further part of the table.
constexpr size_t column_at_least = 16;
constexpr size_t gap = 2;
constexpr size_t note_indent = 4;

// A line of a note: prose wraps at its spaces, and what a probe printed is
// broken where the width ends, marked as such.
struct note_line {
	std::string text;
	bool verbatim = false;
};

struct cell {
	std::string text;  // printable, on one line until it is laid out
	// What its note is of: a row under a column, or a column alone, as
	// "a heading".
	std::string row;
	std::string column;
	std::vector<note_line> note;
};

// One note for the cells of a row that would say the same.
struct numbered_note {
	std::string row;
	std::vector<std::string> columns;
	std::vector<note_line> lines;
};

bool operator==(const note_line &a, const note_line &b)
{
	return a.text == b.text && a.verbatim == b.verbatim;
}

// How long the character at text[at] is, with \\ and \xNN as printable
// wrote them each one, not to be parted.
size_t unit_at(const std::string &text, size_t at)
{
	if (text[at] == '\\')
		return std::min<size_t>(text.compare(at, 2, "\\x") == 0 ? 4 : 2, text.size() - at);
	return std::max<size_t>(utf8_length_at(text, at), 1);
}

// As much of text as fits in width columns, and how many bytes that is.
size_t fitting(const std::string &text, size_t width)
{
	size_t at = 0;
	for (size_t taken = 0; at < text.size();) {
		const size_t length = unit_at(text, at);
		const size_t columns = display_width(text.substr(at, length));
		if (taken + columns > width)
			break;
		taken += columns;
		at += length;
	}
	return at;
}

// Broken where the width ends, each piece at least one character.
std::vector<std::string> broken(std::string text, size_t width)
{
	std::vector<std::string> pieces;
	while (display_width(text) > width) {
		const size_t at = std::max<size_t>(fitting(text, width), unit_at(text, 0));
		pieces.push_back(text.substr(0, at));
		text.erase(0, at);
	}
	pieces.push_back(text);
	return pieces;
}

std::string padded(const std::string &text, size_t width)
{
	return text + std::string(width - std::min(width, display_width(text)), ' ');
}

std::string trimmed(std::string line)
{
	line.erase(line.find_last_not_of(' ') + 1);
	return line;
}

// The probe's description, where it is not this machine's for the error:
// a kernel that answered the same errno in other words differs.
std::string usual_text(const usual_report &report, const std::optional<node> &left)
{
	if (report.errno_value == 0)
		return left && left->kind == 'd'
		           ? "made a directory (" + mode_text(left->mode) + ")"
		           : "made a directory";
	std::string text = errno_text(report.errno_value);
	if (report.description != std::strerror(report.errno_value))
		text += " · " + printable(report.description);
	return text;
}

std::string unusual_text(const run_record &run)
{
	if (run.end != run_end::answered)
		return std::string("failed: ") + run_end_text(run.end);
	return run.signal ? how_it_ended(run) : "something else";
}

void add_stream(std::vector<note_line> &note, const std::string &label, const char *stream,
                const std::string &bytes)
{
	if (bytes.empty()) {
		note.push_back({label + ": nothing on " + stream});
		return;
	}
	note.push_back({label + ", " + stream + ":"});
	const std::string shown_part = bytes.substr(0, stream_bytes_at_most);
	std::vector<std::string> lines = lines_of(shown_part, cut::lines);
	lines.resize(std::min(lines.size(), stream_lines_at_most));
	size_t shown_bytes = 0;
	for (const std::string &line : lines) {
		note.push_back({printable(line), true});
		shown_bytes += line.size() + 1;
	}
	// A line cut at the bytes shown had no newline there.
	shown_bytes = std::min(shown_bytes, shown_part.size());
	if (shown_bytes < bytes.size())
		note.push_back({"and " + std::to_string(bytes.size() - shown_bytes) +
		                " bytes more: --markdown and --json show them all"});
	else if (bytes.back() != '\n')
		note.push_back({"(no newline at the end)"});
}

// A run that was not the probe's usual report, in full, each line under label.
void add_run(std::vector<note_line> &note, const std::string &label, const run_record &run)
{
	if (run.end != run_end::answered)
		note.push_back({label + ": failed: " + printable(run.reason)});
	add_stream(note, label, "standard output", run.out);
	if (!run.err.empty())
		add_stream(note, label, "standard error", run.err);
	if (const std::string ended = how_it_ended(run); !ended.empty())
		note.push_back({label + ": " + ended});
}

// The second run says what the first did, or EEXIST where the first made
// the directory.
bool second_as_expected(const run_record &first, const run_record &second)
{
	if (same_report(first, second))
		return true;
	const std::optional<usual_report> a = read_usual_report(first);
	const std::optional<usual_report> b = read_usual_report(second);
	return a && b && a->errno_value == 0 && b->errno_value == EEXIST;
}

// What the first answer leaves at the link's path: the probe's link after
// EEXIST, the directory that it made, the link or nothing after any other
// error, which may have come before the link or after it.
bool left_as_expected(const row &r)
{
	const std::optional<usual_report> first = read_usual_report(r.runs.front());
	const std::optional<node> &made = r.runs.front().left;
	const std::optional<node> &left = r.runs.back().left;
	if (!first)
		return false;
	if (first->errno_value == EEXIST)
		return left && left->kind == 'l' && left->content == target_path;
	if (first->errno_value == 0)
		return left && made && left->kind == 'd' && made->kind == 'd' &&
		       left->mode == made->mode;
	return !left || (left->kind == 'l' && left->content == target_path);
}

// A row's first answer, with a note for all else it said.
cell answer_cell(const row &r, const std::string &column)
{
	cell c{{}, printable(r.name), column, {}};
	if (r.result == outcome::not_run) {
		c.text = "not run: " + printable(r.reason);
		return c;
	}
	if (r.runs.empty()) {
		c.text = "failed: " + printable(r.reason);
		return c;
	}
	const run_record &first = r.runs.front();
	if (const std::optional<usual_report> usual = read_usual_report(first)) {
		c.text = usual_text(*usual, first.left);
	} else {
		c.text = unusual_text(first);
		add_run(c.note, "first run", first);
	}
	if (r.runs.size() > 1 && !second_as_expected(first, r.runs[1])) {
		if (const std::optional<usual_report> usual = read_usual_report(r.runs[1]))
			c.note.push_back({"second run: " + usual_text(*usual, r.runs[1].left)});
		else
			add_run(c.note, "second run", r.runs[1]);
	}
	if (!left_as_expected(r))
		c.note.push_back({"left at " + printable(link_path) + ": " +
		                  left_text(r.runs.back().left, printable)});
	if (r.result == outcome::failed)
		c.note.push_back({"failed: " + printable(r.reason)});
	return c;
}

cell column_cell(const kernel_column &column, const std::string &name)
{
	const std::string where = printable(column_name(column));
	if (column.result != outcome::ran)
		return {std::string("the kernel ") +
		            (column.result == outcome::failed ? "failed" : "was not run"),
		        printable(name),
		        where,
		        {}};
	const row *r = row_named(column.found, name);
	return r == nullptr ? cell{"not in this survey", printable(name), where, {}}
	                    : answer_cell(*r, where);
}

// The headings, then a row of cells for each file system: its name, then
// its answer in each column.
std::vector<std::vector<cell>> table_of(const survey_result &result)
{
	std::string host = printable(host_column_name(result));
	if (host.empty())
		host = "this machine";
	std::vector<std::string> headings = {host};
	for (const kernel_column &column : result.kernels)
		headings.push_back(column_heading(column, printable));
	std::vector<std::vector<cell>> grid(1);
	grid[0].push_back({"file system", "", "a heading", {}});
	for (const std::string &heading : headings)
		grid[0].push_back({heading, "", "a column's heading", {}});
	for (const std::string &name : row_names(result)) {
		std::vector<cell> &cells = grid.emplace_back();
		cells.push_back({printable(name) + (differs(result, name) ? " (differs)" : ""),
		                 "",
		                 "a row's name",
		                 {}});
		const row *r = row_named(result.host, name);
		cells.push_back(r == nullptr ? cell{"not in this survey", printable(name), host, {}}
		                             : answer_cell(*r, host));
		for (const kernel_column &column : result.kernels)
			cells.push_back(column_cell(column, name));
	}
	return grid;
}

// Room shared out: a column that wants less than an equal share has what
// it wants, and the others share the rest alike.
std::vector<size_t> fitted(std::vector<size_t> wanted, size_t room)
{
	std::vector<size_t> order(wanted.size());
	std::iota(order.begin(), order.end(), 0);
	std::stable_sort(order.begin(), order.end(),
	                 [&](size_t a, size_t b) { return wanted[a] < wanted[b]; });
	size_t count = wanted.size();
	for (const size_t i : order) {
		wanted[i] = std::max<size_t>(std::min(wanted[i], room / count), 1);
		room -= std::min(room, wanted[i]);
		--count;
	}
	return wanted;
}

// Room for a mark such as " [12]" beside a cell with a note.
constexpr size_t mark_room = 5;

std::vector<size_t> widths_of(const std::vector<std::vector<cell>> &grid,
                              const std::vector<size_t> &columns, size_t width)
{
	std::vector<size_t> wanted(columns.size(), 1);
	for (const std::vector<cell> &cells : grid)
		for (size_t i = 0; i < columns.size(); ++i) {
			const cell &c = cells[columns[i]];
			wanted[i] = std::max(wanted[i], display_width(c.text) +
			                                    (c.note.empty() ? 0 : mark_room));
		}
	return fitted(wanted, width - std::min(width, gap * (columns.size() - 1)));
}

// A cell's text for its note, but a harness's log that it holds (sshd's,
// of many kilobytes) only in part.
std::vector<note_line> at_most(const std::string &text)
{
	const size_t kept = fitting(text, stream_bytes_at_most);
	if (kept == text.size())
		return {{text}};
	return {{text.substr(0, kept)},
	        {"and " + std::to_string(display_width(text.substr(kept))) +
	         " characters more: --markdown and --json show them all"}};
}

// The note that an earlier cell of the row has said the same in, or a new
// one; the names, laid out again in each part of the table, say it once.
size_t note_for(cell &c, std::vector<numbered_note> &notes)
{
	for (size_t n = 0; n < notes.size(); ++n)
		if (notes[n].row == c.row && notes[n].lines == c.note) {
			std::vector<std::string> &columns = notes[n].columns;
			if (std::find(columns.begin(), columns.end(), c.column) == columns.end())
				columns.push_back(c.column);
			c.note.clear();
			return n;
		}
	notes.push_back({c.row, {c.column}, std::move(c.note)});
	c.note.clear();
	return notes.size() - 1;
}

// A cell's lines in its column: a cell too long for it, and one with more
// to say, get a mark, and a note below the table.
std::vector<std::string> cell_lines(cell &c, size_t width, std::vector<numbered_note> &notes)
{
	std::vector<std::string> lines = wrapped(c.text, width);
	if (c.note.empty() && lines.size() <= cell_lines_at_most)
		return lines;
	lines = wrapped(c.text + " [" + std::to_string(notes.size() + 1) + "]", width);
	if (lines.size() > cell_lines_at_most) {
		const std::vector<note_line> whole = at_most(c.text);
		c.note.insert(c.note.begin(), whole.begin(), whole.end());
	}
	const std::string mark = "[" + std::to_string(note_for(c, notes) + 1) + "]";
	lines = wrapped(c.text + " " + mark, width);
	if (lines.size() > cell_lines_at_most) {
		lines.resize(cell_lines_at_most);
		const size_t room = width - std::min(width, display_width(mark) + 2);
		lines.back() = lines.back().substr(0, fitting(lines.back(), room)) + "… " + mark;
	}
	return lines;
}

void write_grid_row(std::ostream &out, std::vector<cell> &cells, const std::vector<size_t> &columns,
                    const std::vector<size_t> &widths, std::vector<numbered_note> &notes)
{
	std::vector<std::vector<std::string>> laid;
	size_t height = 1;
	for (size_t i = 0; i < columns.size(); ++i) {
		laid.push_back(cell_lines(cells[columns[i]], widths[i], notes));
		height = std::max(height, laid.back().size());
	}
	for (size_t line = 0; line < height; ++line) {
		std::string text;
		for (size_t i = 0; i < columns.size(); ++i) {
			text += padded(line < laid[i].size() ? laid[i][line] : "", widths[i]);
			text += std::string(gap, ' ');
		}
		out << trimmed(text) << "\n";
	}
}

// The names, and as many columns beside them as fit, part by part.
void write_table(std::ostream &out, std::vector<std::vector<cell>> &grid, size_t width,
                 std::vector<numbered_note> &notes)
{
	const size_t answers = grid[0].size() - 1;
	const size_t fit = std::max<size_t>((width + gap) / (column_at_least + gap), 2) - 1;
	const size_t parts = (answers + fit - 1) / fit;
	const size_t each = (answers + parts - 1) / parts;
	for (size_t first = 1; first <= answers; first += each) {
		std::vector<size_t> columns = {0};
		for (size_t i = first; i < std::min(first + each, answers + 1); ++i)
			columns.push_back(i);
		const std::vector<size_t> widths = widths_of(grid, columns, width);
		if (first > 1)
			out << "\n";
		write_grid_row(out, grid[0], columns, widths, notes);
		std::string rule;
		for (const size_t w : widths)
			rule += std::string(w, '-') + std::string(gap, ' ');
		out << trimmed(rule) << "\n";
		for (size_t r = 1; r < grid.size(); ++r)
			write_grid_row(out, grid[r], columns, widths, notes);
	}
}

// Prose at the left, its further lines indented.
void write_prose(std::ostream &out, const std::string &text, size_t width, size_t indent = 2)
{
	const std::vector<std::string> lines = wrapped(text, width - std::min(width - 1, indent));
	for (size_t i = 0; i < lines.size(); ++i)
		out << (i == 0 ? "" : std::string(indent, ' ')) << lines[i] << "\n";
}

void write_notes(std::ostream &out, const std::vector<numbered_note> &notes, size_t width)
{
	const std::string indent(note_indent, ' ');
	const size_t room = width - std::min(width - 1, note_indent);
	for (size_t n = 0; n < notes.size(); ++n) {
		out << "\n";
		const std::string columns = joined(notes[n].columns, ", ");
		write_prose(
		    out,
		    "[" + std::to_string(n + 1) + "] " +
		        (notes[n].row.empty() ? columns : notes[n].row + " under " + columns) + ":",
		    width, note_indent);
		for (const note_line &line : notes[n].lines) {
			// What the probe printed, each of its lines after a bar, and a
			// line broken for the width after a plus.
			const std::vector<std::string> pieces =
			    line.verbatim ? broken(line.text, room - std::min(room - 1, gap))
			                  : wrapped(line.text, room);
			for (size_t i = 0; i < pieces.size(); ++i)
				out << indent << (line.verbatim ? (i == 0 ? "| " : "+ ") : "")
				    << pieces[i] << "\n";
		}
	}
}

// "e2fsprogs 1.47.0 (mkfs.ext2, mkfs.ext4)", or "mount 2.38.1" where the
// program is the package's name, in the order the rows first ran them.
std::vector<std::string> packages_of(const std::vector<row> &rows)
{
	struct package {
		std::string name;
		std::string version;
		std::vector<std::string> programs;
	};
	std::vector<package> packages;
	for (const row &r : rows)
		for (const tool_used &t : r.tools) {
			const std::string name = t.package.empty() ? t.program : t.package;
			auto at =
			    std::find_if(packages.begin(), packages.end(), [&](const package &p) {
				    return p.name == name && p.version == t.version;
			    });
			if (at == packages.end())
				at = packages.insert(packages.end(), {name, t.version, {}});
			if (std::find(at->programs.begin(), at->programs.end(), t.program) ==
			    at->programs.end())
				at->programs.push_back(t.program);
		}
	std::vector<std::string> entries;
	for (const package &p : packages) {
		std::string entry =
		    printable(p.name) +
		    (p.version.empty() ? " (no version told)" : " " + printable(p.version));
		if (p.programs != std::vector<std::string>{p.name}) {
			std::vector<std::string> programs;
			for (const std::string &program : p.programs)
				programs.push_back(printable(program));
			entry += " (" + joined(programs, ", ") + ")";
		}
		entries.push_back(entry);
	}
	return entries;
}

// A heading, and the entries under it, as many to a line as fit.
void write_entries(std::ostream &out, const std::string &heading,
                   const std::vector<std::string> &entries, size_t width)
{
	write_prose(out, heading, width);
	const std::vector<std::string> lines = wrapped(joined(entries, "; "), width - 2);
	for (const std::string &line : lines)
		out << "  " << line << "\n";
}

void write_made_by(std::ostream &out, const survey_result &result, size_t width)
{
	const std::vector<std::string> here = packages_of(result.host.rows);
	out << "\n";
	if (here.empty())
		out << "Made by the kernel alone.\n";
	else
		write_entries(out,
		              "Made by, each package at its version with its programs (the other "
		              "rows by the kernel alone):",
		              here, width);
	// A machine folded in may have had other versions than this one.
	for (const kernel_column &column : result.kernels) {
		std::vector<std::string> other;
		for (const std::string &entry : packages_of(column.found.rows))
			if (std::find(here.begin(), here.end(), entry) == here.end())
				other.push_back(entry);
		if (!other.empty())
			write_entries(
			    out, "Made otherwise under " + printable(column_name(column)) + ":",
			    other, width);
	}
}

std::string reading_key()
{
	return "Each cell is the first run's answer: the error that mkdir failed with, or the "
	       "directory it made. [n] marks note n below: the whole report where it was not the "
	       "usual one, a second run that said otherwise, and what stood at " +
	       printable(link_path) +
	       " where the answer does not tell it (the probe's link after EEXIST, the directory "
	       "made, the link or nothing after any other error). \\\\ is a backslash, \\xNN a "
	       "byte that is "
	       "not "
	       "printable UTF-8.";
}

}  // namespace

std::vector<std::string> wrapped(const std::string &text, size_t width)
{
	width = std::max<size_t>(width, 1);
	std::vector<std::string> lines;
	std::string line;
	std::istringstream words(text);
	for (std::string word; words >> word;) {
		if (!line.empty() && display_width(line) + 1 + display_width(word) <= width) {
			line += " " + word;
			continue;
		}
		if (!line.empty())
			lines.push_back(line);
		std::vector<std::string> pieces = broken(word, width);
		line = pieces.back();
		pieces.pop_back();
		lines.insert(lines.end(), pieces.begin(), pieces.end());
	}
	if (!line.empty())
		lines.push_back(line);
	return lines;
}

void write_text(std::ostream &out, const survey_result &result, size_t width)
{
	write_prose(out, kernel_line(result.host.kernel, printable), width);
	out << "\n";
	write_prose(out, reading_key(), width, 0);
	out << "\n";
	std::vector<std::vector<cell>> grid = table_of(result);
	std::vector<numbered_note> notes;
	write_table(out, grid, width, notes);
	write_notes(out, notes, width);
	if (!result.host.rows.empty())
		write_made_by(out, result, width);
	out << "\n";
	for (const std::string &line : summary_lines(result, printable))
		write_prose(out, line, width);
}

std::string text_view(const survey_result &result, size_t width)
{
	std::ostringstream out;
	write_text(out, result, width);
	return out.str();
}

}  // namespace probe_lab
