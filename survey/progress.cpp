// SPDX-License-Identifier: ISC
// The line on a terminal's standard error that says what the survey is
// doing now: rows being made, probes running, guests and their phases.

#include "progress.h"

#include <iostream>

#include <sys/ioctl.h>
#include <unistd.h>

namespace probe_lab {

namespace {

void add_names(std::string &line, const char *what, const std::vector<std::string> &names)
{
	if (names.empty())
		return;
	line += std::string(" · ") + what + ":";
	for (const std::string &name : names)
		line += " " + name;
}

void add_guest(std::string &line, const guest_status &g)
{
	line.append(" · ").append(g.name).append(": ").append(g.phase);
	if (g.rows_total > 0)
		line.append(" ")
		    .append(std::to_string(g.rows_answered))
		    .append("/")
		    .append(std::to_string(g.rows_total))
		    .append(",");
	line.append(" ").append(std::to_string(g.seconds)).append(" s");
}

size_t terminal_width()
{
	struct winsize size {};
	if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
		return size.ws_col;
	return 80;
}

// Cut to so many characters, not bytes: the line holds a few "·".
std::string cut_to(const std::string &line, size_t width)
{
	size_t characters = 0;
	for (size_t at = 0; at < line.size(); ++at) {
		if ((static_cast<unsigned char>(line[at]) & 0xc0) == 0x80)
			continue;
		if (++characters == width)
			return line.substr(0, at) + "…";
	}
	return line;
}

}  // namespace

std::string progress_text(const progress_state &state)
{
	std::string line =
	    "rows " + std::to_string(state.rows_done) + "/" + std::to_string(state.rows_total);
	if (state.guests_total > 0)
		line += ", guests " + std::to_string(state.guests_done) + "/" +
		        std::to_string(state.guests_total);
	// The guests first: they take longest.
	for (const guest_status &g : state.guests)
		add_guest(line, g);
	add_names(line, "making", state.making);
	add_names(line, "probing", state.probing);
	add_names(line, "clearing", state.clearing);
	return line;
}

progress_line::progress_line() : on_terminal_(isatty(STDERR_FILENO) != 0) {}

void progress_line::show(const progress_state &state)
{
	if (!on_terminal_)
		return;
	// Past the terminal's edge it would wrap and leave lines behind.
	const std::string line = cut_to(progress_text(state), terminal_width() - 1);
	if (line == shown_)
		return;
	shown_ = line;
	std::cerr << "\r\033[K" << line << std::flush;
}

void progress_line::clear()
{
	if (on_terminal_ && !shown_.empty())
		std::cerr << "\r\033[K" << std::flush;
	shown_.clear();
}

}  // namespace probe_lab
