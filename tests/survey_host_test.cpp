// SPDX-License-Identifier: ISC
// Black-box tests of link_dir_probe_survey's runs on this machine: its table
// and its JSON, rows this machine cannot run or that break, a probe that
// misbehaves, and what it leaves behind when stopped or killed midway.

#include <gtest/gtest.h>

#include "skip.h"

#ifndef LINK_DIR_PROBE_SURVEY_PATH

TEST(survey, left_out)
{
	SKIP_FOR_WANT_OF(SURVEY_LEFT_OUT);
}

#else

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "file_systems.h"
#include "gfm.h"
#include "holder.h"
#include "probe.h"
#include "survey_harness.h"
#include "system.h"

namespace {

using namespace probe_lab;
using namespace survey_test;
using json = nlohmann::json;

std::string kernel_line()
{
	struct utsname u {};
	uname(&u);
	return std::string("Kernel: ") + u.sysname + " " + u.release + " (" + u.machine + ")";
}

TEST_F(survey, prints_a_markdown_table_and_the_same_as_json)
{
	const std::vector<std::string> rows = {"tmpfs", "tmpfs_read_only"};
	for (const std::string &name : rows)
		if (const std::string why = why_not(*find_file_system(name)); !why.empty())
			SKIP_FOR_WANT_OF(name + " " + why);

	const run_result table = run(rows);

	const std::string exists = report_cell(EEXIST, "EEXIST");
	const std::string read_only = report_cell(EROFS, "EROFS");
	EXPECT_EQ(
	    table.out.rfind(kernel_line() + "\n\n" +
	                        "Answers: EEXIST (17): tmpfs; EROFS (30): tmpfs_read_only\n\n",
	                    0),
	    0U)
	    << table.out;
	const std::string header = "| file system | made by | first run | second run | left at "
	                           "`quarvel/home/test/new_dir_link` |";
	EXPECT_EQ(table_lines(table.out),
	          (std::vector<std::string>{header, "|---|---|---|---|---|",
	                                    "| tmpfs | the kernel | " + exists + " | " + exists +
	                                        " | the link |",
	                                    "| tmpfs_read_only | the kernel | " + read_only +
	                                        " | " + read_only + " | nothing |"}))
	    << table.out;
	EXPECT_EQ(table.err, "");
	EXPECT_EQ(table.status, "exited 0");
	EXPECT_EQ(entries_below(tmp_), std::vector<std::string>{});

	std::vector<std::string> json_args = rows;
	json_args.emplace_back("--json");
	const run_result as_json = run(json_args);
	EXPECT_EQ(as_json.err, "");
	EXPECT_EQ(as_json.status, "exited 0");
	json doc = json::parse(as_json.out);
	struct utsname u {};
	uname(&u);
	EXPECT_EQ(doc["kernel"]["release"], u.release);
	ASSERT_EQ(doc["rows"].size(), 2U);
	const int errnos[] = {EEXIST, EROFS};
	const json lefts[] = {{{"kind", "symbolic link"}, {"target", target_path}},
	                      {{"kind", "nothing"}}};
	for (size_t i = 0; i < 2; ++i) {
		json &row = doc["rows"][i];
		EXPECT_EQ(row["name"], rows[i]);
		EXPECT_EQ(row["outcome"], "ran");
		ASSERT_EQ(row["runs"].size(), 2U);
		for (json &one : row["runs"]) {
			EXPECT_EQ(one["stdout"], expected_report(errnos[i]));
			EXPECT_EQ(one["stderr"], "");
			EXPECT_EQ(one["exit_status"], 0);
			EXPECT_EQ(one["left"], lefts[i]);
		}
		for (const char *phase : {"make", "run", "tear_down"})
			EXPECT_GE(row["seconds"][phase].get<double>(), 0.0) << phase;
	}
}

// Each row's steps in the table's order, each once with its seconds, then
// its tear-down; what goes to standard output is the same as without.
TEST_F(survey, tells_each_step_with_its_seconds)
{
	const std::vector<std::string> rows = {"tmpfs", "overlay_link_in_lower"};
	for (const std::string &name : rows)
		if (const std::string why = why_not(*find_file_system(name)); !why.empty())
			SKIP_FOR_WANT_OF(name + " " + why);
	std::vector<std::string> args = rows;
	args.emplace_back("--step-seconds");

	const run_result timed = run(args);

	EXPECT_EQ(timed.status, "exited 0");
	EXPECT_EQ(timed.out, run(rows).out);
	std::map<std::string, std::vector<std::string>> told;  // each row's, less their seconds
	for (const std::string &line : lines_of(timed.err, cut::lines)) {
		const size_t name_end = line.find(": ");
		const size_t seconds_at = line.rfind(": ");
		ASSERT_NE(name_end, seconds_at) << line;
		const std::string seconds = line.substr(seconds_at + 2);
		char *end = nullptr;
		EXPECT_GE(std::strtod(seconds.c_str(), &end), 0.0) << line;
		EXPECT_STREQ(end, " s") << line;
		told[line.substr(0, name_end)].push_back(
		    line.substr(name_end + 2, seconds_at - name_end - 2));
	}
	ASSERT_EQ(told.size(), rows.size()) << timed.err;
	for (const std::string &name : rows) {
		const std::vector<std::string> &lines = told[name];
		const size_t steps = find_file_system(name)->steps.size();
		ASSERT_EQ(lines.size(), steps + 1) << timed.err;
		for (size_t i = 0; i < steps; ++i)
			EXPECT_EQ(lines[i].rfind("step " + std::to_string(i + 1) + " (", 0), 0U)
			    << lines[i];
		EXPECT_EQ(lines.back(), "tear-down");
	}
}

TEST_F(survey, says_why_a_row_cannot_run_and_runs_the_rest)
{
	// With nothing on PATH, no mkfs is to be found, and without root
	// nothing past a user namespace runs either.
	const run_result got = run({"--json", "ext4", "tmpfs"}, {{"PATH", ""}});

	EXPECT_EQ(got.err, "");
	EXPECT_EQ(got.status, "exited 0");
	json doc = json::parse(got.out);
	ASSERT_EQ(doc["rows"].size(), 2U);
	EXPECT_EQ(doc["rows"][0]["outcome"], "not run");
	EXPECT_EQ(doc["rows"][0]["reason"],
	          geteuid() == 0 ? "needs mkfs.ext4 (e2fsprogs)" : "needs root");
	EXPECT_EQ(doc["rows"][0]["runs"], json::array());
	if (why_not(*find_file_system("tmpfs")).empty()) {
		EXPECT_EQ(doc["rows"][1]["outcome"], "ran");
	}

	const run_result table = run({"ext4"}, {{"PATH", ""}});
	EXPECT_NE(table.out.find(std::string("| ext4 | mkfs.ext4, mount | not run: ") +
	                         (geteuid() == 0 ? "needs mkfs.ext4 (e2fsprogs)" : "needs root") +
	                         " |  |  |\n"),
	          std::string::npos)
	    << table.out;
}

TEST_F(survey, says_what_broke_runs_the_rest_and_exits_1)
{
	if (const std::string why = why_not(*find_file_system("ext4")); !why.empty())
		SKIP_FOR_WANT_OF("ext4 " + why);
	// A mkfs.ext4 that fails, found first on PATH.
	const std::string tools = base_ + "/tools";
	ASSERT_EQ(mkdir(tools.c_str(), 0755), 0);
	std::ofstream(tools + "/mkfs.ext4") << "#!/bin/sh\necho no room at the inn >&2\nexit 1\n";
	ASSERT_EQ(chmod((tools + "/mkfs.ext4").c_str(), 0755), 0);
	const char *path = std::getenv("PATH");
	const std::map<std::string, std::string> environment = {
	    {"PATH", tools + ":" + (path != nullptr ? path : "")}};

	const run_result got = run({"--json", "ext4", "tmpfs"}, environment);

	EXPECT_EQ(got.err, "");
	EXPECT_EQ(got.status, "exited 3");
	json doc = json::parse(got.out);
	ASSERT_EQ(doc["rows"].size(), 2U);
	EXPECT_EQ(doc["rows"][0]["outcome"], "failed");
	EXPECT_EQ(doc["rows"][0]["reason"], "mkfs.ext4 exited 1: no room at the inn");
	EXPECT_EQ(doc["rows"][0]["runs"], json::array());
	EXPECT_EQ(doc["rows"][1]["outcome"], "ran");
	EXPECT_EQ(entries_below(tmp_), std::vector<std::string>{});
	EXPECT_EQ(loop_devices_under(tmp_), std::vector<std::string>{});

	const run_result table = run({"ext4"}, environment);
	EXPECT_NE(table.out.find("| failed: mkfs.ext4 exited 1: no room at the inn |  |  |\n"),
	          std::string::npos)
	    << table.out;
	EXPECT_EQ(table.status, "exited 3");
}

// A relative TMPDIR names a place below where the survey was started, not
// below each row's own directory.
TEST_F(survey, takes_a_relative_tmpdir_from_where_it_starts)
{
	const run_result got = run({"--json", "tmpfs"}, {{"TMPDIR", "tmp"}});

	EXPECT_EQ(got.err, "");
	EXPECT_EQ(got.status, "exited 0");
	json doc = json::parse(got.out);
	EXPECT_EQ(doc["rows"][0]["runs"][0]["stdout"], expected_report(EEXIST)) << got.out;
	EXPECT_EQ(entries_below(tmp_), std::vector<std::string>{});
}

// --- A probe that misbehaves -------------------------------------------------

// A probe of the test's own: a script in the scratch directory.
class survey_probe : public survey {
protected:
	void SetUp() override
	{
		survey::SetUp();
		for (const char *name : {"tmpfs", "ramfs"})
			if (const std::string why = why_not(*find_file_system(name)); !why.empty())
				SKIP_FOR_WANT_OF(std::string(name) + " " + why);
	}

