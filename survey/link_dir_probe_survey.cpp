// SPDX-License-Identifier: ISC
// link_dir_probe_survey: make each file system in the table fresh, in a
// mount namespace of its own, run link_dir_probe there twice, and print
// what it said on each, as Markdown or as JSON; the same under other
// kernels too, each in a virtual machine of its own.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <list>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "file_systems.h"
#include "holder.h"
#include "kernel_fetch.h"
#include "kernels.h"
#include "kvm_check.h"
#include "probe.h"
#include "tree.h"

namespace {

using namespace probe_lab;
using clock_type = std::chrono::steady_clock;

// More than a label for messages: make_guests looks for a file of this name in this program's own
// directory and puts its path in the guests' plan, so the two must stay the same.
constexpr const char *program_name = "link_dir_probe_survey";
// Counted from the moment a row's holder is started. wait_for_answers compares against it at least
// about once a second, because its poll wakes after 1000 ms even when nobody answers.
constexpr milliseconds make_limit(300'000);
constexpr milliseconds tear_down_limit(30'000);

// One run of the probe and what stood at the link's path right after it. An empty left means that
// nothing was there, which the table prints as "nothing".
struct run_record {
	run_result result;
	std::optional<node> left;
};

// ran is also the starting value, so before survey::run it means "still to be run": run() picks
// its pending rows by it, and a later failure overwrites it.
enum class outcome { ran, not_run, failed };

// A line of the table, filled either by survey::run or by rows_from_json. Rows of the second sort
// have no fs and are for printing and comparing; begin() and show_progress() dereference fs.
struct row {
	const file_system *fs = nullptr;  // none for a row read back from JSON
	// The key by which row_named matches this row with the same one under another kernel.
	std::string name;
	std::string kernel_file_system;
	outcome result = outcome::ran;
	std::string reason;                               // why it was not run, or what broke
	std::vector<std::pair<tool, std::string>> tools;  // and each one's version
	std::vector<run_record> runs;
	double make_seconds = 0;
	double run_seconds = 0;
	double tear_down_seconds = 0;
};

// The command line as parse() read it. Empty chosen and zero jobs mean "not said", and settle()
// replaces them; an empty probe is replaced later, by check_probe.
struct options {
	std::vector<const file_system *> chosen;
	bool list = false;
	bool json = false;
	unsigned jobs = 0;
	std::string probe;
	std::vector<std::string> kernels;
	std::vector<std::string> folds;  // JSON of earlier surveys, to fold into one table
	milliseconds guest_limit{600'000};
	accel_request accel = accel_request::automatic;
};

// Exit status 2 sets bad usage apart from the 1 of a survey that broke. Since it does not return,
// callers such as accel_of need no value after it.
[[noreturn]] void usage_error(const std::string &what)
{
	std::cerr << program_name << ": " << what << "\n";
	std::exit(2);
}

// 0, or 1 with a line that says why, where standard output did not take
// all that was written to it: a full disk is no success.
int output_status()
{
	// Standard output is buffered, so a write that fails may show no sooner than here. The stream
	// has to be flushed before its state is tested.
	std::cout.flush();
	if (std::cout)
		return 0;
	std::cerr << program_name << ": write error: " << error_text(errno) << "\n";
	return 1;
}

void print_help()
{
	std::cout
	    << "Usage: " << program_name
	    << " [--json] [--jobs N] [--probe PATH] [--kernel K]... [--accel A]\n"
	    << "       " << std::string(std::strlen(program_name), ' ')
	    << " [--guest-limit S] [NAME...]\n"
	    << "       " << program_name << " [--json] --fold FILE...\n"
	    << "       " << program_name << " --list | --help | --version\n"
	    << "\n"
	       "Makes each file system NAME (by default every one in its table) fresh,\n"
	       "in a mount namespace of its own, runs link_dir_probe there twice, and\n"
	       "prints what the probe said on each as a Markdown table.\n"
	       "\n"
	       "  --list        each file system, what it needs, and whether it can run here\n"
	       "  --json        print JSON instead, with the exact bytes of every run\n"
	       "  --jobs N      work on up to N file systems at once (default: processors)\n"
	       "  --probe PATH  the probe to run (default: link_dir_probe beside this program)\n"
	       "  --kernel K    the same under kernel K too, in a virtual machine: a series\n"
	       "                (6.12) or package name that apt fetches, a Debian package\n"
	       "                file (linux-image-*.deb) or /boot/vmlinuz-RELEASE\n"
	       "  --accel A     auto, kvm or tcg: how QEMU runs the guests (default: auto,\n"
	       "                KVM where it can run a stock kernel, else TCG)\n"
	       "  --guest-limit S  stop a guest that has not powered off after S seconds\n"
	       "                (default: 600)\n"
	       "  --fold FILE   run nothing: fold what --json printed into one table\n"
	       "  --help        print this help and exit\n"
	       "  --version     print the version and exit\n";
}

// The path of this program with its last part replaced: /opt/bin/link_dir_probe_survey and
// "link_dir_probe" give /opt/bin/link_dir_probe. Where /proc cannot tell, the bare name comes
// back.
std::string beside_this_program(const std::string &name)
{
	char self[PATH_MAX];
	// readlink puts no terminating null at the end, so the string below is built from the length
	// it returned.
	const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
	if (length < 0)
		return name;
	const std::string path(self, static_cast<size_t>(length));
	return path.substr(0, path.find_last_of('/') + 1) + name;
}

// A word for an option that takes one: "--jobs 4" or "--jobs=4".
std::string option_value(const std::string &word, const std::string &option, int &i, int argc,
                         char *argv[])
{
	// The caller has matched the word with is_option, so a longer word has "=" right after the
	// option. "--jobs=4" has 8 characters against 6, and substr(7) is "4"; "--jobs=" gives an
	// empty value.
	if (word.size() > option.size())
		return word.substr(option.size() + 1);
	if (i + 1 >= argc)
		usage_error(option + " wants a value (see --help)");
	// Moves the caller's index too, so that parse() does not take the value for the next word.
	return argv[++i];
}

// The "=" is part of the match, so that "--jobsmany" is an unknown option and not "--jobs" with a
// strange value.
bool is_option(const std::string &word, const std::string &option)
{
	return word == option || word.rfind(option + "=", 0) == 0;
}

// From 1 to most, or it is bad usage.
unsigned long whole_number(const std::string &value, const std::string &option, unsigned long most,
                           const std::string &unit)
{
	char *end = nullptr;
	// strtoul sets errno on overflow but does not clear it on success; an old error would
	// otherwise make a good number look bad.
	errno = 0;
	const unsigned long number = std::strtoul(value.c_str(), &end, 10);
	// end must have reached the terminating null, which turns down "4x". The minus sign needs a
	// test of its own, as strtoul accepts it and wraps: with 64 bits "-18446744073709551615" would
	// read as 1.
	if (value.empty() || *end != '\0' || errno != 0 || number < 1 || number > most ||
	    value[0] == '-')
		usage_error(option + " wants a whole number" + unit + " from 1 to " +
		            std::to_string(most) + ", not '" + value + "'");
	return number;
}

accel_request accel_of(const std::string &value)
{
	const std::pair<const char *, accel_request> names[] = {{"auto", accel_request::automatic},
	                                                        {"kvm", accel_request::kvm},
	                                                        {"tcg", accel_request::tcg}};
	for (const auto &[name, request] : names)
		if (value == name)
			return request;
	usage_error("--accel wants auto, kvm or tcg, not '" + value + "'");
}

// Whether it is a kernel is the guest's to find; that it is a file, ours.
std::string a_file(const std::string &path, const std::string &option)
{
	struct stat st {};
	if (stat(path.c_str(), &st) != 0)
		usage_error(option + " " + path + ": " + error_text(errno));
	if (!S_ISREG(st.st_mode))
		usage_error(option + " " + path + ": not a file");
	return path;
}

// A file, or a series or package that apt is to fetch. A series that apt
// does not offer is said at once; what else apt says, in the kernel's column.
std::string a_kernel(const std::string &word)
{
	const kernel_name_kind kind = kind_of_kernel_name(word);
	if (kind == kernel_name_kind::file)
		return a_file(word, "--kernel");
	if (kind == kernel_name_kind::series) {
		const std::vector<std::string> offered = offered_kernel_series();
		// An empty list says nothing about the series, so the word is then let through and the
		// fetch has to find out. Only a list that has entries and lacks the word is grounds to
		// stop here.
		if (!offered.empty() &&
		    std::find(offered.begin(), offered.end(), word) == offered.end()) {
			std::string list;
			for (const std::string &series : offered)
				list += (list.empty() ? "" : ", ") + series;
			usage_error("--kernel " + word + ": apt offers no linux-image-" + word +
			            " package, only " + list);
		}
	}
	return word;
}

// What the options leave unsaid, and what they cannot say together.
options settle(options chosen)
{
	// Works on its own copy of the options. The --fold test must come before the defaults, since
	// afterwards chosen is filled and would look like NAMEs that the user gave.
	if (!chosen.folds.empty() && (!chosen.kernels.empty() || !chosen.chosen.empty()))
		usage_error("--fold runs nothing: it takes no --kernel and no NAME");
	if (chosen.chosen.empty())
		for (const file_system &fs : file_systems())
			chosen.chosen.push_back(&fs);
	// sysconf may return -1 when it does not know the number; max turns that into one job, where
	// the cast alone would make it an enormous count.
	if (chosen.jobs == 0)
		chosen.jobs = static_cast<unsigned>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
	return chosen;
}

// Words are taken in order, and --help and --version act at once: a bad word before them is still
// an error, one after them is not looked at.
options parse(int argc, char *argv[])
{
	options chosen;
	bool names_only = false;
	for (int i = 1; i < argc; ++i) {
		const std::string word = argv[i];
		if (names_only || word.empty() || word[0] != '-') {
			const file_system *fs = find_file_system(word);
			if (fs == nullptr)
				usage_error("no file system named '" + word + "' (see --list)");
			// A name given twice is taken once. Each row works in a directory named after its file
			// system, so a second row of that name would find its directory already there.
			if (std::find(chosen.chosen.begin(), chosen.chosen.end(), fs) ==
			    chosen.chosen.end())
				chosen.chosen.push_back(fs);
		} else if (word == "--") {
			names_only = true;
		} else if (word == "--help") {
			print_help();
			std::exit(output_status());
		} else if (word == "--version") {
			std::cout << program_name << " " << LINK_DIR_PROBE_VERSION << "\n";
			std::exit(output_status());
		} else if (word == "--list") {
			chosen.list = true;
		} else if (word == "--json") {
			chosen.json = true;
		} else if (is_option(word, "--jobs")) {
			// 4096 keeps the number well within unsigned, so the cast loses nothing.
			chosen.jobs = static_cast<unsigned>(whole_number(
			    option_value(word, "--jobs", i, argc, argv), "--jobs", 4096, ""));
		} else if (is_option(word, "--probe")) {
			chosen.probe = option_value(word, "--probe", i, argc, argv);
		} else if (is_option(word, "--kernel")) {
			chosen.kernels.push_back(
			    a_kernel(option_value(word, "--kernel", i, argc, argv)));
		} else if (is_option(word, "--fold")) {
			chosen.folds.push_back(
			    a_file(option_value(word, "--fold", i, argc, argv), "--fold"));
		} else if (is_option(word, "--accel")) {
			chosen.accel = accel_of(option_value(word, "--accel", i, argc, argv));
		} else if (is_option(word, "--guest-limit")) {
			// Seconds to milliseconds: 86'400, a whole day, is the most, and becomes 86'400'000.
			chosen.guest_limit = milliseconds(
			    1000 * whole_number(option_value(word, "--guest-limit", i, argc, argv),
			                        "--guest-limit", 86'400, " of seconds"));
		} else {
			usage_error("unknown option '" + word + "' (see --help)");
		}
	}
	return settle(chosen);
}

// Changes the path in place: an empty one becomes the probe beside this program, and a relative
// one is made absolute. If getcwd fails, the path stays as it was given.
void check_probe(std::string &path)
{
	if (path.empty()) {
		path = beside_this_program("link_dir_probe");
		// Tested apart from the checks below so that the message can name --probe as the way out,
		// when the user gave no path that could be at fault.
		if (access(path.c_str(), F_OK) != 0)
			usage_error("no link_dir_probe beside this program, at " + path +
			            " (name one with --probe)");
	}
	struct stat st {};
	if (stat(path.c_str(), &st) != 0)
		usage_error("--probe " + path + ": " + error_text(errno));
	if (!S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0)
		usage_error("--probe " + path + ": not an executable file");
	// The probe runs in directories of its own; a relative path would miss.
	if (path[0] != '/') {
		char here[PATH_MAX];
		if (getcwd(here, sizeof here) != nullptr)
			path = std::string(here) + "/" + path;
	}
}

// --- What is said, and how --------------------------------------------------

void print_list(const std::vector<const file_system *> &chosen)
{
	// Starts at the length of the heading "NAME". Both widths must be at least as long as any cell
	// in their column, since line() subtracts the cell's size from them and a size_t below zero
	// would wrap.
	size_t width = 4;
	for (const file_system *fs : chosen)
		width = std::max(width, fs->name.size());
	std::vector<std::pair<const file_system *, std::string>> verdicts;
	size_t verdict_width = 12;
	for (const file_system *fs : chosen) {
		// An empty answer means the row can run here; otherwise the reason is shown. The verdicts
		// are kept in a vector because the column's width must be known before the first line is
		// printed.
		const std::string why = why_not(*fs);
		verdicts.emplace_back(fs, why.empty() ? "yes" : "no: " + why);
		verdict_width = std::max(verdict_width, verdicts.back().second.size());
	}
	const auto line = [&](const std::string &a, const std::string &b, const std::string &c) {
		std::cout << a << std::string(width + 2 - a.size(), ' ') << b
		          << std::string(verdict_width + 2 - b.size(), ' ') << c << "\n";
	};
	line("NAME", "RUNS HERE", "NEEDS");
	for (const auto &[fs, verdict] : verdicts)
		line(fs->name, verdict, needs(*fs));

	const std::string cache = kernel_cache_dir();
	const std::vector<cached_kernel> cached = cached_kernels(cache);
	std::cout << "\n";
	if (cache.empty())
		std::cout << "No cache of kernels: neither XDG_CACHE_HOME nor HOME is set.\n";
	else if (cached.empty())
		std::cout << "No kernel cached in " << cache << ".\n";
	else
		std::cout << "Kernels cached in " << cache << ", for --kernel:\n";
	for (const cached_kernel &k : cached)
		std::cout << "  " << k.release << "  (" << k.source << ")\n";
	// The way to the whole table without root: the guest's root is root.
	if (geteuid() != 0)
		std::cout
		    << "\nNot root here, but a guest runs every row all the same (its root is\n"
		       "root): --kernel 6.12, say.\n";
}

std::string error_name(int number)
{
	// strerrorname_np returns null for a number it does not know, and a std::string must not be
	// made from null.
	const char *name = strerrorname_np(number);
	return name != nullptr ? name : "";
}

// The number on an "error code N" line, or 0.
int error_number(const std::string &line)
{
	const std::string lead = "error code ";
	if (line.rfind(lead, 0) != 0 || line.size() == lead.size())
		return 0;
	char *end = nullptr;
	const long number = std::strtol(line.c_str() + lead.size(), &end, 10);
	// Nothing may follow the digits. The range ends at 4095, the largest error number Linux
	// returns from a system call: "error code 2" gives 2, "error code 2x" and "error code 5000"
	// give 0.
	return *end == '\0' && number > 0 && number < 4096 ? static_cast<int>(number) : 0;
}

// A Markdown table cell holds no newline and no unescaped bar.
std::string cell_code(const std::string &text)
{
	std::string escaped;
	for (const char c : text) {
		if (c == '|')
			escaped += "\\|";
		else
			escaped += c;
	}
	// In Markdown a backtick inside code needs a longer fence, and the spaces keep the fence apart
	// from the text: a`b is written as `` a`b ``, while plain text gets single backticks.
	const std::string fence = text.find('`') == std::string::npos ? "`" : "`` ";
	const std::string close = fence == "`" ? "`" : " ``";
	return fence + escaped + close;
}

// Everything one run has to tell, joined by <br>: the line "error code 2" becomes its code and
// "(ENOENT)". Oddities are added after the output: no output, no final newline, text on standard
// error, any end but "exited 0". The result is never empty, which differs() relies on.
std::string report_cell(const run_record &run)
{
	const run_result &got = run.result;
	if (!got.trouble.empty())
		return "failed: " + got.trouble;
	std::vector<std::string> parts;
	std::istringstream lines(got.out);
	std::string line;
	while (std::getline(lines, line)) {
		std::string part = cell_code(line);
		if (const int number = error_number(line);
		    number > 0 && !error_name(number).empty())
			part += " (" + error_name(number) + ")";
		parts.push_back(part);
	}
	if (got.out.empty())
		parts.emplace_back("nothing on standard output");
	else if (got.out.back() != '\n')
		parts.emplace_back("(no newline at the end)");
	if (!got.err.empty())
		parts.push_back("standard error: " + cell_code(got.err));
	if (got.status != "exited 0")
		parts.push_back(got.status);
	std::string cell;
	for (const std::string &part : parts)
		cell += (cell.empty() ? "" : "<br>") + part;
	return cell;
}

std::string mode_text(mode_t mode)
{
	// Room for seven octal digits and the null; snprintf cuts off what is longer. 0755 is printed
	// as "0755", with a leading zero to make four places.
	char text[8];
	(void)std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
	return text;
}

// The kinds are the letters that left_from_json makes as well. A kind it does not know falls to
// the default, which still shows the mode.
std::string left_cell(const std::optional<node> &left)
{
	if (!left)
		return "nothing";
	switch (left->kind) {
	case 'l':
		return "symbolic link to " + cell_code(left->content);
	case 'd':
		return "directory, mode " + mode_text(left->mode);
	case 'f':
		return "regular file";
	default:
		return "something else, mode " + mode_text(left->mode);
	}
}

// A row without tools needed no program to make it, hence "the kernel". The version is left out
// where version_asker found none, or was not waited for.
std::string made_by_cell(const row &r)
{
	if (r.tools.empty())
		return "the kernel";
	std::string cell;
	for (const auto &[t, version] : r.tools)
		cell +=
		    (cell.empty() ? "" : ", ") + t.program + (version.empty() ? "" : " " + version);
	return cell;
}

std::string kernel_line(const std::string &sysname, const std::string &release,
                        const std::string &machine)
{
	return "Kernel: " + sysname + " " + release + " (" + machine + ")";
}

// The rows under another kernel, in a column of their own.
struct kernel_column {
	std::string release;
	std::string accel;  // how QEMU ran it, and why not KVM: "tcg (kvm cannot run it: kvm-pvm)"
	// When this is set, rows is empty and column_cell repeats this text in every row of the
	// column.
	std::string instead;  // "not run: why" or "failed: why", when it gave no rows
	std::vector<row> rows;
};

// Points into the vector it was given, so the result holds no longer than that vector stays
// unchanged. Null if no row has the name.
const row *row_named(const std::vector<row> &rows, const std::string &name)
{
	const auto found =
	    std::find_if(rows.begin(), rows.end(), [&](const row &r) { return r.name == name; });
	return found == rows.end() ? nullptr : &*found;
}

std::string first_cell(const row &r)
{
	if (r.result == outcome::not_run)
		return "not run: " + r.reason;
	// A failed row that still had a run shows that run here; print_markdown then puts the reason
	// in the column of what was left.
	if (r.runs.empty())
		return "failed: " + r.reason;
	return report_cell(r.runs.front());
}

// Three cases: the whole kernel gave no rows, this row is missing from that survey, or the row has
// a first cell of its own.
std::string column_cell(const kernel_column &column, const std::string &name)
{
	if (!column.instead.empty())
		return column.instead;
	const row *r = row_named(column.rows, name);
	return r == nullptr ? "not in this survey" : first_cell(*r);
}

// The finding: a first run that one kernel answered otherwise than another.
bool differs(const std::vector<const row *> &reports)
{
	std::string seen;
	for (const row *r : reports) {
		// Rows without a run are passed over: "not run" under one kernel and a report under
		// another is no difference in behaviour.
		if (r == nullptr || r->runs.empty())
			continue;
		const std::string cell = report_cell(r->runs.front());
		// Comparing with the last cell seen is enough, since the function returns at the first
		// mismatch and all cells up to here are therefore equal. An empty seen means that no
		// report has come yet.
		if (!seen.empty() && cell != seen)
			return true;
		seen = cell;
	}
	return false;
}

// The first five columns come from rows, which also decide which lines there are; each further
// kernel adds one cell. A file system found only under another kernel gets no line.
void print_markdown(const std::string &kernel, const std::vector<row> &rows,
                    const std::vector<kernel_column> &columns)
{
	std::cout << kernel << "\n\n"
	          << "| file system | made by | first run | second run | left at `" << link_path
	          << "` |";
	for (const kernel_column &column : columns)
		std::cout << " " << column.release
		          << (column.accel.empty() ? "" : " under " + column.accel) << " |";
	std::cout << "\n|---|---|---|---|---|";
	for (size_t i = 0; i < columns.size(); ++i)
		std::cout << "---|";
	std::cout << "\n";
	for (const row &r : rows) {
		std::string second;
		std::string left;
		if (r.result != outcome::not_run && !r.runs.empty()) {
			second = r.runs.size() > 1 ? report_cell(r.runs[1]) : "";
			// What stood there after the last run, whether there were two or just one.
			left = left_cell(r.runs.back().left);
			if (r.result == outcome::failed)
				left += "<br>failed: " + r.reason;
		}
		std::vector<const row *> reports = {&r};
		// A kernel that gave no rows is entered as null, so that differs() passes over it.
		for (const kernel_column &column : columns)
			reports.push_back(column.instead.empty() ? row_named(column.rows, r.name)
			                                         : nullptr);
		std::cout << "| " << r.name << (differs(reports) ? " **(differs)**" : "") << " | "
		          << made_by_cell(r) << " | " << first_cell(r) << " | " << second << " | "
		          << left << " |";
		for (const kernel_column &column : columns)
			std::cout << " " << column_cell(column, r.name) << " |";
		std::cout << "\n";
	}
}

nlohmann::ordered_json left_json(const std::optional<node> &left)
{
	nlohmann::ordered_json j;
	if (!left) {
		j["kind"] = "nothing";
	} else if (left->kind == 'l') {
		j["kind"] = "symbolic link";
		j["target"] = left->content;
	} else {
		j["kind"] = left->kind == 'd' ? "directory" : left->kind == 'f' ? "file" : "other";
		j["mode"] = mode_text(left->mode);
	}
	return j;
}

// The reverse of left_json. The mode is read back as octal, so "0755" becomes 493, the same bits;
// a symbolic link was written without a mode and gets 0.
std::optional<node> left_from_json(const nlohmann::ordered_json &j)
{
	const std::string kind = j.value("kind", "nothing");
	if (kind == "nothing")
		return std::nullopt;
	node n;
	n.kind = kind == "symbolic link" ? 'l'
	         : kind == "directory"   ? 'd'
	         : kind == "file"        ? 'f'
	                                 : '?';
	n.content = j.value("target", "");
	n.mode = static_cast<mode_t>(std::strtoul(j.value("mode", "0").c_str(), nullptr, 8));
	return n;
}

const char *outcome_text(outcome result)
{
	return result == outcome::ran ? "ran" : result == outcome::not_run ? "not run" : "failed";
}

// These keys are a format: rows_from_json reads them back from a file for --fold and from a
// guest's answer. Rename or add one in both functions, or the reader takes its default without a
// word.
nlohmann::ordered_json rows_json(const std::vector<row> &rows)
{
	nlohmann::ordered_json all = nlohmann::ordered_json::array();
	for (const row &r : rows) {
		nlohmann::ordered_json j;
		j["name"] = r.name;
		j["kernel_file_system"] = r.kernel_file_system;
		j["outcome"] = outcome_text(r.result);
		if (!r.reason.empty())
			j["reason"] = r.reason;
		j["tools"] = nlohmann::ordered_json::array();
		for (const auto &[t, version] : r.tools)
			j["tools"].push_back(
			    {{"program", t.program}, {"package", t.package}, {"version", version}});
		j["runs"] = nlohmann::ordered_json::array();
		for (const run_record &run : r.runs) {
			const int status = run.result.wait_status;
			nlohmann::ordered_json one;
			one["stdout"] = run.result.out;
			one["stderr"] = run.result.err;
			// The exit status and the signal are both written, with null for the one that does not
			// apply. Thus an exit with 0 can be told from a death by signal.
			one["exit_status"] = WIFEXITED(status)
			                         ? nlohmann::ordered_json(WEXITSTATUS(status))
			                         : nlohmann::ordered_json();
			one["signal"] = WIFSIGNALED(status)
			                    ? nlohmann::ordered_json(WTERMSIG(status))
			                    : nlohmann::ordered_json();
			if (!run.result.trouble.empty())
				one["trouble"] = run.result.trouble;
			one["left"] = left_json(run.left);
			j["runs"].push_back(one);
		}
		j["seconds"] = {{"make", r.make_seconds},
		                {"run", r.run_seconds},
		                {"tear_down", r.tear_down_seconds}};
		all.push_back(j);
	}
	return all;
}

// The rows as rows_json wrote them, here or in a guest; what is missing
// is taken as empty.
std::vector<row> rows_from_json(const nlohmann::ordered_json &all)
{
	std::vector<row> rows;
	for (const auto &j : all) {
		row r;
		r.name = j.value("name", "");
		r.kernel_file_system = j.value("kernel_file_system", "");
		const std::string result = j.value("outcome", "");
		r.result = result == "ran"       ? outcome::ran
		           : result == "not run" ? outcome::not_run
		                                 : outcome::failed;
		r.reason = j.value("reason", "");
		for (const auto &t : j.value("tools", nlohmann::ordered_json::array()))
			r.tools.emplace_back(
			    tool{t.value("program", ""), t.value("package", ""), {}, ""},
			    t.value("version", ""));
		for (const auto &one : j.value("runs", nlohmann::ordered_json::array())) {
			run_record run;
			run.result.out = one.value("stdout", "");
			run.result.err = one.value("stderr", "");
			run.result.trouble = one.value("trouble", "");
			// Puts the wait status together again as Linux lays it out: exit status 3 becomes 3 <<
			// 8 = 768, and signal 9 stays 9. With neither number it is -1. describe_status then
			// gives the same words as for a run made here.
			const auto &exit_status = one["exit_status"];
			const auto &signal_number = one["signal"];
			run.result.wait_status =
			    exit_status.is_number()     ? exit_status.get<int>() << 8
			    : signal_number.is_number() ? signal_number.get<int>()
			                                : -1;
			run.result.status = describe_status(run.result.wait_status);
			run.left =
			    left_from_json(one.value("left", nlohmann::ordered_json::object()));
			r.runs.push_back(std::move(run));
		}
		const auto seconds = j.value("seconds", nlohmann::ordered_json::object());
		r.make_seconds = seconds.value("make", 0.0);
		r.run_seconds = seconds.value("run", 0.0);
		r.tear_down_seconds = seconds.value("tear_down", 0.0);
		rows.push_back(std::move(r));
	}
	return rows;
}

nlohmann::ordered_json survey_json(const std::vector<row> &rows, const std::string &probe)
{
	struct utsname u {};
	uname(&u);
	nlohmann::ordered_json doc;
	doc["survey"] = {{"program", program_name}, {"version", LINK_DIR_PROBE_VERSION}};
	doc["kernel"] = {{"sysname", u.sysname},
	                 {"release", u.release},
	                 {"version", u.version},
	                 {"machine", u.machine}};
	doc["probe"] = probe;
	doc["link_path"] = link_path;
	doc["rows"] = rows_json(rows);
	return doc;
}

void print_json(const nlohmann::ordered_json &doc)
{
	// The probe prints ASCII; should anything else arrive, it is marked, not fatal.
	std::cout << doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
	          << "\n";
}

// --- Running the rows ---------------------------------------------------------

// The tools' versions, asked by a process of its own while the rows are
// made: a score of programs started one after another holds up the rows
// for seconds under emulation.
class version_asker {
public:
	explicit version_asker(const std::vector<row> &rows)
	{
		// Several rows may name the same program, and it is asked once; fill() hands the answer to
		// every row that has it.
		std::vector<tool> wanted;
		for (const row &r : rows)
			for (const auto &named : r.tools)
				if (std::none_of(wanted.begin(), wanted.end(), [&](const tool &w) {
					    return w.program == named.first.program;
				    }))
					wanted.push_back(named.first);
		int ends[2];
		if (wanted.empty() || pipe2(ends, O_CLOEXEC) != 0)
			return;
		pid_ = fork();
		if (pid_ == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			close(ends[0]);
			// One line a program, the name, a tab and the version. The tab is written even when
			// there is no version, so no line is empty, and fill() can take an empty line for the
			// end.
			for (const tool &t : wanted)
				write_line(
				    ends[1],
				    t.program + "\t" +
				        (find_program(t.program).empty() ? "" : tool_version(t)));
			// Not exit: this is a copy of the surveying process, and must neither run its exit
			// handlers nor flush output that it had buffered.
			_exit(0);
		}
		// This process must hold no writing end, or read_line would not see the end of the pipe
		// when the asker is gone.
		close(ends[1]);
		if (pid_ < 0)
			close(ends[0]);
		else
			fd_ = ends[0];
	}

	version_asker(const version_asker &) = delete;
	version_asker &operator=(const version_asker &) = delete;
	~version_asker() { wait(); }

	// Each row's tools, with what was found; empty where nothing was.
	void fill(std::vector<row> &rows)
	{
		std::map<std::string, std::string> versions;
		for (std::string line; fd_ >= 0 && !(line = read_line(fd_)).empty();)
			if (const size_t tab = line.find('\t'); tab != std::string::npos)
				versions[line.substr(0, tab)] = line.substr(tab + 1);
		wait();
		for (row &r : rows)
			for (auto &[t, version] : r.tools)
				version = versions[t.program];
	}

private:
	// Closes, kills and reaps, and may be called again, since fd_ and pid_ go back to -1. After
	// fill() has read to the end the kill costs nothing; before that, it cuts the asking short.
	void wait()
	{
		if (fd_ >= 0)
			close(fd_);
		fd_ = -1;
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
			}
		}
		pid_ = -1;
	}

	pid_t pid_ = -1;
	int fd_ = -1;
};

// The handler does no more than set this; the loops look at it between steps. Each guest's process
// has its own copy after the fork, set by a signal sent to that process.
volatile std::sig_atomic_t stop_signal = 0;

extern "C" void on_stop_signal(int number)
{
	stop_signal = number;
}

void catch_stop_signals()
{
	struct sigaction action {};
	action.sa_handler = on_stop_signal;
	sigemptyset(&action.sa_mask);
	// No SA_RESTART: a signal must wake the poll below.
	for (const int number : {SIGINT, SIGTERM, SIGHUP})
		sigaction(number, &action, nullptr);
}

double seconds_since(clock_type::time_point start)
{
	return std::chrono::duration<double>(clock_type::now() - start).count();
}

enum class phase { making, tearing_down };

// A row between its start and the end of its tear-down. phase_start is set anew when tearing down
// begins, so the same clock serves both phases. r becomes null when the row is finished, which
// marks the entry for removal.
struct active_row {
	active_row(row &r, std::string dir)
	    : r(&r), dir(std::move(dir)), phase_start(clock_type::now())
	{
	}
	row *r;
	std::string dir;
	phase now = phase::making;
	clock_type::time_point phase_start;
	private_mount holder;
};

guest_phase phase_of(const guest &g)
{
	// While a guest's process runs, its phase is in the shared memory; shared_now is null before
	// that process is started and after it is collected, and then the guest's own field counts.
	return g.shared_now != nullptr ? g.shared_now->load() : g.now;
}

// Each guest is run by a process of its own, not a thread: the rows'
// holders are forked from this process and go on without exec, and a lock
// that another thread held at the fork would stay held in them for good.
class guest_runners {
public:
	guest_runners(std::list<guest> &guests, const guest_plan &plan)
	{
		if (guests.empty())
			return;
		// Their phases, where this process reads them as they change.
		shared_size_ = guests.size() * sizeof(std::atomic<guest_phase>);
		// Shared, so that what a guest's process stores is seen here; with a private mapping each
		// process would write to a copy of its own after the fork.
		shared_ = mmap(nullptr, shared_size_, PROT_READ | PROT_WRITE,
		               MAP_SHARED | MAP_ANONYMOUS, -1, 0);
		auto *phases = static_cast<std::atomic<guest_phase> *>(shared_);
		for (guest &g : guests) {
			runner &r = runners_.emplace_back();
			r.g = &g;
			if (shared_ == MAP_FAILED) {
				fail(r, "mmap: " + error_text(errno));
				continue;
			}
			// Made before the fork in start(), so that both processes hold the same address.
			g.shared_now =
			    new (phases++) std::atomic<guest_phase>(guest_phase::waiting);
			start(r, plan);
		}
	}

	guest_runners(const guest_runners &) = delete;
	guest_runners &operator=(const guest_runners &) = delete;

	~guest_runners()
	{
		// First the answers, then the memory: collect() sets each shared_now to null, and nothing
		// points into the mapping when it is unmapped.
		collect();
		if (shared_ != MAP_FAILED)
			munmap(shared_, shared_size_);
	}

	bool all_ended()
	{
		return std::all_of(runners_.begin(), runners_.end(), [](runner &r) {
			if (r.pid > 0 && !r.reaped && waitpid(r.pid, &r.status, WNOHANG) == r.pid)
				r.reaped = true;
			// A phase of done counts as ended though the process still lives. Its answer may be
			// larger than the pipe holds, and then it cannot exit until collect() reads; waiting
			// here for its exit would wait for good.
			return r.pid <= 0 || r.reaped || phase_of(*r.g) == guest_phase::done;
		});
	}

	// A stop that reached us alone, not our process group, is passed on.
	void stop()
	{
		if (stopped_)
			return;
		stopped_ = true;
		// A process already reaped is left out, since the system may have given its number to
		// another. The flag stopped_ makes repeated calls harmless: each guest is told once.
		for (const runner &r : runners_)
			if (r.pid > 0 && !r.reaped)
				kill(r.pid, SIGTERM);
	}

	// Each guest's answer, from its process, into its guest.
	void collect()
	{
		for (runner &r : runners_) {
			if (r.pid <= 0)
				continue;
			std::string said;
			char buffer[65536];
			// Read to the end before waiting for the process: one blocked on a full pipe would not
			// exit, and both sides would wait for each other.
			for (ssize_t got = 0; (got = read(r.fd, buffer, sizeof buffer)) != 0;) {
				if (got < 0 && errno == EINTR)
					continue;
				if (got < 0)
					break;
				said.append(buffer, static_cast<size_t>(got));
			}
			close(r.fd);
			// Skipped where all_ended() has reaped the process already; the status it stored is
			// then the one used below.
			while (!r.reaped && waitpid(r.pid, &r.status, 0) < 0 && errno == EINTR) {
			}
			r.pid = -1;
			guest &g = *r.g;
			// An empty or cut-off text fails to parse, and a missing key makes at() throw. Both
			// land in the handler, which tells how the process ended in place of an answer.
			try {
				const nlohmann::json answer = nlohmann::json::parse(said);
				g.release = answer.at("release");
				g.ran = answer.at("ran");
				g.failed = answer.at("failed");
				g.reason = answer.at("reason");
				g.json = answer.at("json");
				g.from_cache = answer.at("from_cache");
				g.from_snapshot = answer.at("from_snapshot");
				g.accel = answer.at("accel");
				g.accel_why = answer.at("accel_why");
				g.seconds =
				    answer.at("seconds").get<std::map<std::string, double>>();
			} catch (const nlohmann::json::exception &) {
				g.failed = true;
				g.ran = false;
				g.reason = "its process " + describe_status(r.status) +
				           " before it answered";
			}
			g.shared_now = nullptr;
			g.now = guest_phase::done;
		}
	}

private:
	struct runner {
		guest *g = nullptr;
		pid_t pid = -1;
		int fd = -1;
		int status = 0;
		bool reaped = false;
	};

	// For a guest whose process could not be started. Setting the phase to done takes it off the
	// progress line, and with pid at -1 all_ended() and collect() pass it by.
	static void fail(runner &r, const std::string &why)
	{
		r.g->failed = true;
		r.g->reason = why;
		r.g->shared_now = nullptr;
		r.g->now = guest_phase::done;
	}

	static void start(runner &r, const guest_plan &plan)
	{
		int ends[2];
		if (pipe2(ends, O_CLOEXEC) != 0) {
			fail(r, "pipe: " + error_text(errno));
			return;
		}
		const pid_t parent = getpid();
		r.pid = fork();
		if (r.pid < 0) {
			close(ends[0]);
			close(ends[1]);
			fail(r, "fork: " + error_text(errno));
			return;
		}
		if (r.pid > 0) {
			// Closed before the next guest is forked, so no later process inherits this writing
			// end, and the read in collect() ends when this guest's process does.
			close(ends[1]);
			r.fd = ends[0];
			return;
		}
		// Should we die, by SIGKILL too, the guest's process and its QEMU go with us.
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		// If the parent died before prctl took effect, no signal will come for it. The process
		// then has another parent already, which this comparison with the number taken before the
		// fork shows.
		if (getppid() != parent)
			_exit(1);
		close(ends[0]);
		guest &g = *r.g;
		run_guest(g, plan, stop_signal);
		// run_guest filled this process's copy of the guest, which the parent cannot see. A result
		// field must therefore be named both here and in collect().
		const nlohmann::json answer = {{"release", g.release},
		                               {"ran", g.ran},
		                               {"failed", g.failed},
		                               {"reason", g.reason},
		                               {"json", g.json},
		                               {"from_cache", g.from_cache},
		                               {"accel", g.accel},
		                               {"accel_why", g.accel_why},
		                               {"from_snapshot", g.from_snapshot},
		                               {"seconds", g.seconds}};
		const std::string text =
		    answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
		// A write to a pipe may take part of the text, so it goes on from what was sent.
		for (size_t sent = 0; sent < text.size();) {
			const ssize_t wrote =
			    write(ends[1], text.data() + sent, text.size() - sent);
			if (wrote < 0 && errno == EINTR)
				continue;
			if (wrote <= 0)
				_exit(1);
			sent += static_cast<size_t>(wrote);
		}
		_exit(0);
	}

	std::list<runner> runners_;
	void *shared_ = MAP_FAILED;
	size_t shared_size_ = 0;
	bool stopped_ = false;
};

// Works through the rows in one thread. Up to jobs_ file systems are made and torn down side by
// side, each by its holder, while the probe runs happen one at a time, in made().
class survey {
public:
	survey(std::string probe, unsigned jobs, std::string temp_dir,
	       const std::list<guest> &guests)
	    : probe_{-1, std::move(probe)}, jobs_(jobs), temp_dir_(std::move(temp_dir)),
	      progress_(isatty(STDERR_FILENO) != 0), guests_(guests)
	{
	}

	// Until every guest is done; once we are stopped, they are told to stop.
	void wait_for_guests(guest_runners &runners)
	{
		while (!runners.all_ended()) {
			if (stop_signal != 0)
				runners.stop();
			// Looks five times a second, so the progress line keeps moving and a stop is passed on
			// soon; a signal may also end the pause early.
			show_progress();
			struct timespec pause = {0, 200'000'000};
			nanosleep(&pause, nullptr);
		}
		clear_progress();
	}

	void run(std::vector<row> &rows)
	{
		std::vector<row *> pending;
		// Rows that why_not ruled out are not started but count as done, so the progress may begin
		// at, say, 3/20.
		for (row &r : rows)
			if (r.result == outcome::ran)
				pending.push_back(&r);
		total_ = rows.size();
		done_ = total_ - pending.size();
		// Rows are taken from the back of the vector, which is cheap; turned round first, they
		// still start in the table's order.
		std::reverse(pending.begin(), pending.end());
		version_asker versions(rows);
		while (stop_signal == 0 && (!pending.empty() || !active_.empty())) {
			while (stop_signal == 0 && active_.size() < jobs_ && !pending.empty()) {
				begin(*pending.back());
				pending.pop_back();
			}
			show_progress();
			wait_for_answers();
		}
		// Interrupted: whatever is up comes down before we go.
		for (active_row &a : active_)
			a.holder.release();
		// All have been released above before the first is waited for, so their tear-downs run at
		// the same time and the waits do not add up to one after another.
		for (active_row &a : active_)
			end(a);
		active_.clear();
		// When interrupted no table is printed, so the versions are not waited for; the asker is
		// killed as versions goes out of scope.
		if (stop_signal == 0)
			versions.fill(rows);
		clear_progress();
	}

private:
	void begin(row &r)
	{
		const std::string dir = temp_dir_ + "/" + r.fs->name;
		std::string trouble;
		if (mkdir(dir.c_str(), 0700) != 0) {
			trouble = "mkdir " + dir + ": " + error_text(errno);
		} else {
			// The entry is made in the list first and its holder started in place; a holder that
			// does not start takes the entry with it again.
			active_.emplace_back(r, dir);
			trouble = active_.back().holder.start(*r.fs, dir);
			if (!trouble.empty())
				active_.pop_back();
		}
		// Counted as done here, because a row that is not in active_ will not reach end().
		if (!trouble.empty()) {
			r.result = outcome::failed;
			r.reason = trouble;
			rmdir(dir.c_str());
			++done_;
		}
	}

	void wait_for_answers()
	{
		std::vector<pollfd> fds;
		fds.reserve(active_.size());
		for (const active_row &a : active_)
			fds.push_back({a.holder.answer_fd(), POLLIN, 0});
		// Wakes after a second so that the limit and the progress line are looked at. On a signal
		// the revents are still the zeros set above, so the loop below does no more than look for
		// late rows.
		if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
			return;
		// The entries match active_ by position alone. That is why end() just marks its row and
		// the removal waits until the loop is over.
		auto polled = fds.begin();
		for (active_row &a : active_) {
			const short revents = (polled++)->revents;
			const bool late = clock_type::now() - a.phase_start > make_limit;
			if (revents == 0 && !late)
				continue;
			// The same descriptor serves both phases: an event, or lateness, means an answer while
			// the row is being made, and that its tear-down can be collected afterwards.
			if (a.now == phase::making)
				made(a, late);
			else
				end(a);
		}
		active_.remove_if([](const active_row &a) { return a.r == nullptr; });
	}

	// Takes the holder's word: "ready" leads to the probe runs, "skip: " to not run, and anything
	// else to failed. "skip: no such module" leaves "no such module" as the reason. In every case
	// the holder is then released, and end() follows once it answers.
	void made(active_row &a, bool late)
	{
		row &r = *a.r;
		const std::string said = late ? "error: still not made after " +
		                                    std::to_string(make_limit.count() / 1000) + " s"
		                              : a.holder.answer(milliseconds(1000));
		r.make_seconds = seconds_since(a.phase_start);
		if (said == "ready") {
			const auto start = clock_type::now();
			run_setting setting;
			// A fixed umask, whatever the caller's was, so that modes compare between surveys: a
			// directory made with 0777 comes out as 0755.
			setting.umask = 022;
			for (int i = 0; i < 2 && stop_signal == 0; ++i) {
				run_record record;
				record.result = run_probe(probe_, a.holder.view(), setting);
				std::string error;
				// Looked at right after each run, before the next one can change it.
				record.left = node_at(a.holder.view() + "/" + link_path, &error);
				if (!record.result.trouble.empty() || !error.empty()) {
					r.result = outcome::failed;
					r.reason = record.result.trouble.empty()
					               ? error
					               : record.result.trouble;
				}
				// Kept even when it failed, so the table can show what the run did say next to the
				// reason.
				r.runs.push_back(std::move(record));
			}
			r.run_seconds = seconds_since(start);
		} else if (said.rfind("skip: ", 0) == 0) {
			r.result = outcome::not_run;
			r.reason = said.substr(6);
		} else {
			r.result = outcome::failed;
			r.reason = said.rfind("error: ", 0) == 0 ? said.substr(7) : said;
		}
		a.holder.release();
		a.now = phase::tearing_down;
		a.phase_start = clock_type::now();
	}

	void end(active_row &a)
	{
		const std::string problem = a.holder.collect(tear_down_limit);
		row &r = *a.r;
		r.tear_down_seconds = seconds_since(a.phase_start);
		// A directory that is gone already is fine. If the holder reported a problem, that is what
		// gets told, as a failed rmdir may be no more than its consequence.
		if (rmdir(a.dir.c_str()) != 0 && errno != ENOENT && problem.empty()) {
			r.result = outcome::failed;
			r.reason = "rmdir " + a.dir + ": " + error_text(errno);
		}
		if (!problem.empty()) {
			r.result = outcome::failed;
			// Added to an earlier reason, not in its place: the first failure may well explain
			// this one.
			r.reason += (r.reason.empty() ? "" : "; ") + problem;
		}
		a.r = nullptr;
		++done_;
	}

	void show_progress()
	{
		if (!progress_)
			return;
		std::ostringstream said;
		said << "[" << done_ << "/" << total_ << "]";
		// The guests first: they take longest.
		for (const guest &g : guests_)
			if (const guest_phase now = phase_of(g); now != guest_phase::done)
				said << " " << (g.release.empty() ? g.source : g.release) << ": "
				     << phase_name(now) << ";";
		// Used before the first row, then replaced by a space; with no active row the words do not
		// appear at all.
		const char *lead = " running: ";
		for (const active_row &a : active_) {
			said << lead << a.r->fs->name;
			lead = " ";
		}
		std::string line = said.str();
		// Past the terminal's edge it would wrap and leave lines behind.
		if (line.size() > 78)
			line = line.substr(0, 75) + "...";
		// Nothing is written unless the text changed, as this is called on every turn of the
		// loops.
		if (line == shown_)
			return;
		shown_ = line;
		// Back to the start of the line and erase to its end, so that a shorter line leaves
		// nothing of a longer one.
		std::cerr << "\r\033[K" << line << std::flush;
	}

	void clear_progress() const
	{
		if (progress_)
			std::cerr << "\r\033[K" << std::flush;
	}

	probe_program probe_;
	unsigned jobs_;
	std::string temp_dir_;
	bool progress_;
	std::string shown_;  // the progress line on the terminal now
	size_t total_ = 0;
	size_t done_ = 0;
	// A list: a holder stays where it was made.
	std::list<active_row> active_;
	const std::list<guest> &guests_;
};

std::string make_temp_dir()
{
	const char *tmp = std::getenv("TMPDIR");
	// The rows run in directories of their own: a relative TMPDIR would be
	// looked for below each of them.
	const std::string given = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
	std::error_code ec;
	const std::filesystem::path base = std::filesystem::absolute(given, ec);
	std::string dir = (ec ? given : base.string()) + "/link_dir_probe_survey.XXXXXX";
	// mkdtemp writes the name it chose over the X's, in the string's own buffer, and makes the
	// directory with mode 0700.
	if (mkdtemp(dir.data()) == nullptr) {
		std::cerr << program_name << ": " << dir << ": " << error_text(errno) << "\n";
		std::exit(1);
	}
	return dir;
}

// The guests' first process: beside this program as built, in libexec as installed.
std::string find_guest_init()
{
	for (const std::string &path : {beside_this_program("link_dir_probe_guest_init"),
	                                beside_this_program(GUEST_INIT_INSTALLED)})
		if (access(path.c_str(), X_OK) == 0)
			return path;
	// An empty path is not an error yet: make_guests turns it into the reason of each guest that
	// has none so far.
	return {};
}

// A guest's answer as a column, or why there is none.
kernel_column column_of(const nlohmann::ordered_json &entry)
{
	kernel_column column;
	// The source stands in only where the release is missing altogether. An empty release stays
	// empty here, and survey_main fills it in.
	column.release = entry.value("release", entry.value("source", "?"));
	column.accel = entry.value("accel", "");
	if (const std::string why = entry.value("accel_reason", ""); !why.empty())
		column.accel += " (" + why + ")";
	const std::string result = entry.value("outcome", "ran");
	if (result != "ran")
		column.instead = result + ": " + entry.value("reason", "");
	else
		column.rows = rows_from_json(entry.value("rows", nlohmann::ordered_json::array()));
	return column;
}

std::string kernel_line_of(const nlohmann::ordered_json &doc)
{
	const auto k = doc.value("kernel", nlohmann::ordered_json::object());
	return kernel_line(k.value("sysname", "?"), k.value("release", "?"),
	                   k.value("machine", "?"));
}

nlohmann::ordered_json read_json(const std::string &path)
{
	std::string text;
	std::string error;
	if (!read_file(path, text, &error))
		usage_error("--fold " + error);
	try {
		return nlohmann::ordered_json::parse(text);
	} catch (const nlohmann::ordered_json::exception &e) {
		usage_error("--fold " + path + ": not the JSON of a survey: " + e.what());
	}
}

// What earlier surveys printed with --json, in one table: the first as
// it stood, and every other kernel, its own or its guests', as a column.
int fold_main(const options &chosen)
{
	std::vector<nlohmann::ordered_json> docs;
	for (const std::string &path : chosen.folds) {
		docs.push_back(read_json(path));
		if (!docs.back().is_object() || !docs.back().contains("rows"))
			usage_error("--fold " + path + ": not the JSON of a survey");
	}
	nlohmann::ordered_json folded = docs.front();
	// Guests of the first survey come first. Two files with one guest each give three further
	// columns: the first one's guest, the second one's own kernel, the second one's guest.
	nlohmann::ordered_json kernels = folded.value("kernels", nlohmann::ordered_json::array());
	for (size_t i = 1; i < docs.size(); ++i) {
		nlohmann::ordered_json entry = docs[i];
		// The guests of this survey become entries of their own below, so they must not stay
		// nested in it too. The result has the same shape as any survey's JSON.
		entry.erase("kernels");
		entry["source"] = chosen.folds[i];
		entry["release"] = docs[i]
		                       .value("kernel", nlohmann::ordered_json::object())
		                       .value("release", chosen.folds[i]);
		entry["outcome"] = "ran";
		kernels.push_back(entry);
		for (const auto &more : docs[i].value("kernels", nlohmann::ordered_json::array()))
			kernels.push_back(more);
	}
	folded["kernels"] = kernels;
	if (chosen.json) {
		print_json(folded);
	} else {
		std::vector<kernel_column> columns;
		for (const auto &entry : kernels)
			columns.push_back(column_of(entry));
		print_markdown(
		    kernel_line_of(folded),
		    rows_from_json(folded.value("rows", nlohmann::ordered_json::array())), columns);
	}
	// Failed rows inside the files do not count here: folding succeeded if its output was written.
	return output_status();
}

// One guest's entry in the JSON: how it went, and what its survey printed.
nlohmann::ordered_json guest_json(const guest &g, std::string &trouble)
{
	nlohmann::ordered_json entry;
	entry["source"] = g.source;
	entry["release"] = g.release;
	entry["outcome"] = g.ran ? "ran" : g.failed ? "failed" : "not run";
	if (!g.reason.empty())
		entry["reason"] = g.reason;
	entry["from_cache"] = g.from_cache;
	entry["from_snapshot"] = g.from_snapshot;
	if (!g.accel.empty())
		entry["accel"] = g.accel;
	if (!g.accel_why.empty())
		entry["accel_reason"] = g.accel_why;
	entry["seconds"] = nlohmann::ordered_json::object();
	// Listed one by one to keep the order in which a guest goes through them; phases without a
	// time are left out.
	for (const guest_phase phase :
	     {guest_phase::fetch, guest_phase::unpack, guest_phase::initramfs, guest_phase::boot,
	      guest_phase::rows, guest_phase::poweroff})
		if (const auto at = g.seconds.find(phase_name(phase)); at != g.seconds.end())
			entry["seconds"][at->first] = at->second;
	if (!g.ran)
		return entry;
	try {
		const nlohmann::ordered_json said = nlohmann::ordered_json::parse(g.json);
		// The guest's document is laid over the entry, key by key, so its rows and kernel stand
		// beside the outcome, where column_of and a later --fold look for them.
		for (const auto &[key, value] : said.items())
			entry[key] = value;
	} catch (const nlohmann::ordered_json::exception &e) {
		entry["outcome"] = "failed";
		// The caller learns of it through trouble, since g itself is constant and still says that
		// it ran.
		entry["reason"] = trouble = std::string("the guest's JSON: ") + e.what();
	}
	return entry;
}

bool any_failed(const std::vector<row> &rows)
{
	return std::any_of(rows.begin(), rows.end(),
	                   [](const row &r) { return r.result == outcome::failed; });
}

// One guest a --kernel, identified already; the plan says what they run.
std::list<guest> make_guests(const options &chosen, guest_plan &plan)
{
	// A list, because guest_runners and survey keep pointers and references to its elements and to
	// itself.
	std::list<guest> guests;
	for (const std::string &source : chosen.kernels) {
		guest &g = guests.emplace_back();
		g.source = source;
		// A series or a package is fetched first, by the guest's own process.
		if (kind_of_kernel_name(source) == kernel_name_kind::file) {
			g.file = source;
			identify_guest(g);
		}
	}
	if (guests.empty())
		return guests;
	plan.survey = beside_this_program(program_name);
	plan.probe = chosen.probe;
	plan.init = find_guest_init();
	plan.cache_dir = kernel_cache_dir();
	plan.limit = chosen.guest_limit;
	plan.accel = chosen.accel;
	// Asked once, for every guest: the answer is this host's.
	if (plan.accel == accel_request::automatic)
		plan.why_not_kvm = why_kvm_cannot_run_a_kernel();
	// A guest that already has a reason keeps it, as the more particular one.
	for (guest &g : guests)
		if (plan.init.empty() && g.reason.empty())
			g.reason = "no link_dir_probe_guest_init beside this program";
	return guests;
}

// From the options to the exit status: 0 if all went well, 1 if a row, a guest or the output
// failed. Rows or guests that were merely not run do not count as failures.
int survey_main(int argc, char *argv[])
{
	options chosen = parse(argc, argv);
	if (chosen.list) {
		print_list(chosen.chosen);
		return output_status();
	}
	if (!chosen.folds.empty())
		return fold_main(chosen);
	check_probe(chosen.probe);

	std::vector<row> rows;
	guest_plan plan;
	for (const file_system *fs : chosen.chosen) {
		row r;
		r.fs = fs;
		r.name = fs->name;
		r.kernel_file_system = fs->kernel;
		for (const tool &t : tools_of(*fs))
			r.tools.emplace_back(t, "");
		r.reason = why_not(*fs);
		if (!r.reason.empty())
			r.result = outcome::not_run;
		rows.push_back(std::move(r));
		plan.names.push_back(fs->name);
	}
	// Every row's, not only the chosen: the initramfs is cached for any survey.
	for (const file_system &fs : file_systems())
		if (std::find(plan.module_names.begin(), plan.module_names.end(), fs.kernel) ==
		    plan.module_names.end())
			plan.module_names.push_back(fs.kernel);
	// Loop devices for the images, and crc32c by hand: ext4 and btrfs would
	// ask for it on demand, of a modprobe that the guest does not have.
	plan.module_names.insert(plan.module_names.end(), {"loop", "crc32c"});

	std::list<guest> guests = make_guests(chosen, plan);

	// Before the guests' processes are forked, so that they inherit the handler and a stop sets
	// their own copy of stop_signal.
	catch_stop_signals();
	const std::string temp_dir = make_temp_dir();
	plan.temp_dir = temp_dir;
	// Whatever ends us, the unpacked kernels and the rows' directories go.
	sweeper leftovers;
	if (leftovers.start()) {
		leftovers.add(temp_dir);
		plan.leftovers = &leftovers;
	}
	{
		// The guests are forked before any row starts, and so work alongside the rows. The order
		// of the two objects matters as well: at the closing brace runners goes last, and its
		// destructor puts the answers into guests, which the code below reads.
		guest_runners runners(guests, plan);
		survey running(chosen.probe, chosen.jobs, temp_dir, guests);
		running.run(rows);
		running.wait_for_guests(runners);
	}
	// Removes an empty directory and no other, so anything a row or a guest left behind is
	// reported here.
	if (rmdir(temp_dir.c_str()) != 0)
		std::cerr << program_name << ": " << temp_dir << ": " << error_text(errno) << "\n";
	leftovers.finish();
	// Reached after the rows are down and the guests collected. With the default action back in
	// place the raise ends the process, so a survey cut short prints no table.
	if (stop_signal != 0) {
		// Go as the signal would have had us go.
		(void)signal(stop_signal, SIG_DFL);
		(void)raise(stop_signal);
	}

	bool broke = any_failed(rows);
	nlohmann::ordered_json doc = survey_json(rows, chosen.probe);
	std::vector<kernel_column> columns;
	if (!guests.empty())
		doc["kernels"] = nlohmann::ordered_json::array();
	for (const guest &g : guests) {
		std::string trouble;
		doc["kernels"].push_back(guest_json(g, trouble));
		columns.push_back(column_of(doc["kernels"].back()));
		// For a guest that ended before its release was known: /boot/vmlinuz-x becomes vmlinuz-x,
		// and a word without a slash stays whole, as npos + 1 is 0.
		if (columns.back().release.empty())
			columns.back().release = g.source.substr(g.source.rfind('/') + 1);
		broke = broke || g.failed || !trouble.empty() || any_failed(columns.back().rows);
	}
	if (chosen.json) {
		print_json(doc);
	} else {
		struct utsname u {};
		uname(&u);
		print_markdown(kernel_line(u.sysname, u.release, u.machine), rows, columns);
	}
	return output_status() != 0 || broke ? 1 : 0;
}

}  // namespace

int main(int argc, char *argv[])
{
	// Catching here also makes sure that the stack is unwound, so the destructors that kill the
	// version asker and collect the guests do run.
	try {
		return survey_main(argc, argv);
	} catch (const std::exception &e) {
		// Out of memory, or a fault of ours: said, not a crash.
		std::cerr << program_name << ": " << e.what() << "\n";
		return 1;
	}
}
