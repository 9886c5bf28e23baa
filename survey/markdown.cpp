// SPDX-License-Identifier: ISC
// The results as one Markdown table, with a summary above it, in which
// nothing that a probe printed or a folded file held can end a cell or a row.

#include "markdown.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "utf8.h"

namespace probe_lab {

namespace {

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

std::string hex_byte(unsigned char byte)
{
	char text[8];
	(void)std::snprintf(text, sizeof text, "\\x%02x", byte);
	return text;
}

// Each character of text, or \xNN for each byte that is not printable UTF-8,
// with escape(text, at, length) choosing how a printable one is written.
template <typename escaper> std::string shown(const std::string &text, escaper escape)
{
	std::string out;
	for (size_t at = 0; at < text.size();) {
		const size_t length = utf8_length_at(text, at);
		const auto byte = static_cast<unsigned char>(text[at]);
		// C0 and C1 controls, and DEL, are not to be seen.
		const bool control = length == 0 || byte < 0x20 || byte == 0x7f ||
		                     (length == 2 && byte == 0xc2 &&
		                      static_cast<unsigned char>(text[at + 1]) < 0xa0);
		if (control) {
			for (size_t i = 0; i < std::max<size_t>(length, 1); ++i)
				out += hex_byte(static_cast<unsigned char>(text[at + i]));
			at += std::max<size_t>(length, 1);
			continue;
		}
		out += escape(text, at, length);
		at += length;
	}
	return out;
}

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
	return line[at] != '_' || at == 0 || !word_character(line, at - 1) ||
	       !word_character(line, at + 1);
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::string line;
	std::istringstream in(text);
	while (std::getline(in, line))
		lines.push_back(line);
	return lines;
}

std::string joined(const std::vector<std::string> &parts, const char *between)
{
	std::string all;
	for (const std::string &part : parts)
		all += (all.empty() ? "" : between) + part;
	return all;
}

std::string code_lines(const std::string &text)
{
	std::vector<std::string> parts;
	for (const std::string &line : lines_of(text))
		parts.push_back(line.empty() ? "(an empty line)" : cell_code(line));
	return joined(parts, "<br>");
}

std::string left_cell(const std::optional<node> &left)
{
	if (!left)
		return "nothing";
	switch (left->kind) {
	case 'l':
		return left->content == target_path ? "the link"
		                                    : "a link to " + cell_code(left->content);
	case 'd':
		return "directory " + mode_text(left->mode);
	case 'f':
		return "regular file";
	default:
		return "something else, mode " + mode_text(left->mode);
	}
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

std::string column_heading(const kernel_column &column)
{
	std::string heading = cell_text(column_name(column));
	if (!column.accel.empty())
		heading += " under " + cell_text(column.accel);
	return heading;
}

// "EEXIST (17): 17 rows; EROFS (30): squashfs, erofs": the most common
// answer by its count, where it is common, and every other with its rows.
std::string summary_line(const std::vector<row> &rows)
{
	std::vector<std::string> parts;
	const std::vector<answer_group> groups = summarize(rows);
	for (const answer_group &g : groups) {
		std::string part = cell_text(g.answer) + ": ";
		if (&g == &groups.front() && g.rows.size() > 5) {
			part += std::to_string(g.rows.size()) + " rows";
		} else {
			std::vector<std::string> names;
			for (size_t i = 0; i < g.rows.size(); ++i)
				names.push_back(cell_text(g.rows[i]) +
				                (i < g.details.size() && !g.details[i].empty()
				                     ? " (" + cell_text(g.details[i]) + ")"
				                     : ""));
			part += joined(names, ", ");
		}
		parts.push_back(part);
	}
	return parts.empty() ? "no rows" : joined(parts, "; ");
}

// Its label where a fold gave one, else its release.
std::string host_name(const survey_result &result)
{
	return result.host_label.empty() ? result.host.kernel.release : result.host_label;
}

std::string host_line(const kernel_info &k)
{
	return "Kernel: " + cell_text(k.sysname) + " " + cell_text(k.release) + " (" +
	       cell_text(k.machine) + ")";
}

void write_summary(std::ostream &out, const survey_result &result)
{
	const verdict v = verdict_of(result);
	std::vector<std::string> lines;
	if (result.kernels.empty()) {
		lines.push_back("Answers: " + summary_line(result.host.rows));
	} else {
		lines.push_back(cell_text(host_name(result)) + ": " +
		                summary_line(result.host.rows));
		for (const kernel_column &column : result.kernels) {
			std::string line = cell_text(column_name(column));
			// Why not KVM is the same for every column, and too long for a heading.
			if (!column.accel_reason.empty())
				line += " (under " + cell_text(column.accel) + ": " +
				        cell_text(column.accel_reason) + ")";
			line += ": ";
			if (column.result == outcome::ran)
				line += summary_line(column.found.rows);
			else
				line += std::string(outcome_text(column.result)) + ": " +
				        cell_text(column.reason);
			if (!column.note.empty())
				line += " (" + cell_text(column.note) + ")";
			lines.push_back(line);
		}
	}
	if (!result.host.cut_short_by.empty())
		lines.push_back(cell_text(cut_short_text(result.host)));
	for (const kernel_column &column : result.kernels)
		if (!column.found.cut_short_by.empty())
			lines.push_back(
			    cell_text(column_name(column) + ": " + cut_short_text(column.found)));
	for (const std::string &line : verdict_lines(v, !result.kernels.empty()))
		lines.push_back(cell_text(line));
	for (const std::string &line : advice_lines(result))
		lines.push_back(cell_text(line));
	// One line stands alone; more are a list.
	for (const std::string &line : lines)
		out << (lines.size() > 1 ? "- " : "") << line << "\n";
	out << "\n";
}

void write_table(std::ostream &out, const survey_result &result)
{
	out << "| file system | made by | first run | second run | left at `" << link_path << "` |";
	for (const kernel_column &column : result.kernels)
		out << " " << column_heading(column) << " |";
	out << "\n|---|---|---|---|---|";
	for (size_t i = 0; i < result.kernels.size(); ++i)
		out << "---|";
	out << "\n";
	for (const std::string &name : row_names(result)) {
		const row *r = row_named(result.host, name);
		out << "| " << cell_text(name) << (differs(result, name) ? " **(differs)**" : "")
		    << " | ";
		if (r == nullptr) {
			out << " | not in this survey | | |";
		} else {
			std::string second;
			std::string left;
			if (r->result != outcome::not_run && !r->runs.empty()) {
				second = r->runs.size() > 1 ? report_cell(r->runs[1]) : "";
				left = left_cell(r->runs.back().left);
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
	for (const std::string &line : lines_of(text + "\n")) {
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
		return c == "\\" ? std::string("\\\\") : c == "|" ? std::string("\\|") : c;
	});
	if (body.empty())
		return "(nothing)";
	// A fence longer than any run of backticks inside, and room beside a
	// backtick or a space at either end, which the span then strips.
	size_t longest = 0;
	for (size_t at = 0; (at = body.find('`', at)) != std::string::npos;) {
		const size_t end = body.find_first_not_of('`', at);
		const size_t run = (end == std::string::npos ? body.size() : end) - at;
		longest = std::max(longest, run);
		at += run;
	}
	const std::string fence(longest + 1, '`');
	const bool all_spaces = body.find_first_not_of(' ') == std::string::npos;
	const auto edge = [](char c) { return c == '`' || c == ' '; };
	const std::string pad = !all_spaces && (edge(body.front()) || edge(body.back())) ? " " : "";
	return fence + pad + body + pad + fence;
}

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
		parts.push_back("failed: " + cell_text(run.trouble));
	if (run.out.empty())
		parts.emplace_back("nothing on standard output");
	else
		parts.push_back(code_lines(run.out));
	if (!run.out.empty() && run.out.back() != '\n')
		parts.emplace_back("(no newline at the end)");
	if (!run.err.empty())
		parts.push_back("standard error: " + code_lines(run.err) +
		                (run.err.back() != '\n' ? "<br>(no newline at the end)" : ""));
	if (run.signal)
		parts.push_back("killed by signal " + std::to_string(*run.signal));
	else if (run.exit_status && *run.exit_status != 0)
		parts.push_back("exited " + std::to_string(*run.exit_status));
	return joined(parts, "<br>");
}

void write_markdown(std::ostream &out, const survey_result &result)
{
	out << host_line(result.host.kernel) << "\n\n";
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
