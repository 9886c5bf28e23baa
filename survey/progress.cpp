// SPDX-License-Identifier: ISC
// The line on a terminal's standard error that says what the survey is
// doing now: rows being made, probes running, guests and their phases.

#include "progress.h"

#include <algorithm>

#include <sys/ioctl.h>
#include <unistd.h>

#include "system.h"
#include "utf8.h"

namespace probe_lab {

namespace {

constexpr const char *ellipsis = "…";

void add_names(std::string &line, const char *what, const std::vector<std::string> &names)
{
	if (names.empty())
		return;
	line += std::string(" · ") + what + ":";
	for (const std::string &name : names)
		line += " " + name;
}

// A guest's name comes from the command line or from its package: on the
// terminal it must not move the cursor nor start an escape, and each byte
// that could is one '?', so that the line's width stays known.
std::string terminal_safe(const std::string &text)
{
	std::string shown;
	for (size_t at = 0; at < text.size();) {
		const size_t length = utf8_length_at(text, at);
		if (not_printable(text, at, length))
			shown += '?';
		else
			shown.append(text, at, length);
		at += length == 0 ? 1 : length;
	}
	return shown;
}

void add_guest(std::string &line, const guest_status &g)
{
	line.append(" · ").append(terminal_safe(g.name)).append(": ").append(g.phase);
	if (g.rows_total > 0)
		line.append(" ")
		    .append(std::to_string(g.rows_answered))
		    .append("/")
		    .append(std::to_string(g.rows_total))
		    .append(",");
	line.append(" ").append(std::to_string(g.seconds)).append(" s");
}

// What a character takes of the terminal, where the line's own "·" and
// "…" take one: two at most for any other past U+07FF, which may be wide.
size_t columns_of(const std::string &text, size_t at, size_t length)
{
	return length <= 2 || text.compare(at, length, ellipsis) == 0 ? 1 : 2;
}

size_t terminal_width()
{
	struct winsize size {};
	if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
		return size.ws_col;
	return 80;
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

std::string fit_to_columns(const std::string &line, size_t columns)
{
	size_t used = 0;
	size_t cut = 0;  // the longest start that leaves a column for "…"
	for (size_t at = 0; at < line.size();) {
		const size_t length = std::max<size_t>(utf8_length_at(line, at), 1);
		used += columns_of(line, at, length);
		if (used > columns)
			return line.substr(0, cut) + (columns > 0 ? ellipsis : "");
		at += length;
		if (used < columns)
			cut = at;
	}
	return line;
}

progress_line::progress_line(bool shown) : on_terminal_(shown && isatty(STDERR_FILENO) != 0) {}

void progress_line::show(const progress_state &state)
{
	if (!on_terminal_)
		return;
	// In the last column a terminal may wrap at once, and leave lines behind.
	const std::string line = fit_to_columns(progress_text(state), terminal_width() - 1);
	// Drawn again each second all the same, should something else have
	// written to standard error over it.
	const auto now = std::chrono::steady_clock::now();
	if (line == shown_ && now - drawn_ < std::chrono::seconds(1))
		return;
	shown_ = line;
	drawn_ = now;
	// In one write, the old line erased only past the new one's end: it
	// never stands blank between the two.
	const std::string drawn = "\r" + line + "\033[K";
	(void)write_all(STDERR_FILENO, drawn.data(), drawn.size());
}

void progress_line::clear()
{
	if (on_terminal_ && !shown_.empty()) {
		const std::string erase = "\r\033[K";
		(void)write_all(STDERR_FILENO, erase.data(), erase.size());
	}
	shown_.clear();
}

}  // namespace probe_lab
