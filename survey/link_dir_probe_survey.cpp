// SPDX-License-Identifier: ISC
// link_dir_probe_survey: make each file system in the table fresh, in a
// mount namespace of its own, run link_dir_probe there twice, and print
// what it said on each, as Markdown or as JSON.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "file_systems.h"
#include "holder.h"
#include "probe.h"
#include "tree.h"

namespace {

using namespace probe_lab;
using clock_type = std::chrono::steady_clock;

constexpr const char *program_name = "link_dir_probe_survey";
constexpr milliseconds make_limit(300'000);
constexpr milliseconds tear_down_limit(30'000);

struct run_record {
	run_result result;
	std::optional<node> left;
};

enum class outcome { ran, not_run, failed };

struct row {
	const file_system *fs = nullptr;
	outcome result = outcome::ran;
	std::string reason;                               // why it was not run, or what broke
	std::vector<std::pair<tool, std::string>> tools;  // and each one's version
	std::vector<run_record> runs;
	double make_seconds = 0;
	double run_seconds = 0;
	double tear_down_seconds = 0;
};

struct options {
	std::vector<const file_system *> chosen;
	bool list = false;
	bool json = false;
	unsigned jobs = 0;
	std::string probe;
};

[[noreturn]] void usage_error(const std::string &what)
{
	std::cerr << program_name << ": " << what << "\n";
	std::exit(2);
}

void print_help()
{
	std::cout
	    << "Usage: " << program_name << " [--json] [--jobs N] [--probe PATH] [NAME...]\n"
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
	       "  --help        print this help and exit\n"
	       "  --version     print the version and exit\n";
}

std::string beside_this_program(const std::string &name)
{
	char self[PATH_MAX];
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
	if (word.size() > option.size())
		return word.substr(option.size() + 1);
	if (i + 1 >= argc)
		usage_error(option + " wants a value (see --help)");
	return argv[++i];
}

bool is_option(const std::string &word, const std::string &option)
{
	return word == option || word.rfind(option + "=", 0) == 0;
}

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
			if (std::find(chosen.chosen.begin(), chosen.chosen.end(), fs) ==
			    chosen.chosen.end())
				chosen.chosen.push_back(fs);
		} else if (word == "--") {
			names_only = true;
		} else if (word == "--help") {
			print_help();
			std::exit(0);
		} else if (word == "--version") {
			std::cout << program_name << " " << LINK_DIR_PROBE_VERSION << "\n";
			std::exit(0);
		} else if (word == "--list") {
			chosen.list = true;
		} else if (word == "--json") {
			chosen.json = true;
		} else if (is_option(word, "--jobs")) {
			const std::string value = option_value(word, "--jobs", i, argc, argv);
			char *end = nullptr;
			errno = 0;
			const unsigned long jobs = std::strtoul(value.c_str(), &end, 10);
			if (value.empty() || *end != '\0' || errno != 0 || jobs < 1 ||
			    jobs > 4096 || value[0] == '-')
				usage_error("--jobs wants a whole number from 1 to 4096, not '" +
				            value + "'");
			chosen.jobs = static_cast<unsigned>(jobs);
		} else if (is_option(word, "--probe")) {
			chosen.probe = option_value(word, "--probe", i, argc, argv);
		} else {
			usage_error("unknown option '" + word + "' (see --help)");
		}
	}
	if (chosen.chosen.empty())
		for (const file_system &fs : file_systems())
			chosen.chosen.push_back(&fs);
	if (chosen.jobs == 0)
		chosen.jobs = static_cast<unsigned>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
	return chosen;
}