	std::string probe(const std::string &text) const
	{
		std::string path = base_ + "/probe.sh";
		write_script(path, text);
		return path;
	}
};

TEST_F(survey_probe, keeps_one_table_and_every_byte_whatever_the_probe_prints)
{
	const std::string out = "output -1\n| a `bar` <b>x</b> \\|\n\xff\xfe no newline";
	const std::string script = probe("#!/bin/sh\nprintf 'output -1\\n| a `bar` <b>x</b> "
	                                 "\\\\|\\n\\377\\376 no newline'\n"
	                                 "printf 'warn | one\\n<i>two</i>\\n' >&2\n");

	const run_result table = run({"--probe", script, "tmpfs", "ramfs"});
	EXPECT_EQ(table.status, "exited 0") << table.err;
	const std::vector<std::string> lines = table_lines(table.out);
	ASSERT_EQ(lines.size(), 4U) << table.out;
	for (const std::string &line : lines)
		EXPECT_EQ(cells_of(line).size(), 5U) << line;
	EXPECT_NE(lines[2].find("`\\xff\\xfe no newline`<br>(no newline at the end)<br>"
	                        "standard error: `warn \\| one`<br>`<i>two</i>`"),
	          std::string::npos)
	    << lines[2];

	const run_result as_json = run({"--json", "--probe", script, "tmpfs", "ramfs"});
	json doc = json::parse(as_json.out);
	json &first = doc["rows"][0]["runs"][0];
	EXPECT_EQ(base64_decode(first["stdout_base64"]), out) << first;
	EXPECT_EQ(first["stderr"], "warn | one\n<i>two</i>\n");
	EXPECT_FALSE(first.contains("stderr_base64"));
	// Read back, the very same table.
	std::ofstream(base_ + "/said.json") << as_json.out;
	const run_result folded = run({"--fold", "said.json"});
	EXPECT_EQ(folded.out, table.out);
}

// What a terminal of a width shows of the survey's progress: its lines,
// each as it was last drawn, and its characters counted as a terminal does.
std::vector<std::string> progress_on_a_terminal(unsigned short columns,
                                                const std::vector<std::string> &args,
                                                const std::string &tmp, int &status)
{
	std::vector<std::string> lines;
	std::istringstream drawn(on_a_terminal(columns, args, tmp, status, false));
	// Each line drawn as "\r", the line, then the rest of the old one erased.
	for (std::string line; std::getline(drawn, line, '\r');) {
		if (line.size() >= 3 && line.compare(line.size() - 3, 3, "\033[K") == 0)
			line.erase(line.size() - 3);
		if (!line.empty())
			lines.push_back(line);
	}
	return lines;
}

TEST_F(survey_probe, shows_what_is_under_way_within_the_terminal_width)
{
	const std::string script = probe("#!/bin/sh\nsleep 0.5\necho output 0\n");
	int status = -1;

	const std::vector<std::string> lines =
	    progress_on_a_terminal(30, {"--probe", script, "tmpfs", "ramfs"}, tmp_, status);

	EXPECT_EQ(describe_status(status), "exited 0");
	ASSERT_FALSE(lines.empty());
	bool probing = false;
	for (const std::string &line : lines) {
		EXPECT_LT(characters_in(line), 30U) << line;
		EXPECT_EQ(line.rfind("rows ", 0), 0U) << line;
		probing = probing || line.find("probing:") != std::string::npos;
	}
	EXPECT_TRUE(probing) << testing::PrintToString(lines);
}

TEST_F(survey_probe, leaves_the_jobs_of_rows_that_wait_for_their_server_to_others)
{
	// The two rows wait on one sshd, which takes one job while it starts;
	// tmpfs takes the other at once.
	for (const char *name : {"sshfs", "sshfs_follow_symlinks"})
		if (const std::string why = why_not(*find_file_system(name)); !why.empty())
			SKIP_FOR_WANT_OF(std::string(name) + " " + why);
	const std::string script = probe("#!/bin/sh\necho output 0\n");
	int status = -1;

	const std::vector<std::string> lines = progress_on_a_terminal(
	    200, {"--jobs", "2", "--probe", script, "sshfs", "sshfs_follow_symlinks", "tmpfs"},
	    tmp_, status);

	EXPECT_EQ(describe_status(status), "exited 0");
	EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
		return line.find("making: sshfs sshfs_follow_symlinks tmpfs") != std::string::npos;
	})) << testing::PrintToString(lines);
}

