// SPDX-License-Identifier: ISC
// A survey run: the rows made here and the guests booted beside them, into
// one result.

#include "run.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <list>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <limits.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "console.h"
#include "guest_protocol.h"
#include "guests.h"
#include "json.h"
#include "kernel_fetch.h"
#include "kvm_check.h"
#include "progress.h"
#include "rows.h"
#include "stop.h"
#include "tool_versions.h"

namespace probe_lab {

namespace {

// This survey is a guest's, started there by its first process.
bool in_a_guest()
{
	return std::getenv(guest_protocol::guest_variable) != nullptr;
}

// Whether the row's share, where the guest's first process says the host
// is yet plugging it in, comes in time: it is plugged in as the survey
// starts, and the other rows are asked what they lack while this one
// waits. True for every other row.
bool comes_in_time(const file_system &fs)
{
	const char *awaited = std::getenv(guest_protocol::awaited_variable);
	if (fs.share.empty() || awaited == nullptr)
		return true;
	std::istringstream tags(awaited);
	for (std::string tag; tags >> tag;)
		if (tag == fs.share)
			return poll_until(milliseconds(guest_protocol::share_wait_ms),
			                  [&] { return has_share(fs.kernel, fs.share); });
	return true;
}

// The probe runs in directories of its own: a relative path would miss.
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
	if (path[0] != '/') {
		char here[PATH_MAX];
		if (getcwd(here, sizeof here) != nullptr)
			path = std::string(here) + "/" + path;
	}
}

// What each chosen row lacks here, asked side by side: in a guest each
// row's tools are a score of lookups through 9p, and asked one row after
// another they took a third of a second before the first row began, and
// side by side a fifth.
std::vector<unmet_need> unmet_needs(const std::vector<const file_system *> &chosen)
{
	std::vector<unmet_need> unmet(chosen.size());
	std::atomic<size_t> next = 0;
	const auto ask = [&] {
		for (size_t i; (i = next++) < chosen.size();)
			unmet[i] = unmet_need_here(*chosen[i]);
	};
	const size_t wanted = std::min<size_t>(chosen.size(), std::thread::hardware_concurrency());
	std::vector<std::thread> askers;
	// Fewer where no more threads can be had: the last asks all the rest.
	for (size_t i = 1; i < wanted; ++i)
		try {
			askers.emplace_back(ask);
		} catch (const std::system_error &) {
			break;
		}
	ask();
	for (std::thread &asker : askers)
		asker.join();
	return unmet;
}

// Each chosen row as it stands before anything is made: not run where this
// machine cannot.
std::vector<row> rows_of(const std::vector<const file_system *> &chosen)
{
	const std::vector<unmet_need> unmet = unmet_needs(chosen);
	std::vector<row> rows;
	for (size_t i = 0; i < chosen.size(); ++i) {
		const file_system &fs = *chosen[i];
		row &r = rows.emplace_back();
		r.name = fs.name;
		r.kernel_file_system = fs.kernel;
		for (const tool &t : tools_of(fs))
			r.tools.push_back({t.program, t.package, ""});
		if (unmet[i].kind != need_kind::none) {
			r.result = outcome::not_run;
			r.need = unmet[i].kind;
			r.lacks = unmet[i].what;
			r.reason = unmet[i].reason;
		}
	}
	return rows;
}

// The guests' first process: beside this program as built, in libexec as installed.
std::string find_guest_init()
{
	for (const std::string &path : {beside_this_program("link_dir_probe_guest_init"),
	                                beside_this_program(GUEST_INIT_INSTALLED)})
		if (access(path.c_str(), X_OK) == 0)
			return path;
	return {};
}

// What every guest runs, and the modules that its initramfs holds.
guest_plan plan_of(const options &chosen)
{
	guest_plan plan;
	// Not the rows that a guest could not run either: they say so unasked.
	for (const file_system *fs : chosen.chosen)
		if (why_not_in_guests(*fs).empty())
			plan.names.push_back(fs->name);
	// Every row's, not only the chosen: the initramfs is cached for any survey.
	for (const file_system &fs : file_systems()) {
		std::vector<std::string> wanted = {fs.kernel};
		wanted.insert(wanted.end(), fs.modules.begin(), fs.modules.end());
		wanted.insert(wanted.end(), fs.guest_modules.begin(), fs.guest_modules.end());
		for (const std::string &module : wanted)
			if (std::find(plan.module_names.begin(), plan.module_names.end(), module) ==
			    plan.module_names.end())
				plan.module_names.push_back(module);
	}
	plan.survey = beside_this_program(program_name);
	plan.probe = chosen.probe;
	plan.probe_limit = chosen.probe_limit;
	plan.step_seconds = chosen.step_seconds;
	plan.init = find_guest_init();
	plan.cache_dir = kernel_cache_dir();
	plan.limit = chosen.guest_limit;
	plan.stall_limit = chosen.guest_stall;
	plan.memory_mib = chosen.guest_memory;
	plan.jobs_asked = chosen.jobs;
	plan.accel = chosen.accel;
	return plan;
}

// Why no guest is booted where every row chosen is kept from the guests:
// the rows' reasons, each once; else empty.
std::string none_for_guests(const options &chosen, const guest_plan &plan)
{
	if (!plan.names.empty() || chosen.chosen.empty())
		return {};
	std::vector<std::string> reasons;
	for (const file_system *fs : chosen.chosen)
		if (const std::string why = why_not_in_guests(*fs);
		    std::find(reasons.begin(), reasons.end(), why) == reasons.end())
			reasons.push_back(why);
	return joined(reasons, "; ");
}

// One guest a --kernel, identified already where it is a file.
std::list<guest> guests_of(const options &chosen, guest_plan &plan)
{
	const std::string nothing_to_run = none_for_guests(chosen, plan);
	std::list<guest> guests;
	for (const std::string &source : chosen.kernels) {
		guest &g = guests.emplace_back();
		g.to_run.source = source;
		// A series or a package is fetched first, by the guest's own process.
		if (kind_of_kernel_name(source) == kernel_name_kind::file) {
			g.to_run.file = source;
			identify_guest(g);
		}
		std::string &reason = g.answer.reason;
		if (plan.init.empty() && reason.empty())
			reason = "no link_dir_probe_guest_init beside this program";
		if (reason.empty())
			reason = nothing_to_run;
	}
	// Asked once, for every guest: the answer is this host's.
	if (!guests.empty() && plan.accel == accel_request::automatic)
		plan.why_not_kvm = why_kvm_cannot_run_a_kernel();
	return guests;
}

// Made by the sweeper, so that a kill at any moment leaves none behind.
std::string make_temp_dir(const sweeper &leftovers)
{
	const char *tmp = std::getenv("TMPDIR");
	// The rows run in directories of their own: a relative TMPDIR would be
	// looked for below each of them.
	const std::string given = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
	std::error_code ec;
	const std::filesystem::path base = std::filesystem::absolute(given, ec);
	const std::string pattern = (ec ? given : base.string()) + "/link_dir_probe_survey.XXXXXX";
	std::string dir = leftovers.make_temp_dir(pattern);
	if (dir.empty()) {
		std::cerr << program_name << ": " << pattern << ": " << error_text(errno) << "\n";
		std::exit(exit_trouble);
	}
	return dir;
}

// A reader that has gone costs it nothing more than the lines it misses.
void send_row(int fd, const row &r)
{
	const std::string line = row_json_line(r) + "\n";
	(void)write_all(fd, line.data(), line.size());
}

// The rows here and the guests beside them, until all are done or a stop
// signal has brought them down; answered names the rows that had answered
// before it came, and columns holds each guest's answer.
void run_all(std::vector<row> &rows, const options &chosen, std::list<guest> &guests,
             guest_plan &plan, std::set<std::string> &answered, std::vector<kernel_column> &columns)
{
	catch_stop_signals();
	// Whatever ends us, the unpacked kernels and the rows' directories go.
	sweeper leftovers;
	if (leftovers.start())
		plan.leftovers = &leftovers;
	const std::string temp_dir = make_temp_dir(leftovers);
	plan.temp_dir = temp_dir;
	{
		// A guest runs the host's programs, and the host asks them far
		// quicker than an emulated processor does: the host's answers stand
		// for every guest's, which leaves its own out.
		tool_versions versions(in_a_guest() ? std::vector<row>{} : rows);
		guest_runners runners(guests, plan);
		progress_line progress(!chosen.step_seconds);
		const std::function<void(progress_state &)> tick = [&](progress_state &state) {
			if (stop_signal != 0)
				runners.stop();
			runners.describe(state);
			progress.show(state);
		};
		std::vector<row_work> work;
		for (size_t i = 0; i < rows.size(); ++i)
			work.push_back({&rows[i], chosen.chosen[i]});
		// As many at once as there are processors, unless told.
		const unsigned jobs =
		    chosen.jobs != 0
		        ? chosen.jobs
		        : static_cast<unsigned>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
		rows_setting setting{chosen.probe,       temp_dir, jobs,
		                     chosen.probe_limit, {},       plan.leftovers,
		                     chosen.step_seconds};
		setting.answered = [&](const row &r) {
			if (stop_signal == 0)
				answered.insert(r.name);
			if (chosen.rows_to >= 0)
				send_row(chosen.rows_to, r);
		};
		make_rows(work, setting, tick);
		progress_state state;
		state.rows_done = state.rows_total = rows.size();
		(void)poll_until(
		    clock_type::time_point::max(),
		    [&] {
			    if (runners.all_ended())
				    return true;
			    tick(state);
			    state.guests.clear();
			    state.guests_done = 0;
			    return false;
		    },
		    milliseconds(200));
		progress.clear();
		columns = runners.collect();
		if (stop_signal == 0) {
			versions.fill(rows);
			for (kernel_column &column : columns)
				versions.fill(column.found.rows);
		}
	}
	if (rmdir(temp_dir.c_str()) != 0)
		std::cerr << program_name << ": " << temp_dir << ": " << error_text(errno) << "\n";
	leftovers.finish();
}

std::string now_in_utc()
{
	const std::time_t now = std::time(nullptr);
	std::tm utc{};
	char text[32] = "";
	if (gmtime_r(&now, &utc) != nullptr)
		(void)std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
	return text;
}

std::string host_name()
{
	char name[HOST_NAME_MAX + 1] = "";
	return gethostname(name, sizeof name) == 0 ? std::string(name, strnlen(name, sizeof name))
	                                           : std::string();
}

findings host_findings(std::vector<row> rows, const std::string &probe)
{
	struct utsname u {};
	uname(&u);
	findings found;
	found.program_version = LINK_DIR_PROBE_VERSION;
	found.host_name = host_name();
	found.made = now_in_utc();
	found.kernel = {u.sysname, u.release, u.version, u.machine};
	found.probe = probe;
	found.rows = std::move(rows);
	return found;
}

// A stop keeps what had answered before it: the rows that had, and those
// that could not run here; the others are named as not reached.
void cut_short(findings &found, const std::set<std::string> &answered, const std::string &signal)
{
	found.cut_short_by = signal;
	std::vector<row> kept;
	for (row &r : found.rows)
		if (r.result == outcome::not_run || answered.contains(r.name))
			kept.push_back(std::move(r));
		else
			found.not_reached.push_back(r.name);
	found.rows = std::move(kept);
}

// The chosen rows that were kept from the guests, in their places among
// the rows that a guest answered: not run there, as this machine's row
// says why.
void add_rows_kept_from_guests(findings &found, const std::vector<const file_system *> &chosen,
                               const findings &host)
{
	for (size_t i = 0; i < chosen.size(); ++i) {
		const std::string why = why_not_in_guests(*chosen[i]);
		const row *here = row_named(host, chosen[i]->name);
		if (why.empty() || here == nullptr)
			continue;
		row kept = *here;
		kept.result = outcome::not_run;
		kept.reason = why;
		kept.need = need_kind::root;
		kept.lacks.clear();
		kept.runs.clear();
		const auto at = found.rows.begin() +
		                static_cast<std::ptrdiff_t>(std::min(i, found.rows.size()));
		found.rows.insert(at, std::move(kept));
	}
}

}  // namespace

