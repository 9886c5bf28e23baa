// SPDX-License-Identifier: ISC
// The results as one Markdown table, with a summary above it, in which
// nothing that a probe printed or a folded file held can end a cell or a row.

#include "markdown.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <vector>

#include "utf8.h"

namespace probe_lab {

namespace {

// Describes the forms report_cell and cell_code give, so a change to either needs one here. The
// four backslashes in the source print as two, which is what cell_code makes of one.
std::string reading_key()
{
	return "A report reads `-1 · errno NAME · description` where mkdir failed and `0` where it "
	       "made the directory; any other is shown in full, each line in code, where `\\\\` is "
	       "a "
	       "backslash and `\\xNN` a byte that is not printable UTF-8. \"The link\" is the "
	       "probe's "
	       "symbolic link to `" +
	       std::string(target_path) + "`.";
}

// False past the end of the line, so an underscore at the end counts as not inside a word. The
// cast matters because isalnum is undefined for a negative char.
bool word_character(const std::string &line, size_t at)
{
	return at < line.size() && (std::isalnum(static_cast<unsigned char>(line[at])) != 0);
}

// Whether Markdown or HTML might take the character at line[at] as markup.
// An underscore inside a word cannot be, and is left as it reads best.
bool markup(const std::string &line, size_t at, size_t length)
{
	if (length != 1 || std::strchr("\\`*_[]<>&|~#!", line[at]) == nullptr)
		return false;
	// In a_b the underscore stays bare; in _a or a_ it is escaped.
	return line[at] != '_' || at == 0 || !word_character(line, at - 1) ||
	       !word_character(line, at + 1);
}

// Each line gets a code span of its own, joined by <br>, since a real newline would end the table
// row. An empty line is named here, before cell_code could call it nothing.
std::string code_lines(const std::string &text)
{
	std::vector<std::string> parts;
	for (const std::string &line : lines_of(text, cut::lines))
		parts.push_back(line.empty() ? "(an empty line)" : cell_code(line));
	return joined(parts, "<br>");
}

std::string made_by_cell(const row &r)
{
	if (r.tools.empty())
		return "the kernel";
	std::vector<std::string> parts;
	for (const tool_used &t : r.tools) {
		std::string part = cell_text(t.program);
		if (!t.version.empty()) {
			part += ' ';
			part += cell_text(t.version);
		}
		parts.push_back(part);
	}
	return joined(parts, ", ");
}

// A row that failed after its first run still shows that run's report here; write_table adds the
// failure to the last of the host's cells. The check for no runs must come before front().
std::string first_cell(const row &r)
{
	if (r.result == outcome::not_run)
		return "not run: " + cell_text(r.reason);
	if (r.runs.empty())
		return "failed: " + cell_text(r.reason);
	return report_cell(r.runs.front());
}

std::string column_cell(const kernel_column &column, const std::string &name)
{
	if (column.result != outcome::ran)
		return std::string("the kernel ") +
		       (column.result == outcome::failed ? "failed" : "was not run");
	const row *r = row_named(column.found, name);
	return r == nullptr ? "not in this survey" : first_cell(*r);
}

void write_summary(std::ostream &out, const survey_result &result)
{
	const std::vector<std::string> lines = summary_lines(result, cell_text);
	// One line stands alone; more are a list.
	for (const std::string &line : lines)
		out << (lines.size() > 1 ? "- " : "") << line << "\n";
	// The blank line ends the list, or the paragraph after it would be read as part of its last
	// item.
	out << "\n";
}

void write_table(std::ostream &out, const survey_result &result)
{
	out << "| file system | made by | first run | second run | left at `" << link_path << "` |";
	for (const kernel_column &column : result.kernels)
		out << " " << column_heading(column, cell_text) << " |";
	// Five fixed columns, then one for each kernel; every row below must write as many cells.
	out << "\n|---|---|---|---|---|";
	for (size_t i = 0; i < result.kernels.size(); ++i)
		out << "---|";
	out << "\n";
	for (const std::string &name : row_names(result)) {
		const row *r = row_named(result.host, name);
		out << "| " << cell_text(name) << (differs(result, name) ? " **(differs)**" : "")
		    << " | ";
		if (r == nullptr) {
			// Still five cells with the name, so that the kernel columns stay under their
			// headings.
			out << " | not in this survey | | |";
		} else {
			std::string second;
			std::string left;
			// Without a run both cells stay empty, as first_cell already says why.
			if (r->result != outcome::not_run && !r->runs.empty()) {
				second = r->runs.size() > 1 ? report_cell(r->runs[1]) : "";
				left = left_text(r->runs.back().left, cell_code);
				if (r->result == outcome::failed)
					left += "<br>failed: " + cell_text(r->reason);
			}
			out << made_by_cell(*r) << " | " << first_cell(*r) << " | " << second
			    << " | " << left << " |";
		}
		for (const kernel_column &column : result.kernels)
			out << " " << column_cell(column, name) << " |";
		out << "\n";
	}
}

}  // namespace

std::string cell_text(const std::string &text)
{
	std::string out;
	for (const std::string &line : lines_of(text, cut::every_part)) {
		// No break is written until there is some text, so empty parts at the start leave no
		// trace.
		out += out.empty() ? "" : "<br>";
		out += shown(line, [](const std::string &all, size_t at, size_t length) {
			const std::string c = all.substr(at, length);
			return markup(all, at, length) ? "\\" + c : c;
		});
	}
	return out;
}

std::string cell_code(const std::string &line)
{
	const std::string body = shown(line, [](const std::string &all, size_t at, size_t length) {
		const std::string c = all.substr(at, length);
		// Markdown keeps backslashes as they are in a code span, so a doubled one is seen doubled,
		// apart from the single one of \xNN. A pipe would end the cell even inside code, unless
		// escaped.
		return c == "\\" ? std::string("\\\\") : c == "|" ? std::string("\\|") : c;
	});
	if (body.empty())
		return "(nothing)";
	// A fence longer than any run of backticks inside, and room beside a
	// backtick or a space at either end, which the span then strips.
	size_t longest = 0;
	// Steps from one run of backticks to the next. For a``b` the runs are 2 and 1, so the fence is
	// three backticks, and the backtick at the end calls for padding.
	for (size_t at = 0; (at = body.find('`', at)) != std::string::npos;) {
		const size_t end = body.find_first_not_of('`', at);
		const size_t run = (end == std::string::npos ? body.size() : end) - at;
		longest = std::max(longest, run);
		at += run;
	}
	const std::string fence(longest + 1, '`');
	const bool all_spaces = body.find_first_not_of(' ') == std::string::npos;
	const auto edge = [](char c) { return c == '`' || c == ' '; };
	// A span of nothing but spaces is not stripped, so padding would show there.
	const std::string pad = !all_spaces && (edge(body.front()) || edge(body.back())) ? " " : "";
	return fence + pad + body + pad + fence;
}

// The short form is for a report that read_usual_report understands, such as -1 · 17 EEXIST · File
// exists; an errno without a name shows its number alone. Anything else is given in full, in a
// fixed order: failure, standard output, standard error, how it ended.
std::string report_cell(const run_record &run)
{
	if (const std::optional<usual_report> usual = read_usual_report(run)) {
		if (usual->errno_value == 0)
			return "0";
		const std::string name = error_name(usual->errno_value);
		return "-1 · " + std::to_string(usual->errno_value) +
		       (name.empty() ? "" : " " + name) + " · " + cell_text(usual->description);
	}
	std::vector<std::string> parts;
	if (run.end != run_end::answered)
		parts.push_back("failed: " + cell_text(run.reason));
	if (run.out.empty())
		parts.emplace_back("nothing on standard output");
	else
		parts.push_back(code_lines(run.out));
	if (!run.out.empty() && run.out.back() != '\n')
		parts.emplace_back("(no newline at the end)");
	if (!run.err.empty())
		parts.push_back("standard error: " + code_lines(run.err) +
		                (run.err.back() != '\n' ? "<br>(no newline at the end)" : ""));
	if (const std::string ended = how_it_ended(run); !ended.empty())
		parts.push_back(ended);
	return joined(parts, "<br>");
}

// The blank lines between the parts keep each a Markdown block of its own.
void write_markdown(std::ostream &out, const survey_result &result)
{
	out << kernel_line(result.host.kernel, cell_text) << "\n\n";
	write_summary(out, result);
	out << reading_key() << "\n\n";
	write_table(out, result);
}

std::string markdown_text(const survey_result &result)
{
	std::ostringstream out;
	write_markdown(out, result);
	return out.str();
}

}  // namespace probe_lab