TEST_F(survey_probe, runs_probes_side_by_side)
{
	// Each run answers once another row's probe is running too, or gives up.
	const std::string meet = base_ + "/meet";
	ASSERT_EQ(mkdir(meet.c_str(), 0777), 0);
	const std::string script =
	    probe("#!/bin/sh\ntouch \"$MEET/$(basename \"${PWD%/mnt}\")\"\ni=0\n"
	          "while [ $(ls \"$MEET\" | wc -l) -lt 2 ]; do\n"
	          "  i=$((i + 1)); [ $i -gt 300 ] && { echo alone; exit 0; }\n"
	          "  sleep 0.1\ndone\necho output 0\n");

	const run_result got =
	    run({"--json", "--jobs", "2", "--probe", script, "tmpfs", "ramfs"}, {{"MEET", meet}});

	json doc = json::parse(got.out);
	for (json &r : doc["rows"])
		EXPECT_EQ(r["runs"][0]["stdout"], "output 0\n") << r["name"];
}

TEST_F(survey_probe, stops_a_probe_at_its_limit_with_all_it_started)
{
	const std::string script = probe("#!/bin/sh\nsleep 1000 &\necho started\nsleep 1000\n");

	const run_result got =
	    run({"--json", "--probe-limit", "1", "--probe", script, "tmpfs", "ramfs"});

	EXPECT_EQ(got.status, "exited 3");
	json doc = json::parse(got.out);
	for (json &r : doc["rows"]) {
		EXPECT_EQ(r["outcome"], "failed");
		// A run that did not answer is not run again.
		ASSERT_EQ(r["runs"].size(), 1U);
		EXPECT_EQ(r["runs"][0]["end"], "timed out");
		EXPECT_EQ(r["runs"][0]["stdout"], "started\n");
		EXPECT_EQ(r["reason"], "the probe was still running after 1000 ms");
	}
	EXPECT_EQ(names_of(processes_started_under(tmp_)), std::vector<std::string>{});
	EXPECT_EQ(entries_below(tmp_), std::vector<std::string>{});
}