unmet_need unmet_need_here(const file_system &fs)
{
	if (fs.machine_wide && !in_a_guest())
		return {need_kind::guest, "",
		        "runs in guests only: its server would be this whole machine's"};
	if (!comes_in_time(fs))
		return {need_kind::share, fs.share,
		        "its share " + fs.share + " did not come in " +
		            std::to_string(guest_protocol::share_wait_ms / 1000) + " s"};
	return unmet_need_of(fs);
}

std::string why_not_here(const file_system &fs)
{
	return unmet_need_here(fs).reason;
}

survey_result run_survey(options chosen)
{
	check_probe(chosen.probe);
	std::vector<row> rows = rows_of(chosen.chosen);
	guest_plan plan = plan_of(chosen);
	std::list<guest> guests = guests_of(chosen, plan);
	std::set<std::string> answered;
	std::vector<kernel_column> columns;
	run_all(rows, chosen, guests, plan, answered, columns);

	const std::string stopped_by = stop_signal_name();
	survey_result result;
	result.host = host_findings(std::move(rows), chosen.probe);
	if (!stopped_by.empty())
		cut_short(result.host, answered, stopped_by);
	result.with_kernels = !guests.empty();
	for (kernel_column &column : columns) {
		if (column.result == outcome::ran)
			add_rows_kept_from_guests(column.found, chosen.chosen, result.host);
		result.kernels.push_back(std::move(column));
	}
	return result;
}

}  // namespace probe_lab