void check_probe(std::string &path)
{
	if (path.empty()) {
		path = beside_this_program("link_dir_probe");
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
	size_t width = 4;
	for (const file_system *fs : chosen)
		width = std::max(width, fs->name.size());
	std::vector<std::pair<const file_system *, std::string>> verdicts;
	size_t verdict_width = 12;
	for (const file_system *fs : chosen) {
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
}

std::string error_name(int number)
{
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
	const std::string fence = text.find('`') == std::string::npos ? "`" : "`` ";
	const std::string close = fence == "`" ? "`" : " ``";
	return fence + escaped + close;
}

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
	char text[8];
	(void)std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
	return text;
}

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

std::string kernel_line()
{
	struct utsname u {};
	uname(&u);
	return std::string("Kernel: ") + u.sysname + " " + u.release + " (" + u.machine + ")";
}

void print_markdown(const std::vector<row> &rows)
{
	std::cout << kernel_line() << "\n\n"
	          << "| file system | made by | first run | second run | left at `" << link_path
	          << "` |\n"
	          << "|---|---|---|---|---|\n";
	for (const row &r : rows) {
		std::string first;
		std::string second;
		std::string left;
		if (r.result == outcome::not_run) {
			first = "not run: " + r.reason;
		} else if (r.runs.empty()) {
			first = "failed: " + r.reason;
		} else {
			first = report_cell(r.runs.front());
			second = r.runs.size() > 1 ? report_cell(r.runs[1]) : "";
			left = left_cell(r.runs.back().left);
			if (r.result == outcome::failed)
				left += "<br>failed: " + r.reason;
		}
		std::cout << "| " << r.fs->name << " | " << made_by_cell(r) << " | " << first
		          << " | " << second << " | " << left << " |\n";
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

void print_json(const std::vector<row> &rows, const std::string &probe)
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
	doc["rows"] = nlohmann::ordered_json::array();
	for (const row &r : rows) {
		nlohmann::ordered_json j;
		j["name"] = r.fs->name;
		j["kernel_file_system"] = r.fs->kernel;
		j["outcome"] = r.result == outcome::ran       ? "ran"
		               : r.result == outcome::not_run ? "not run"
		                                              : "failed";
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
		doc["rows"].push_back(j);
	}
	// The probe prints ASCII; should anything else arrive, it is marked, not fatal.
	std::cout << doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
	          << "\n";
}

// --- Running the rows ---------------------------------------------------------

void ask_versions(std::vector<row> &rows)
{
	std::map<std::string, std::string> versions;
	for (row &r : rows)
		for (auto &[t, version] : r.tools) {
			if (!versions.contains(t.program))
				versions[t.program] =
				    find_program(t.program).empty() ? "" : tool_version(t);
			version = versions[t.program];
		}
}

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

class survey {
public:
	survey(std::string probe, unsigned jobs, std::string temp_dir)
	    : probe_{-1, std::move(probe)}, jobs_(jobs), temp_dir_(std::move(temp_dir)),
	      progress_(isatty(STDERR_FILENO) != 0)
	{
	}

	void run(std::vector<row> &rows)
	{
		std::vector<row *> pending;
		for (row &r : rows)
			if (r.result == outcome::ran)
				pending.push_back(&r);
		total_ = rows.size();
		done_ = total_ - pending.size();
		std::reverse(pending.begin(), pending.end());
		bool versions_asked = false;
		while (stop_signal == 0 && (!pending.empty() || !active_.empty())) {
			while (stop_signal == 0 && active_.size() < jobs_ && !pending.empty()) {
				begin(*pending.back());
				pending.pop_back();
			}
			// While the first file systems are being made.
			if (!versions_asked)
				ask_versions(rows);
			versions_asked = true;
			show_progress();
			wait_for_answers();
		}
		// Interrupted: whatever is up comes down before we go.
		for (active_row &a : active_)
			a.holder.release();
		for (active_row &a : active_)
			end(a);
		active_.clear();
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
			active_.emplace_back(r, dir);
			trouble = active_.back().holder.start(*r.fs, dir);
			if (!trouble.empty())
				active_.pop_back();
		}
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
		if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR)
			return;
		auto polled = fds.begin();
		for (active_row &a : active_) {
			const short revents = (polled++)->revents;
			const bool late = clock_type::now() - a.phase_start > make_limit;
			if (revents == 0 && !late)
				continue;
			if (a.now == phase::making)
				made(a, late);
			else
				end(a);
		}
		active_.remove_if([](const active_row &a) { return a.r == nullptr; });
	}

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
			setting.umask = 022;
			for (int i = 0; i < 2 && stop_signal == 0; ++i) {
				run_record record;
				record.result = run_probe(probe_, a.holder.view(), setting);
				std::string error;
				record.left = node_at(a.holder.view() + "/" + link_path, &error);
				if (!record.result.trouble.empty() || !error.empty()) {
					r.result = outcome::failed;
					r.reason = record.result.trouble.empty()
					               ? error
					               : record.result.trouble;
				}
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
		if (rmdir(a.dir.c_str()) != 0 && errno != ENOENT && problem.empty()) {
			r.result = outcome::failed;
			r.reason = "rmdir " + a.dir + ": " + error_text(errno);
		}
		if (!problem.empty()) {
			r.result = outcome::failed;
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
		const char *lead = " running: ";
		for (const active_row &a : active_) {
			said << lead << a.r->fs->name;
			lead = " ";
		}
		std::string line = said.str();
		// Past the terminal's edge it would wrap and leave lines behind.
		if (line.size() > 78)
			line = line.substr(0, 75) + "...";
		if (line == shown_)
			return;
		shown_ = line;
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
};

std::string make_temp_dir()
{
	const char *tmp = std::getenv("TMPDIR");
	std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
	                  "/link_dir_probe_survey.XXXXXX";
	if (mkdtemp(dir.data()) == nullptr) {
		std::cerr << program_name << ": " << dir << ": " << error_text(errno) << "\n";
		std::exit(1);
	}
	return dir;
}

int survey_main(int argc, char *argv[])
{
	options chosen = parse(argc, argv);
	if (chosen.list) {
		print_list(chosen.chosen);
		return 0;
	}
	check_probe(chosen.probe);

	std::vector<row> rows;
	for (const file_system *fs : chosen.chosen) {
		row r;
		r.fs = fs;
		for (const tool &t : tools_of(*fs))
			r.tools.emplace_back(t, "");
		r.reason = why_not(*fs);
		if (!r.reason.empty())
			r.result = outcome::not_run;
		rows.push_back(std::move(r));
	}

	catch_stop_signals();
	const std::string temp_dir = make_temp_dir();
	survey(chosen.probe, chosen.jobs, temp_dir).run(rows);
	if (rmdir(temp_dir.c_str()) != 0)
		std::cerr << program_name << ": " << temp_dir << ": " << error_text(errno) << "\n";
	if (stop_signal != 0) {
		// Go as the signal would have had us go.
		(void)signal(stop_signal, SIG_DFL);
		(void)raise(stop_signal);
	}

	if (chosen.json)
		print_json(rows, chosen.probe);
	else
		print_markdown(rows);
	std::cout.flush();
	if (!std::cout) {
		std::cerr << program_name << ": write error: " << error_text(errno) << "\n";
		return 1;
	}
	const bool broke = std::any_of(rows.begin(), rows.end(),
	                               [](const row &r) { return r.result == outcome::failed; });
	return broke ? 1 : 0;
}

}  // namespace

int main(int argc, char *argv[])
{
	try {
		return survey_main(argc, argv);
	} catch (const std::exception &e) {
		// Out of memory, or a fault of ours: said, not a crash.
		std::cerr << program_name << ": " << e.what() << "\n";
		return 1;
	}
}