TEST_F(survey_probe, cuts_a_probe_that_will_not_stop_writing)
{
	const std::string script = probe("#!/bin/sh\nexec yes\n");

	const run_result got = run({"--json", "--probe", script, "tmpfs"});

	EXPECT_EQ(got.status, "exited 3");
	json run = json::parse(got.out)["rows"][0]["runs"][0];
	EXPECT_EQ(run["end"], "output cut");
	const std::string out = run["stdout"];
	EXPECT_LE(out.size(), std::size_t{4} << 20);
	EXPECT_GE(out.size(), std::size_t{1} << 20);
	EXPECT_EQ(out.substr(0, 4), "y\ny\n");
}

TEST_F(survey_probe, says_a_failure_of_its_own_harness_as_such)
{
	const std::string script = probe("#!/no/such/interpreter\n");

	const run_result got = run({"--json", "--probe", script, "tmpfs"});

	EXPECT_EQ(got.status, "exited 3");
	json r = json::parse(got.out)["rows"][0];
	EXPECT_EQ(r["outcome"], "failed");
	EXPECT_EQ(r["runs"][0]["end"], "harness failed");
	EXPECT_EQ(r["runs"][0]["stderr"], "");
	EXPECT_NE(std::string(r["reason"]).find(std::strerror(ENOENT)), std::string::npos) << r;
	const run_result table = run({"--probe", script, "tmpfs"});
	EXPECT_NE(table.out.find("| tmpfs | the kernel | failed: "), std::string::npos)
	    << table.out;
}

