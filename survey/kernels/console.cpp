// SPDX-License-Identifier: ISC
#include "console.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "system.h"

namespace probe_lab {

namespace {

// Turns a console's raw bytes into reasons that fit on one line. console_lines does the cleaning,
// and both console_tail and first_oops go through it, so neither has to deal with escapes or blank
// lines. The text from first_oops begins with the line it matched, without its time, and is_panic
// relies on that by looking only at the start.
constexpr size_t tail_lines = 6;

// How the kernel begins telling of an oops or a panic.
constexpr const char *oops_starts[] = {"BUG: ",
                                       "Oops: ",
                                       "general protection fault",
                                       "kernel BUG at ",
                                       "Unable to handle kernel",
                                       "Kernel panic - not syncing"};
// Of the lines after, those worth a reader's while; the register dump,
// the page tables and the hardware's name are not.
constexpr const char *oops_details[] = {"Oops: ", "CPU: ", "Workqueue: ", "RIP: "};
// Where an oops has said where it happened, or has gone on too long.
constexpr size_t oops_lines_looked_at = 40;

// A lead counts only at the very start of the line, so the time has to be off before this is
// asked.
bool begins_with_any(const std::string &line, const auto &leads)
{
	return std::any_of(std::begin(leads), std::end(leads),
	                   [&](const char *lead) { return line.rfind(lead, 0) == 0; });
}

// "[   14.601182] BUG: ..." without its time.
std::string untimed(const std::string &line)
{
	const size_t end = line.find("] ");
	// The first "] " ends the time, so "[   14.601182][  T212] BUG: x" also loses its second
	// bracket and gives "BUG: x".
	return line.rfind('[', 0) == 0 && end != std::string::npos ? line.substr(end + 2) : line;
}

}  // namespace

std::string console_text(const std::string &path)
{
	std::string text;
	read_file(path, text);
	return text;
}

std::vector<std::string> console_lines(const std::string &text)
{
	std::vector<std::string> lines;
	std::string line;
	for (size_t i = 0; i <= text.size(); ++i) {
		const char c = i < text.size() ? text[i] : '\n';
		if (c == '\033') {
			// For "\033[1;31mBUG" this stops before the "m", the step after it takes the "m", and
			// the line goes on at "B".
			while (i + 1 < text.size() &&
			       std::isalpha(static_cast<unsigned char>(text[i + 1])) == 0)
				++i;
			++i;
		} else if (c == '\n' || c == '\r') {
			// A carriage return ends a line too, so "\r\n" leaves an empty one, dropped here.
			if (line.find_first_not_of(' ') != std::string::npos)
				lines.push_back(line);
			line.clear();
		} else if (std::isprint(static_cast<unsigned char>(c)) != 0) {
			line += c;
		}
	}
	return lines;
}

std::string console_tail(const std::string &text)
{
	const std::vector<std::string> lines = console_lines(text);
	std::string tail;
	// Ten lines start at 4; four start at 0, where the unsigned subtraction would wrap.
	for (size_t i = lines.size() > tail_lines ? lines.size() - tail_lines : 0; i < lines.size();
	     ++i)
		tail += (tail.empty() ? "" : " / ") + lines[i];
	return tail.empty() ? "(nothing)" : tail;
}

std::string first_oops(const std::string &text)
{
	const std::vector<std::string> lines = console_lines(text);
	const auto start = std::find_if(lines.begin(), lines.end(), [](const std::string &line) {
		return begins_with_any(untimed(line), oops_starts);
	});
	if (start == lines.end())
		return {};
	std::string oops = untimed(*start);
	// The window counts the starting line, so at most 39 follow it.
	const auto end = lines.end() - start > static_cast<long>(oops_lines_looked_at)
	                     ? start + static_cast<long>(oops_lines_looked_at)
	                     : lines.end();
	for (auto at = start + 1; at != end; ++at) {
		const std::string line = untimed(*at);
		if (!begins_with_any(line, oops_details))
			continue;
		oops += " / " + line;
		if (line.rfind("RIP: ", 0) == 0)
			break;
	}
	return oops;
}

bool is_panic(const std::string &oops)
{
	return oops.rfind("Kernel panic", 0) == 0;
}

}  // namespace probe_lab