// --- Killed midway -----------------------------------------------------------

// The FUSE servers among them: not the survey's holders, nor the probe.
size_t servers_among(const std::vector<process> &processes)
{
	return static_cast<size_t>(
	    std::count_if(processes.begin(), processes.end(), [](const process &p) {
		    return p.name != "link_dir_probe_" && p.name != "sleep" && p.name != "sh";
	    }));
}

// A survey killed midway, once the probe runs and the rows are held.
struct survey_kill {
	const char *name;
	int signal_number;
	std::vector<std::string> rows;
	size_t loop_devices;  // held midway
	size_t servers;       // FUSE servers and daemons, midway
	// Outside the scratch, which the rows keep private: nothing of this
	// survey's stays there.
	std::vector<std::string> host_places = {};
};

void PrintTo(const survey_kill &k, std::ostream *os)
{
	*os << k.name;
}

// Loop devices from mount -o loop and of our own, and FUSE servers.
const std::vector<std::string> loop_and_fuse_rows = {"ext4", "xfs",    "exfat",
                                                     "fat",  "bindfs", "fuse2fs"};
const survey_kill survey_kills[] = {
    {"by_sigkill", SIGKILL, loop_and_fuse_rows, 3, 4},
    {"by_sigint", SIGINT, loop_and_fuse_rows, 3, 4},
    // mount.davfs leaves a daemon of its own, as another user, beside rclone.
    {"davfs2_by_sigkill", SIGKILL, {"davfs2"}, 0, 2, {"/run/mount.davfs", "/var/cache/davfs2"}},
    {"davfs2_by_sigint", SIGINT, {"davfs2"}, 0, 2, {"/run/mount.davfs", "/var/cache/davfs2"}},
};

class survey_killed : public survey, public testing::WithParamInterface<survey_kill> {};

TEST_P(survey_killed, leaves_nothing_behind)
{
	const survey_kill &k = GetParam();
	for (const std::string &name : k.rows)
		if (const std::string why = why_not(*find_file_system(name)); !why.empty())
			SKIP_FOR_WANT_OF(name + " " + why);
	// A probe that says it has started, then waits to be killed with the rest.
	const std::string mark = base_ + "/probe_started";
	const std::string probe = base_ + "/slow_probe";
	write_script(probe, "#!/bin/sh\n: > '" + mark + "'\nexec sleep 120\n");

	std::vector<std::string> args = {"--probe", probe};
	args.insert(args.end(), k.rows.begin(), k.rows.end());
	const pid_t pid = start_in_own_group(args);
	ASSERT_GT(pid, 0);

	// Midway: the probe running on one row, and the others made and held.
	std::vector<process> below;
	const bool midway = poll_until(milliseconds(60'000), [&] {
		below = descendants_of(pid);
		return access(mark.c_str(), F_OK) == 0 &&
		       loop_devices_under(tmp_).size() >= k.loop_devices &&
		       servers_among(below) >= k.servers;
	});
	kill(-pid, k.signal_number);
	int status = 0;
	ASSERT_EQ(wait_child(pid, &status), pid);
	ASSERT_TRUE(midway) << "the survey never got midway";
	EXPECT_EQ(describe_status(status), "killed by signal " + std::to_string(k.signal_number));

	// Servers stand apart from the group, and end once their holder has.
	EXPECT_TRUE(poll_until(milliseconds(15'000), [&] {
		return std::none_of(below.begin(), below.end(),
		                    [](const process &p) { return kill(p.pid, 0) == 0; }) &&
		       loop_devices_under(tmp_).empty();
	})) << "still there: a process the survey started, or a loop device";
	EXPECT_EQ(loop_devices_under(tmp_), std::vector<std::string>{});
	EXPECT_EQ(mounts_under(tmp_), std::vector<std::string>{});
	// Even after SIGKILL its temporary directory goes, swept behind it.
	EXPECT_EQ(entries_below(tmp_), std::vector<std::string>{});
	// Another test's survey may be using them as this one ends.
	const std::string ours = std::filesystem::path(base_).filename();
	for (const std::string &place : k.host_places)
		for (const std::string &entry : entries_below(place))
			EXPECT_EQ(entry.find(ours), std::string::npos) << entry;
}

INSTANTIATE_TEST_SUITE_P(survey, survey_killed, testing::ValuesIn(survey_kills),
                         [](const testing::TestParamInfo<survey_kill> &info) {
	                         return std::string(info.param.name);
                         });

// Ctrl-C keeps what had answered: those rows are printed, the rest named
// as not reached, and the survey then goes as SIGINT has it go.
TEST_F(survey, stopped_prints_the_rows_answered_before)
{
	for (const char *name : {"tmpfs", "ramfs"})
		if (const std::string why = why_not(*find_file_system(name)); !why.empty())
			SKIP_FOR_WANT_OF(std::string(name) + " " + why);
	const std::string mark = base_ + "/probe_started";
	const std::string probe = base_ + "/probe";
	write_script(probe, "#!/bin/sh\ncase $PWD in */ramfs/*) : > '" + mark +
	                        "'; exec sleep 120;; esac\nprintf 'output 0\\n'\n");
	const std::string out = base_ + "/out.json";

	const pid_t pid = start_in_own_group(
	    {"--json", "--jobs", "1", "--probe", probe, "tmpfs", "ramfs"}, {}, out);
	ASSERT_GT(pid, 0);
	const bool midway =
	    poll_until(milliseconds(60'000), [&] { return access(mark.c_str(), F_OK) == 0; });
	kill(-pid, SIGINT);
	int status = 0;
	ASSERT_EQ(wait_child(pid, &status), pid);
	ASSERT_TRUE(midway) << "the probe never ran on ramfs";

	EXPECT_EQ(describe_status(status), "killed by signal " + std::to_string(SIGINT));
	std::string text;
	ASSERT_TRUE(read_file(out, text));
	const json doc = json::parse(text);
	ASSERT_EQ(doc["rows"].size(), 1U) << text;
	EXPECT_EQ(doc["rows"][0]["name"], "tmpfs");
	EXPECT_EQ(doc["rows"][0]["runs"][0]["stdout"], "output 0\n");
	EXPECT_EQ(doc["cut_short"], json({{"signal", "SIGINT"}, {"not_reached", {"ramfs"}}}));
	EXPECT_EQ(entries_below(tmp_), std::vector<std::string>{});
}

}  // namespace

#endif
