// SPDX-License-Identifier: ISC
// Black-box tests of link_dir_probe_survey on this machine: its table and
// its JSON, its answer to bad usage and to rows this machine cannot run,
// what it leaves behind when killed midway, and kernels that no guest
// boots. The guests themselves are survey_guest_test.cpp's.

#include <gtest/gtest.h>

#include "skip.h"

#ifndef LINK_DIR_PROBE_SURVEY_PATH

// Starts the built survey program as a child process and judges it by its standard output, its
// standard error, its exit status and what it leaves in the scratch directories. A typical test
// first asks why_not whether this machine can run the rows it wants and skips if not, then writes
// any scripts or JSON files into base_, calls run, and reads the answer with json::parse or
// table_lines. Tables of cases feed the parameterized fixtures. Documents for --fold are made with
// survey_json_text and spoiled or combined from there. Where the program's path is not defined,
// one skipped test takes the place of all this.
TEST(survey, left_out)
{
	// With no program to start, a lone skipped test keeps the omission visible in the results,
	// with its reason, where an empty binary would look like success.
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

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "file_systems.h"
#include "gfm.h"
#include "holder.h"
#include "json.h"
#include "outcomes.h"
#include "probe.h"
#include "results.h"
#include "survey_harness.h"
#include "system.h"

namespace {

using namespace probe_lab;
using namespace survey_test;
using json = nlohmann::json;

// Built from uname at run time, so the expected heading follows whatever kernel the tests run on.
std::string kernel_line()
{
	struct utsname u {};
	uname(&u);
	return std::string("Kernel: ") + u.sysname + " " + u.release + " (" + u.machine + ")";
}

// A survey as --json writes it, of rows that each answered with the errno given.
std::string survey_text(const std::string &release,
                        const std::vector<std::pair<std::string, int>> &answers)
{
	// Filled in as the program's own types and written with survey_json_text, so the text has the
	// shape that --fold reads. The outcome is not set here; spoiled_rows counts on such a row
	// being taken as one that ran.
	survey_result result;
	result.host.kernel = {"Linux", release, "#1", "x86_64"};
	for (const auto &[name, mkdir_errno] : answers) {
		row &r = result.host.rows.emplace_back();
		r.name = name;
		r.kernel_file_system = name;
		run_record run;
		run.out = expected_report(mkdir_errno);
		run.exit_status = 0;
		// The same record twice: the first and second run agree, so a folded table shows one
		// answer in both columns. Nothing is recorded as left behind, which is why the fold tests
		// expect "nothing" in that cell.
		r.runs = {run, run};
	}
	return survey_json_text(result);
}

TEST_F(survey, prints_a_markdown_table_and_the_same_as_json)
{
	const std::vector<std::string> rows = {"tmpfs", "tmpfs_read_only"};
	// Asked before the survey starts, since a row this machine cannot run would print a reason
	// where the answers are expected. The lookup is dereferenced at once, so a name added to the
	// list must be in the table.
	for (const std::string &name : rows)
		if (const std::string why = why_not(*find_file_system(name)); !why.empty())
			SKIP_FOR_WANT_OF(name + " " + why);

	const run_result table = run(rows);

	const std::string exists = report_cell(EEXIST, "EEXIST");
	const std::string read_only = report_cell(EROFS, "EROFS");
	// rfind with position 0 can match only at the very start, so the result is 0 for the right
	// beginning and npos for any other. The start holds the kernel line and the answers grouped by
	// errno: 17 for tmpfs, 30 for the read-only one.
	EXPECT_EQ(
	    table.out.rfind(kernel_line() + "\n\n" +
	                        "Answers: EEXIST (17): tmpfs; EROFS (30): tmpfs_read_only\n\n",
	                    0),
	    0U)
	    << table.out;
	const std::string header = "| file system | made by | first run | second run | left at "
	                           "`quarvel/home/test/new_dir_link` |";
	// Whole lines are compared, so a changed column, a changed order of rows or an extra row fails
	// here. The rows stand in the order in which they were named.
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
	// The option goes after the names on purpose of order alone: the same rows are asked for, and
	// --json must be understood behind them too.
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
	// errnos, lefts and rows share one index. At 0, tmpfs answers EEXIST and the link is still
	// there with its target; at 1, the read-only mount answers EROFS and has nothing at that
	// place.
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
		// Only the presence and sign of the times are checked, because a phase may be too quick to
		// measure as more than zero.
		for (const char *phase : {"make", "run", "tear_down"})
			EXPECT_GE(row["seconds"][phase].get<double>(), 0.0) << phase;
	}
}

TEST_F(survey, says_why_a_row_cannot_run_and_runs_the_rest)
{
	// With nothing on PATH, no mkfs is to be found, and without root
	// nothing past a user namespace runs either.
	const run_result got = run({"--json", "ext4", "tmpfs"}, {{"PATH", ""}});

	EXPECT_EQ(got.err, "");
	// A row that cannot run here is no failure of the survey, so the status stays 0. Compare the
	// next test, where a row that breaks makes it 3.
	EXPECT_EQ(got.status, "exited 0");
	json doc = json::parse(got.out);
	ASSERT_EQ(doc["rows"].size(), 2U);
	EXPECT_EQ(doc["rows"][0]["outcome"], "not run");
	// Without root both root and the tool are lacking, and the reason expected is the root one:
	// that need is reported first. Only as root does the missing mkfs.ext4 come to light.
	EXPECT_EQ(doc["rows"][0]["reason"],
	          geteuid() == 0 ? "needs mkfs.ext4 (e2fsprogs)" : "needs root");
	// A row that did not run still carries its list of runs, as an empty array, so a reader of the
	// JSON need not test for the key.
	EXPECT_EQ(doc["rows"][0]["runs"], json::array());
	// tmpfs may be out of reach here as well, for instance without root or a user namespace. Its
	// outcome is checked only where this machine can run it.
	if (why_not(*find_file_system("tmpfs")).empty()) {
		EXPECT_EQ(doc["rows"][1]["outcome"], "ran");
	}

	const run_result table = run({"ext4"}, {{"PATH", ""}});
	// The reason takes the first run's cell, and the two cells after it stay blank, so the row
	// keeps the same five columns as one that ran.
	EXPECT_NE(table.out.find(std::string("| ext4 | mkfs.ext4, mount | not run: ") +
	                         (geteuid() == 0 ? "needs mkfs.ext4 (e2fsprogs)" : "needs root") +
	                         " |  |  |\n"),
	          std::string::npos)
	    << table.out;
}

TEST_F(survey, says_what_broke_runs_the_rest_and_exits_1)
{
	// ext4 has to be runnable here, or the row would end as "not run" before the failing mkfs.ext4
	// below was ever started.
	if (const std::string why = why_not(*find_file_system("ext4")); !why.empty())
		SKIP_FOR_WANT_OF("ext4 " + why);
	// A mkfs.ext4 that fails, found first on PATH.
	const std::string tools = base_ + "/tools";
	ASSERT_EQ(mkdir(tools.c_str(), 0755), 0);
	// The stream is a temporary, closed at the end of this statement. That matters, since Linux
	// refuses to execute a file that is still open for writing. The line echoed to standard error
	// returns below as the tail of the row's reason.
	std::ofstream(tools + "/mkfs.ext4") << "#!/bin/sh\necho no room at the inn >&2\nexit 1\n";
	ASSERT_EQ(chmod((tools + "/mkfs.ext4").c_str(), 0755), 0);
	// The old PATH is kept behind the new directory so that the other tools are still found.
	// getenv gives null where PATH is unset, and a null must not reach the string's concatenation.
	const char *path = std::getenv("PATH");
	const std::map<std::string, std::string> environment = {
	    {"PATH", tools + ":" + (path != nullptr ? path : "")}};

	const run_result got = run({"--json", "ext4", "tmpfs"}, environment);

	EXPECT_EQ(got.err, "");
	// One broken row sets the status to 3, though the row after it ran and the JSON is complete.
	// Status 0 would hide the failure from a script, and stopping would lose the tmpfs answers.
	EXPECT_EQ(got.status, "exited 3");
	json doc = json::parse(got.out);
	ASSERT_EQ(doc["rows"].size(), 2U);
	EXPECT_EQ(doc["rows"][0]["outcome"], "failed");
	EXPECT_EQ(doc["rows"][0]["reason"], "mkfs.ext4 exited 1: no room at the inn");
	EXPECT_EQ(doc["rows"][0]["runs"], json::array());
	EXPECT_EQ(doc["rows"][1]["outcome"], "ran");
	EXPECT_EQ(entries_below(tmp_), std::vector<std::string>{});
	// mkfs fails after the row has begun to be made, so what was set up by then has to be undone:
	// no file and no loop device backed by one may stay.
	EXPECT_EQ(loop_devices_under(tmp_), std::vector<std::string>{});

	const run_result table = run({"ext4"}, environment);
	EXPECT_NE(table.out.find("| failed: mkfs.ext4 exited 1: no room at the inn |  |  |\n"),
	          std::string::npos)
	    << table.out;
	EXPECT_EQ(table.status, "exited 3");
}

// One command line to be refused, with a part of the message it must cause. Only a part is kept,
// so the tests hold the wording that matters without fixing the whole line.
struct bad_usage {
	const char *name;
	std::vector<std::string> args;
	const char *named;  // what the one line on standard error must hold
};

// GoogleTest finds this by the argument's type and prints a case by its name. Without it a failure
// would show the bytes of the struct.
void PrintTo(const bad_usage &c, std::ostream *os)
{
	*os << c.name;
}

// A wrong name is answered with a guess where there is one: two letters swapped, as in xsf or
// tmpsf, give the real name, and a bare beginning such as nfs gives the pattern that would match.
// The numeric cases sit outside the range or are no number at all: 0 jobs, 100 where guest memory
// starts at 256.
const bad_usage bad_usages[] = {
    {"unknown_name", {"tmpfs", "no_such_fs"}, "no file system named 'no_such_fs'; see --list"},
    {"near_miss", {"xsf"}, "no file system named 'xsf' (did you mean xfs?)"},
    {"start_of_names", {"nfs"}, "(did you mean 'nfs*': nfs3, nfs4_0, nfs4_2?)"},
    {"pattern_matching_nothing", {"zz*"}, "no file system matches 'zz*'"},
    {"skip_near_miss",
     {"--skip", "tmpsf"},
     "--skip: no file system named 'tmpsf' (did you mean tmpfs?)"},
    {"skip_everything", {"tmpfs", "--skip", "kernel"}, "--skip leaves no file system to run"},
    {"label_without_fold", {"--label", "x", "tmpfs"}, "--label x names the --fold just before it"},
    {"unknown_option", {"--frobnicate", "tmpfs"}, "'--frobnicate'"},
    {"probe_not_executable", {"--probe", "not_executable", "tmpfs"}, "not_executable"},
    {"probe_missing", {"--probe", "/no/such/probe", "tmpfs"}, "/no/such/probe"},
    {"jobs_zero", {"--jobs", "0", "tmpfs"}, "'0'"},
    {"jobs_not_a_number", {"--jobs=many", "tmpfs"}, "'many'"},
    {"option_without_its_value", {"tmpfs", "--jobs"}, "--jobs"},
    {"kernel_names_no_file",
     {"--kernel", "/no/such/linux-image.deb", "tmpfs"},
     "/no/such/linux-image.deb"},
    {"kernel_names_a_directory", {"--kernel", ".", "tmpfs"}, "not a file"},
    {"guest_limit_zero", {"--guest-limit", "0", "tmpfs"}, "'0'"},
    {"guest_memory_too_little", {"--guest-memory", "100", "tmpfs"}, "--guest-memory wants 256"},
    {"guest_stall_not_a_number", {"--guest-stall", "soon", "tmpfs"}, "--guest-stall wants"},
    {"accel_unknown", {"--accel", "hvf", "tmpfs"}, "--accel wants auto, kvm or tcg, not 'hvf'"},
    {"fold_with_a_name", {"--fold", "not_executable", "tmpfs"}, "--fold"},
};

// Joins the survey fixture to one case of the table. GoogleTest builds the fixture anew for every
// case, so one command line cannot see what another left.
class survey_usage : public survey, public testing::WithParamInterface<bad_usage> {};

TEST_P(survey_usage, is_refused_with_one_line_and_nothing_run)
{
	const bad_usage &c = GetParam();

	const run_result got = run(c.args);

	EXPECT_EQ(got.out, "");
	// One newline in total, together with the program's name at position 0, means that the message
	// is a single line with no usage text after it.
	EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
	EXPECT_EQ(got.err.rfind("link_dir_probe_survey: ", 0), 0U) << got.err;
	EXPECT_NE(got.err.find(c.named), std::string::npos) << got.err;
	EXPECT_EQ(got.status, "exited 2");
	// Nothing in the scratch shows that the arguments were refused before a row was made, even
	// where a good name such as tmpfs stands beside the bad word.
	EXPECT_EQ(entries_below(tmp_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(survey, survey_usage, testing::ValuesIn(bad_usages),
                         [](const testing::TestParamInfo<bad_usage> &info) {
	                         // GoogleTest takes only letters, digits and underscores in this
	                         // suffix and wants it unique within the suite, so the names in the
	                         // table have to keep to that.
	                         return std::string(info.param.name);
                         });

// Rows by name, group and pattern, less those skipped, as --list shows them.
struct row_choice {
	const char *name;
	std::vector<std::string> args;
	// Compared in order, so this states the sequence of the rows as well as the choice.
	std::vector<std::string> rows;
};

void PrintTo(const row_choice &c, std::ostream *os)
{
	*os << c.name;
}

// Taken from the table instead of written out, so a new FUSE row needs no change here. It keeps
// the table's order, which is the order a group is expected in.
std::vector<std::string> fuse_rows()
{
	std::vector<std::string> names;
	for (const file_system &fs : file_systems())
		if (fs.kernel == "fuse")
			names.push_back(fs.name);
	return names;
}

// Built before main starts, and fuse_rows reads file_systems() then, so that table must be usable
// during static initialization. Names typed one by one keep the typed order, xfs before tmpfs
// here, and several --skip words add up: smb* and virtiofs are both taken out of the network
// group.
const row_choice row_choices[] = {
    {"in_the_order_named", {"xfs", "tmpfs"}, {"xfs", "tmpfs"}},
    {"a_pattern", {"smb*"}, {"smb", "smb_mfsymlinks", "smb1", "smb1_nounix"}},
    {"a_group_less_a_pattern_and_a_name",
     {"network", "--skip", "smb*", "--skip", "virtiofs"},
     {"nfs3", "nfs4_0", "nfs4_2", "ksmbd", "9p_mapped_xattr", "9p_passthrough"}},
    // A group's rows come in the table's order; one named again is not noted.
    {"a_group_in_any_case_and_a_name_within_it_once", {"Fuse", "fat"}, fuse_rows()},
};

class survey_rows_chosen : public survey, public testing::WithParamInterface<row_choice> {};

TEST_P(survey_rows_chosen, are_those_listed)
{
	// --list comes first and the case's words follow, so the choice of rows is seen without
	// mounting or running one.
	std::vector<std::string> args = {"--list"};
	args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
	const run_result got = run(args);

	ASSERT_EQ(got.status, "exited 0") << got.err;
	std::vector<std::string> listed;
	std::istringstream lines(got.out);
	// The first word of a line counts only if it names a row. A heading such as "kernel file
	// systems:" gives "kernel", and an indented line gives an empty word, as its first space is at
	// 0; neither is in the table. A line without a space is taken whole.
	for (std::string line; std::getline(lines, line);)
		if (const std::string first = line.substr(0, line.find(' '));
		    find_file_system(first) != nullptr)
			listed.push_back(first);
	EXPECT_EQ(listed, GetParam().rows);
	// The case that names fat within its own group relies on this: a repeat that comes through a
	// group is dropped without a note, while a name typed twice gets one.
	EXPECT_EQ(got.err, "");
}

INSTANTIATE_TEST_SUITE_P(survey, survey_rows_chosen, testing::ValuesIn(row_choices),
                         [](const testing::TestParamInfo<row_choice> &info) {
	                         return std::string(info.param.name);
                         });

// Standard output that takes nothing, as on a full disk, is no success,
// on every path.
class survey_full_output : public survey, public testing::WithParamInterface<const char *> {};

TEST_P(survey_full_output, is_a_failure_said_in_one_line)
{
	// The path and the option reach the shell as $0 and $1, so neither needs quoting inside the
	// script. exec puts the survey in the shell's place, which makes the status its own. Writes to
	// /dev/full fail with ENOSPC, and with standard output sent there, the output captured is what
	// went to standard error.
	const command_result got = run_command(
	    {"sh", "-c", "exec \"$0\" \"$1\" > /dev/full", LINK_DIR_PROBE_SURVEY_PATH, GetParam()},
	    milliseconds(60'000));

	EXPECT_EQ(describe_status(got.wait_status), "exited 3");
	EXPECT_EQ(got.output, std::string("link_dir_probe_survey: write error: ") +
	                          std::strerror(ENOSPC) + "\n");
}

INSTANTIATE_TEST_SUITE_P(survey, survey_full_output,
                         testing::Values("--version", "--help", "--list"),
                         [](const testing::TestParamInfo<const char *> &info) {
	                         // Steps over the two dashes, which a test name may not hold:
	                         // "--version" becomes "version".
	                         return std::string(info.param + 2);
                         });

// Counts code points in UTF-8 by leaving out continuation bytes, those of the form 10xxxxxx. For
// the bytes c3 a9, one accented letter, c3 & c0 is c0 and counts, a9 & c0 is 80 and does not,
// which makes 1. A wide or combining character still counts as one.
size_t characters_in(const std::string &text)
{
	return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
		return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
	}));
}

TEST_F(survey, lists_the_rows_by_kind_with_what_each_needs)
{
	const run_result got = run({"--list"});

	EXPECT_EQ(got.status, "exited 0");
	// Each needle joins a heading to the row right under it, so these also fix the first row of
	// either kind. Both are checked against npos before their order is compared, as npos would
	// otherwise pass for a very late position.
	const size_t kernel = got.out.find("\nkernel file systems:\ntmpfs ");
	const size_t fuse = got.out.find("\nFUSE file systems:\nfat ");
	EXPECT_NE(kernel, std::string::npos) << got.out;
	EXPECT_NE(fuse, std::string::npos) << got.out;
	EXPECT_LT(kernel, fuse);
	EXPECT_NE(got.out.find("\n  hfsplus: Debian 12 has no hfsprogs to make one\n"),
	          std::string::npos)
	    << got.out;
	// The newline before and the space after make this a whole first word: smb is not found in the
	// line of smb1, nor in the text about what another row needs.
	for (const file_system &fs : file_systems())
		EXPECT_NE(got.out.find("\n" + fs.name + " "), std::string::npos) << fs.name;
	// What a row needs goes under it, as wide as a terminal is asked to be.
	EXPECT_NE(got.out.find("\n    root or a user namespace, the kernel's tmpfs\n"),
	          std::string::npos)
	    << got.out;
	// The limit is in characters, not bytes, so that a letter of several bytes does not make a
	// line look too long.
	std::istringstream lines(got.out);
	for (std::string line; std::getline(lines, line);)
		EXPECT_LE(characters_in(line), 100U) << line;
}

TEST_F(survey, lists_the_rows_as_json)
{
	const run_result got = run({"--list", "--json"});

	EXPECT_EQ(got.status, "exited 0") << got.err;
	const json doc = json::parse(got.out);
	std::vector<std::string> names;
	// The fields are read with at, which throws on a missing key and so fails the test; on a const
	// document, operator[] with a missing key is undefined.
	for (const json &r : doc.at("rows")) {
		names.push_back(r.at("name"));
		const file_system *fs = find_file_system(names.back());
		ASSERT_NE(fs, nullptr) << r;
		EXPECT_EQ(r.at("kernel_file_system"), fs->kernel);
		// Compares two truths, so it fails both for a FUSE row outside the group and for another
		// row within it.
		EXPECT_EQ(r.at("group") == "FUSE", fs->kernel == "fuse") << r;
		EXPECT_EQ(r.at("modules"), fs->modules);
		// Kept as pairs in a vector, not a set, because the order of the tools is part of what is
		// compared.
		std::vector<std::pair<std::string, std::string>> tools;
		for (const tool &t : tools_of(*fs))
			tools.emplace_back(t.program, t.package);
		std::vector<std::pair<std::string, std::string>> listed;
		for (const json &t : r.at("tools"))
			listed.emplace_back(t.at("program"), t.at("package"));
		EXPECT_EQ(listed, tools) << r;
		// A server that would be the whole machine's runs in guests alone.
		const std::string why = fs->machine_wide
		                            ? "runs in guests only: its server would be this whole "
		                              "machine's"
		                            : why_not(*fs);
		EXPECT_EQ(r.at("runs_here"), why.empty()) << r;
		// value gives the empty text where the key is absent, so one comparison covers the rows
		// that run here, which have no reason, and those that do not. The need key must come and
		// go with the reason.
		EXPECT_EQ(r.value("reason", ""), why) << r;
		EXPECT_EQ(r.contains("need"), !why.empty()) << r;
	}
	std::vector<std::string> table;
	for (const file_system &fs : file_systems())
		table.push_back(fs.name);
	// The whole list is compared in order: a row missing, repeated or moved in the JSON fails
	// here, which the checks inside the loop would not notice.
	EXPECT_EQ(names, table);
	EXPECT_EQ(doc.at("not_in_the_table").at(0).at("name"), "hfsplus");
}

// A row's script needs what it names of the tools, in that order, and the
// shell; its words that are no tool's are nothing it needs.
TEST(file_system_table, a_script_needs_the_tools_it_names_then_the_shell)
{
	// This test and the next call the table's functions in this process and start no survey, so
	// they need neither scratch directories nor tools.
	const file_system *fs = find_file_system("ecryptfs");
	ASSERT_NE(fs, nullptr);
	std::vector<std::string> programs;
	for (const tool &t : tools_of(*fs))
		programs.push_back(t.program + " (" + t.package + ")");
	EXPECT_EQ(programs,
	          (std::vector<std::string>{"ecryptfs-add-passphrase (ecryptfs-utils)",
	                                    "mount (mount)", "keyctl (keyutils)", "sh (dash)"}));
}

// A row of a guest's share runs nowhere else, and says so where the
// kernel has the file system but the machine has no such share.
TEST(file_system_table, a_share_row_names_its_share)
{
	for (const char *name : {"9p_mapped_xattr", "9p_passthrough", "virtiofs"}) {
		const file_system *fs = find_file_system(name);
		ASSERT_NE(fs, nullptr) << name;
		EXPECT_NE(fs->share, "") << name;
		EXPECT_NE(needs(*fs).find(", a guest's share " + fs->share), std::string::npos)
		    << needs(*fs);
		// why_not names one lack, and the share is it only when nothing else is missing first:
		// root is there, the kernel has the file system, and no virtio bus exists that could carry
		// a share. Elsewhere another reason, or none, would be right.
		if (geteuid() == 0 && missing_from_running_kernel(*fs).empty() &&
		    access("/sys/bus/virtio/devices", F_OK) != 0) {
			EXPECT_EQ(why_not(*fs).rfind("needs the share " + fs->share, 0), 0U)
			    << why_not(*fs);
		}
	}
}

// A relative TMPDIR names a place below where the survey was started, not
// below each row's own directory.
TEST_F(survey, takes_a_relative_tmpdir_from_where_it_starts)
{
	// run starts the survey in base_, as the tests that name files there without a directory also
	// rely on, so "tmp" is to be taken from base_.
	const run_result got = run({"--json", "tmpfs"}, {{"TMPDIR", "tmp"}});

	EXPECT_EQ(got.err, "");
	EXPECT_EQ(got.status, "exited 0");
	json doc = json::parse(got.out);
	EXPECT_EQ(doc["rows"][0]["runs"][0]["stdout"], expected_report(EEXIST)) << got.out;
	EXPECT_EQ(entries_below(tmp_), std::vector<std::string>{});
}

// --- A probe that misbehaves, and input of the wrong shape ----------------------

// A probe of the test's own: a script in the scratch directory.
class survey_probe : public survey {
protected:
	// The fixture's own setup goes first, since it makes the scratch that probe writes into. A
	// skip raised here keeps the test's body from running, so the tests below may use tmpfs and
	// ramfs without asking again.
	void SetUp() override
	{
		survey::SetUp();
		for (const char *name : {"tmpfs", "ramfs"})
			if (const std::string why = why_not(*find_file_system(name)); !why.empty())
				SKIP_FOR_WANT_OF(std::string(name) + " " + why);
	}

	// Writes the script and gives back its path, for --probe. The path is the same at every call,
	// so a second call in one test replaces the first script. The stream is closed before chmod,
	// as the file could not be executed while open for writing.
	std::string probe(const std::string &text) const
	{
		std::string path = base_ + "/probe.sh";
		std::ofstream(path) << text;
		chmod(path.c_str(), 0755);
		return path;
	}
};

TEST_F(survey_probe, keeps_one_table_and_every_byte_whatever_the_probe_prints)
{
	// The bytes that the script's printf must yield after two rounds of escapes. Four backslashes
	// in the C++ text are two in the script and one in the output, and \\377 is printf's octal for
	// the byte ff. The single quotes keep the shell from running what stands between the
	// backticks.
	const std::string out = "output -1\n| a `bar` <b>x</b> \\|\n\xff\xfe no newline";
	const std::string script = probe("#!/bin/sh\nprintf 'output -1\\n| a `bar` <b>x</b> "
	                                 "\\\\|\\n\\377\\376 no newline'\n"
	                                 "printf 'warn | one\\n<i>two</i>\\n' >&2\n");

	const run_result table = run({"--probe", script, "tmpfs", "ramfs"});
	EXPECT_EQ(table.status, "exited 0") << table.err;
	// Heading, rule and two rows make 4 lines. A newline from the probe let through as it is would
	// add a line, and a bare | would add a cell to the 5.
	const std::vector<std::string> lines = table_lines(table.out);
	ASSERT_EQ(lines.size(), 4U) << table.out;
	for (const std::string &line : lines)
		EXPECT_EQ(cells_of(line).size(), 5U) << line;
	// lines[2] is the row of tmpfs, after the heading and the rule. Bytes that are not UTF-8
	// appear as \xff, a | is escaped, and each line of output is a code span of its own, so the
	// HTML in it stays text.
	EXPECT_NE(lines[2].find("`\\xff\\xfe no newline`<br>(no newline at the end)<br>"
	                        "standard error: `warn \\| one`<br>`<i>two</i>`"),
	          std::string::npos)
	    << lines[2];

	const run_result as_json = run({"--json", "--probe", script, "tmpfs", "ramfs"});
	json doc = json::parse(as_json.out);
	// JSON text must be UTF-8, which ff fe is not, so this output travels as base64 and comes back
	// byte for byte. Standard error is plain text here and gets no second, encoded field.
	json &first = doc["rows"][0]["runs"][0];
	EXPECT_EQ(base64_decode(first["stdout_base64"]), out) << first;
	EXPECT_EQ(first["stderr"], "warn | one\n<i>two</i>\n");
	EXPECT_FALSE(first.contains("stderr_base64"));
	// Read back, the very same table.
	std::ofstream(base_ + "/said.json") << as_json.out;
	// The JSON came from another run than the table, so the two agree only if the table shows
	// nothing that varies from run to run, such as times, and if the JSON holds everything the
	// table needs.
	const run_result folded = run({"--fold", "said.json"});
	EXPECT_EQ(folded.out, table.out);
}

// What the survey wrote on a terminal of a width, with its standard output
// there too or at /dev/null.
std::string on_a_terminal(unsigned short columns, const std::vector<std::string> &args,
                          const std::string &tmp, int &status, bool output_too)
{
	// Stays -1 if forkpty fails, and then the reading and the closing below are both passed over.
	int terminal = -1;
	struct winsize size {};
	size.ws_col = columns;
	size.ws_row = 24;
	// The child gets the new terminal as its standard input, output and error. The size is set at
	// creation, so the survey finds the right width from its first line on.
	const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
	if (pid == 0) {
		setenv("TMPDIR", tmp.c_str(), 1);
		// With standard output sent away, only standard error still reaches the terminal, so what
		// the parent reads is the progress alone.
		const int null_fd = open("/dev/null", O_WRONLY);
		if (!output_too)
			dup2(null_fd, STDOUT_FILENO);
		std::vector<std::string> words = {"link_dir_probe_survey"};
		words.insert(words.end(), args.begin(), args.end());
		// execv wants writable strings and a null at the end. The pointers lead into words, which
		// must not grow or change once they are taken.
		std::vector<char *> argv;
		argv.reserve(words.size() + 1);
		for (std::string &word : words)
			argv.push_back(word.data());
		argv.push_back(nullptr);
		execv(LINK_DIR_PROBE_SURVEY_PATH, argv.data());
		// Reached only if execv failed. _exit leaves without running the exit handlers and buffers
		// that the child copied from the test process.
		_exit(127);
	}
	std::string shown;
	char buffer[4096];
	// Past the survey's end the terminal says EIO.
	for (ssize_t got; terminal >= 0 && (got = read(terminal, buffer, sizeof buffer)) > 0;)
		shown.append(buffer, static_cast<size_t>(got));
	if (terminal >= 0)
		close(terminal);
	// Waited for only after the terminal has been read to its end: a survey blocked on a full
	// terminal buffer could not finish, and waiting first would hang both. If no child was made,
	// status keeps the caller's -1.
	if (pid > 0)
		waitpid(pid, &status, 0);
	return shown;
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
		// The erasing sequence is three bytes, ESC [ K, and takes no room on the screen. A piece
		// of 13 bytes that ends in it keeps its first 10, and those are what the width is compared
		// with.
		if (line.size() >= 3 && line.compare(line.size() - 3, 3, "\033[K") == 0)
			line.erase(line.size() - 3);
		// A return right at the start, or a line that was only cleared, leaves an empty piece,
		// which is no line of progress.
		if (!line.empty())
			lines.push_back(line);
	}
	return lines;
}

TEST_F(survey_probe, shows_what_is_under_way_within_the_terminal_width)
{
	// Half a second of sleep gives the survey time to draw a line while a probe is running; with
	// an instant answer "probing:" might never be shown.
	const std::string script = probe("#!/bin/sh\nsleep 0.5\necho output 0\n");
	int status = -1;

	const std::vector<std::string> lines =
	    progress_on_a_terminal(30, {"--probe", script, "tmpfs", "ramfs"}, tmp_, status);

	EXPECT_EQ(describe_status(status), "exited 0");
	ASSERT_FALSE(lines.empty());
	bool probing = false;
	for (const std::string &line : lines) {
		// Strictly less than the 30 columns: a line that fills the last one may wrap, and a return
		// would then go back over only its second part.
		EXPECT_LT(characters_in(line), 30U) << line;
		EXPECT_EQ(line.rfind("rows ", 0), 0U) << line;
		// One line that says so is enough, since lines drawn while rows are being made or taken
		// down speak of something else.
		probing = probing || line.find("probing:") != std::string::npos;
	}
	EXPECT_TRUE(probing) << testing::PrintToString(lines);
}

TEST_F(survey_probe, runs_probes_side_by_side)
{
	// Each run answers once another row's probe is running too, or gives up.
	const std::string meet = base_ + "/meet";
	ASSERT_EQ(mkdir(meet.c_str(), 0777), 0);
	// Each probe leaves a file named for its row: a directory ending in tmpfs/mnt loses /mnt and
	// gives tmpfs. It then waits until two names are there, for at most 300 sleeps of 0.1 s, about
	// 30 s, before it says "alone". The files stay, so a second run finds both at once; only the
	// first run proves that the rows overlapped.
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
	// The background sleep outlives a shell that is killed alone and holds its output open. So
	// this passes only if the survey stops everything the probe started, as the check on processes
	// below confirms.
	const std::string script = probe("#!/bin/sh\nsleep 1000 &\necho started\nsleep 1000\n");

	const run_result got =
	    run({"--json", "--probe-limit", "1", "--probe", script, "tmpfs", "ramfs"});

	EXPECT_EQ(got.status, "exited 3");
	json doc = json::parse(got.out);
	for (json &r : doc["rows"]) {
		EXPECT_EQ(r["outcome"], "failed");
		// A run that did not answer is not run again.
		ASSERT_EQ(r["runs"].size(), 1U);
		// What was written before the limit is kept, so "started" is still there. The limit is
		// given in seconds, 1, and reported in milliseconds, 1000.
		EXPECT_EQ(r["runs"][0]["end"], "timed out");
		EXPECT_EQ(r["runs"][0]["stdout"], "started\n");
		EXPECT_EQ(r["reason"], "the probe was still running after 1000 ms");
	}
	EXPECT_EQ(names_of(processes_started_under(tmp_)), std::vector<std::string>{});
	EXPECT_EQ(entries_below(tmp_), std::vector<std::string>{});
}

TEST_F(survey_probe, cuts_a_probe_that_will_not_stop_writing)
{
	// yes writes "y" lines without end, and exec leaves no shell in between. A survey that kept
	// reading until the probe ended would go on filling its memory until the time limit.
	const std::string script = probe("#!/bin/sh\nexec yes\n");

	const run_result got = run({"--json", "--probe", script, "tmpfs"});

	EXPECT_EQ(got.status, "exited 3");
	json run = json::parse(got.out)["rows"][0]["runs"][0];
	EXPECT_EQ(run["end"], "output cut");
	const std::string out = run["stdout"];
	// The exact cut is left open: between 1 MiB, 1048576 bytes, and 4 MiB, 4194304. The next check
	// shows that the beginning is what is kept.
	EXPECT_LE(out.size(), std::size_t{4} << 20);
	EXPECT_GE(out.size(), std::size_t{1} << 20);
	EXPECT_EQ(out.substr(0, 4), "y\ny\n");
}

TEST_F(survey_probe, says_a_failure_of_its_own_harness_as_such)
{
	// The script exists and may be executed, but its interpreter does not exist, so starting it
	// fails with ENOENT. The probe has then not run at all, and the failure must not be passed off
	// as its answer or its standard error.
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

TEST_F(survey, runs_a_name_or_a_kernel_given_twice_once_and_says_so)
{
	// Makes the file that both spellings below lead to. The two --kernel words differ as text, so
	// they can be known as one kernel only by what they name.
	write_boot_image(base_ + "/vmlinuz-0.0.1-test");

	const run_result got = run({"--json", "--kernel", "vmlinuz-0.0.1-test", "--kernel",
	                            "./vmlinuz-0.0.1-test", "tmpfs", "tmpfs"});

	// Standard error is compared whole: one note for the name and one for the kernel, in that
	// order. The note on the kernel quotes the later spelling, the one that was dropped.
	EXPECT_EQ(got.err,
	          "link_dir_probe_survey: tmpfs: named twice; run once\n"
	          "link_dir_probe_survey: --kernel ./vmlinuz-0.0.1-test: named twice; run once\n");
	json doc = json::parse(got.out);
	EXPECT_EQ(doc["rows"].size(), 1U);
	EXPECT_EQ(doc["kernels"].size(), 1U);
}

// Files of the wrong shape for --fold, each refused in one line.
struct bad_fold {
	const char *name;
	std::string text;
	const char *named;  // what the line must hold, after the file's name
};

void PrintTo(const bad_fold &c, std::ostream *os)
{
	*os << c.name;
}

// A survey's document, as json, for a case to spoil.
json good_survey()
{
	// Made anew at every call by way of survey_text, so a case spoils a copy of its own, and its
	// one change is the only thing wrong with the document.
	return json::parse(survey_text("6.1.0-1-amd64", {{"tmpfs", EEXIST}}));
}

json with_run_field(const char *field, const json &value)
{
	// Only the first run of the only row is touched; the second stays good, so the refusal must
	// come from this field.
	json doc = good_survey();
	doc["rows"][0]["runs"][0][field] = value;
	return doc;
}

// The first row twice, or left without its runs.
json spoiled_rows(bool twice)
{
	// Repeating the row gives rows[0] and rows[1] the same name. Emptying the runs leaves the
	// outcome as it was, so the row claims to have run with nothing to show for it.
	json doc = good_survey();
	if (twice)
		doc["rows"].push_back(doc["rows"][0]);
	else
		doc["rows"][0]["runs"] = json::array();
	return doc;
}

// These texts are made before main starts, so the functions called here must work that early. The
// numbers test that nothing is rounded or wrapped: 1.5 must not be read as 1, and -99999999999
// does not fit in 32 bits. The 100,000 open brackets would take a reader that recurses that deep
// past its stack, so the depth itself must be refused.
const bad_fold bad_folds[] = {
    {"empty", "", "not JSON"},
    {"not_json", "{\"rows\": [", "not JSON"},
    {"null_rows", R"({"rows": null})", ""},
    {"exit_status_a_fraction", with_run_field("exit_status", 1.5).dump(), "exit_status"},
    {"exit_status_out_of_range", with_run_field("exit_status", -99999999999).dump(), "exit_status"},
    {"signal_out_of_range", with_run_field("signal", 99999).dump(), "signal"},
    {"stdout_a_number", with_run_field("stdout", 7).dump(), "stdout"},
    {"nested_too_deep", std::string(100'000, '['), "deep"},
    {"a_row_named_twice", spoiled_rows(true).dump(),
     "rows[1].name: \"tmpfs\", as rows[0] is named already"},
    {"ran_without_runs", spoiled_rows(false).dump(),
     "rows[0].runs: a row that ran has its runs, not none"},
};

class survey_bad_fold : public survey, public testing::WithParamInterface<bad_fold> {};

TEST_P(survey_bad_fold, is_refused_in_one_line_naming_the_file)
{
	const bad_fold &c = GetParam();
	// The good file is folded first, so the message has to name the second one, and nothing of the
	// first may have been printed by then.
	std::ofstream(base_ + "/good.json") << good_survey().dump();
	std::ofstream(base_ + "/bad.json") << c.text;

	const run_result got = run({"--fold", "good.json", "--fold", "bad.json"});

	EXPECT_EQ(got.out, "");
	EXPECT_EQ(got.status, "exited 2");
	EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
	EXPECT_EQ(got.err.rfind("link_dir_probe_survey: --fold bad.json: ", 0), 0U) << got.err;
	EXPECT_NE(got.err.find(c.named), std::string::npos) << got.err;
	// The JSON library puts "json.exception" in its messages; that text must not reach the user in
	// place of the survey's own.
	EXPECT_EQ(got.err.find("exception"), std::string::npos) << got.err;
}

TEST_F(survey, refuses_to_fold_a_file_larger_than_any_survey_writes)
{
	std::ofstream(base_ + "/good.json") << good_survey().dump();
	// Sparse: its size is all that it is refused for, before it is read.
	ASSERT_EQ(truncate((base_ + "/good.json").c_str(), off_t{3} << 30), 0);

	const run_result got = run({"--fold", "good.json"});

	EXPECT_EQ(got.status, "exited 2");
	// off_t{3} << 30 is 3221225472 bytes, which is the 3072 MiB named here, three times the limit.
	EXPECT_EQ(got.err, "link_dir_probe_survey: --fold good.json: 3072 MiB, more than the 1024 "
	                   "MiB that a survey's JSON takes\n");
}

INSTANTIATE_TEST_SUITE_P(survey, survey_bad_fold, testing::ValuesIn(bad_folds),
                         [](const testing::TestParamInfo<bad_fold> &info) {
	                         return std::string(info.param.name);
                         });

// --- Killed midway -----------------------------------------------------------

// The FUSE servers among them: not the survey's holders, nor the probe.
size_t servers_among(const std::vector<process> &processes)
{
	return static_cast<size_t>(
	    std::count_if(processes.begin(), processes.end(), [](const process &p) {
		    // Linux keeps only 15 bytes of a process's name, so link_dir_probe_survey appears cut
		    // to "link_dir_probe_". The slow probe begins as sh and turns into sleep. Whatever
		    // else descends from the survey is counted as a server.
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
// The counts are the least that must be held before the signal goes out, not exact numbers, as the
// test compares them with >=. Too high a count would keep a case from getting midway, and too low
// a one would kill the survey before all its rows were held.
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
	// The mark is made before the long sleep, so its being there means that the probe runs. The
	// 120 s outlast the 60 s for which the test waits to get midway. The braces below close the
	// script before it is executed.
	const std::string probe = base_ + "/slow_probe";
	{
		std::ofstream script(probe);
		script << "#!/bin/sh\n: > '" << mark << "'\nexec sleep 120\n";
	}
	ASSERT_EQ(chmod(probe.c_str(), 0755), 0);

	std::vector<std::string> args = {"--probe", probe};
	args.insert(args.end(), k.rows.begin(), k.rows.end());
	// A process group of its own lets the signal below go to the survey and its group without
	// reaching the test runner.
	const pid_t pid = start_in_own_group(args);
	ASSERT_GT(pid, 0);

	// Midway: the probe running on one row, and the others made and held.
	std::vector<process> below;
	// The last list of descendants stays in below after the loop. It has to be taken now: once the
	// survey is dead its children pass to another parent and could not be found through it any
	// more.
	const bool midway = poll_until(milliseconds(60'000), [&] {
		below = descendants_of(pid);
		return access(mark.c_str(), F_OK) == 0 &&
		       loop_devices_under(tmp_).size() >= k.loop_devices &&
		       servers_among(below) >= k.servers;
	});
	// Sent, and waited for, before midway is asserted, so that a test that fails there does not
	// leave the survey running. The minus sign addresses the whole group.
	kill(-pid, k.signal_number);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(midway) << "the survey never got midway";
	// Holds for SIGINT too: whoever started the survey must see it end by the signal, not by an
	// exit status of its own choosing.
	EXPECT_EQ(describe_status(status), "killed by signal " + std::to_string(k.signal_number));

	// Servers stand apart from the group, and end once their holder has.
	EXPECT_TRUE(poll_until(milliseconds(15'000), [&] {
		// Signal 0 delivers nothing and only asks whether the process can be reached, so the list
		// taken midway is checked without disturbing it.
		return std::none_of(below.begin(), below.end(),
		                    [](const process &p) { return kill(p.pid, 0) == 0; }) &&
		       loop_devices_under(tmp_).empty();
	})) << "still there: a process the survey started, or a loop device";
	// Asked again although the wait covered it: the wait says only yes or no, while this
	// comparison prints the devices that are left.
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
	// The probe tells the rows apart by its directory. On ramfs it leaves the mark and hangs;
	// elsewhere it answers at once.
	write_script(probe, "#!/bin/sh\ncase $PWD in */ramfs/*) : > '" + mark +
	                        "'; exec sleep 120;; esac\nprintf 'output 0\\n'\n");
	const std::string out = base_ + "/out.json";

	// With one job the rows go one after another, so the mark made on ramfs also proves that tmpfs
	// has answered. Standard output goes to a file, to be read after the survey has died of the
	// signal.
	const pid_t pid = start_in_own_group(
	    {"--json", "--jobs", "1", "--probe", probe, "tmpfs", "ramfs"}, {}, out);
	ASSERT_GT(pid, 0);
	const bool midway =
	    poll_until(milliseconds(60'000), [&] { return access(mark.c_str(), F_OK) == 0; });
	kill(-pid, SIGINT);
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(midway) << "the probe never ran on ramfs";

	EXPECT_EQ(describe_status(status), "killed by signal " + std::to_string(SIGINT));
	std::string text;
	// Read only once waitpid has returned, so the document is all that the survey will write.
	ASSERT_TRUE(read_file(out, text));
	const json doc = json::parse(text);
	ASSERT_EQ(doc["rows"].size(), 1U) << text;
	EXPECT_EQ(doc["rows"][0]["name"], "tmpfs");
	EXPECT_EQ(doc["rows"][0]["runs"][0]["stdout"], "output 0\n");
	// The inner braces around "ramfs" make an array of one name, while the outer pairs, led by
	// strings, make an object. The row that was stopped is listed here and is missing from rows.
	EXPECT_EQ(doc["cut_short"], json({{"signal", "SIGINT"}, {"not_reached", {"ramfs"}}}));
	EXPECT_EQ(entries_below(tmp_), std::vector<std::string>{});
}

// --- Under other kernels ----------------------------------------------------------

TEST_F(survey, folds_two_kernels_into_one_table_and_marks_what_differs)
{
	// The two documents cover three situations: tmpfs answers alike in both, ext4 answers EPERM
	// and then EEXIST, and vfat is in the later one only.
	std::ofstream(base_ + "/old.json")
	    << survey_text("6.1.0-1-amd64", {{"tmpfs", EEXIST}, {"ext4", EPERM}});
	std::ofstream(base_ + "/new.json") << survey_text(
	    "6.12.1+deb12-amd64", {{"tmpfs", EEXIST}, {"ext4", EEXIST}, {"vfat", 0}});

	const run_result got = run({"--fold", "old.json", "--fold", "new.json"});

	const std::string exists = report_cell(EEXIST, "EEXIST");
	const std::string refused = report_cell(EPERM, "EPERM");
	EXPECT_EQ(got.out.rfind("Kernel: Linux 6.1.0-1-amd64 (x86_64)\n\n", 0), 0U) << got.out;
	EXPECT_NE(got.out.find("- Differs between the kernels: ext4.\n"), std::string::npos)
	    << got.out;
	// The row that only the later file has is kept, in a row of its own.
	const std::string header =
	    "| file system | made by | first run | second run | left at "
	    "`quarvel/home/test/new_dir_link` | 6.12.1+deb12-amd64 · new.json |";
	// The first file gives the full columns and the later one a single column at the end. Only
	// ext4 is marked: a row that the first survey did not have is no difference, and its 0 in the
	// last column means that the call succeeded.
	EXPECT_EQ(table_lines(got.out),
	          (std::vector<std::string>{header, "|---|---|---|---|---|---|",
	                                    "| tmpfs | the kernel | " + exists + " | " + exists +
	                                        " | nothing | " + exists + " |",
	                                    "| ext4 **(differs)** | the kernel | " + refused +
	                                        " | " + refused + " | nothing | " + exists + " |",
	                                    "| vfat |  | not in this survey | | | 0 |"}))
	    << got.out;
	EXPECT_EQ(got.err, "");
	// Status 1 is for kernels that differ in a row. It is kept apart from 2, for bad usage, and 3,
	// for something that failed, so a script can tell them from one another.
	EXPECT_EQ(got.status, "exited 1");
}

// Which view the survey prints: what it is asked for, the last one asked
// for, or else as standard output is.
struct view_case {
	const char *name;
	std::vector<std::string> args;
	bool on_a_terminal;
	const char *view;  // "text", "markdown" or "json"
};

void PrintTo(const view_case &c, std::ostream *os)
{
	*os << c.name;
}

// The options win over the kind of output, and of several the last one wins: --json, --markdown,
// --text gives text. Without an option a terminal gets text and a pipe gets markdown.
const view_case view_cases[] = {
    {"a_terminal", {}, true, "text"},
    {"a_pipe", {}, false, "markdown"},
    {"markdown_on_a_terminal", {"--markdown"}, true, "markdown"},
    {"text_on_a_pipe", {"--text"}, false, "text"},
    {"json_on_a_terminal", {"--json"}, true, "json"},
    {"the_last_one_asked_for", {"--json", "--markdown", "--text"}, false, "text"},
};

// Tried from the strictest form to the loosest: output that parses whole as JSON, then any table
// line, then a heading with a rule of at least the 11 dashes under "file system". "neither" is no
// case's view, so unknown output fails.
std::string view_of(const std::string &out)
{
	if (json::accept(out))
		return "json";
	if (!table_lines(out).empty())
		return "markdown";
	const bool headed = out.find("\nfile system ") != std::string::npos &&
	                    out.find("\n-----------") != std::string::npos;
	return headed ? "text" : "neither";
}

class survey_view : public survey, public testing::WithParamInterface<view_case> {};

TEST_P(survey_view, is_text_on_a_terminal_and_markdown_elsewhere_unless_asked)
{
	const view_case &c = GetParam();
	std::ofstream(base_ + "/old.json") << survey_text("6.1.0-1-amd64", {{"tmpfs", EEXIST}});
	// A fold runs no row, so the view can be tested on any machine. The file is named by way of
	// base_, since on_a_terminal leaves the child in this process's directory, where the bare name
	// would not be found.
	std::vector<std::string> args = {"--fold", base_ + "/old.json"};
	args.insert(args.end(), c.args.begin(), c.args.end());

	std::string out;
	if (c.on_a_terminal) {
		int status = -1;
		out = on_a_terminal(100, args, tmp_, status, true);
		EXPECT_EQ(describe_status(status), "exited 0");
		// A terminal turns each newline into a return and a newline. With the returns taken out,
		// view_of sees the same lines as from a pipe.
		out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
	} else {
		const run_result got = run(args);
		EXPECT_EQ(got.status, "exited 0") << got.err;
		out = got.out;
	}
	EXPECT_EQ(view_of(out), c.view) << out;
}

INSTANTIATE_TEST_SUITE_P(survey, survey_view, testing::ValuesIn(view_cases),
                         [](const testing::TestParamInfo<view_case> &info) {
	                         return std::string(info.param.name);
                         });

// A machine folded in beside a survey of its own guest: what that machine's
// kernel could not run is its lack, and differs in nothing, as in the run.
TEST_F(survey, folds_a_machine_as_its_run_decides)
{
	// Adds a row that could not run because the kernel lacks the file system. It is need and lacks
	// that say so, and they set this apart from a row that merely wants a tool or root.
	const auto lacking_vfat = [](findings &found) {
		row &r = found.rows.emplace_back();
		r.name = r.kernel_file_system = r.lacks = "vfat";
		r.result = outcome::not_run;
		r.need = need_kind::kernel;
		r.reason = kernel_lacks("vfat");
	};
	survey_result all = survey_from_json_text(survey_text("6.18.44-test", {{"tmpfs", EEXIST}}));
	lacking_vfat(all.host);
	// The reference stays good only while no other kernel is added, as the vector could then move
	// its elements.
	kernel_column &guest = all.kernels.emplace_back();
	guest.source = "6.12";
	guest.release = "6.12.121+deb12-amd64";
	// The guest's findings are the host part of a survey of its own. Here vfat works, with errno
	// 0, while the machine around the guest has no vfat at all.
	guest.found =
	    survey_from_json_text(survey_text(guest.release, {{"tmpfs", EEXIST}, {"vfat", 0}}))
	        .host;
	all.with_kernels = true;
	survey_result warm =
	    survey_from_json_text(survey_text("6.18.44-test", {{"tmpfs", EEXIST}}));
	lacking_vfat(warm.host);
	std::ofstream(base_ + "/all.json") << survey_json_text(all);
	std::ofstream(base_ + "/warm.json") << survey_json_text(warm);

	const run_result alone = run({"--fold", "all.json"});
	// --label names the --fold just before it, so "warm" heads the column of warm.json.
	const run_result both =
	    run({"--fold", "all.json", "--fold", "warm.json", "--label", "warm"});

	// Both must agree that nothing differs: the machine's missing vfat against the guest's 0 is a
	// lack and not another answer, whether the machine is the first column or folded in as a later
	// one.
	for (const run_result *got : {&alone, &both}) {
		EXPECT_NE(got->out.find("- No row differs between the kernels.\n"),
		          std::string::npos)
		    << got->out;
		EXPECT_EQ(got->status, "exited 0") << got->err;
	}
	EXPECT_NE(both.out.find("| 6.12.121+deb12-amd64 | warm |\n"), std::string::npos)
	    << both.out;
}

TEST_F(survey_kernel, says_a_kernel_has_no_9p_and_leaves_nothing)
{
	// The package is built with dpkg-deb, and the others are what the survey would need to unpack
	// a kernel and start a guest. Were one missing, the survey could stop with that as its reason,
	// before it looked for 9p.
	for (const char *program : {"dpkg-deb", "depmod", "modprobe", "qemu-system-x86_64"})
		if (find_program(program).empty())
			SKIP_FOR_WANT_OF(std::string(program) + " (dpkg, kmod, qemu-system-x86)");
	make_package_without_9p(base_, "0.0.1-test");

	const run_result got = run_kernel({"--json", "--kernel", "linux-image.deb", "tmpfs"});

	EXPECT_EQ(got.err, "");
	// A kernel that cannot serve a guest is a finding and no failure: its column says "not run"
	// with the reason, and the status stays 0.
	EXPECT_EQ(got.status, "exited 0");
	json doc = json::parse(got.out);
	ASSERT_EQ(doc["kernels"].size(), 1U);
	EXPECT_EQ(doc["kernels"][0]["release"], "0.0.1-test");
	EXPECT_EQ(doc["kernels"][0]["outcome"], "not run");
	EXPECT_EQ(doc["kernels"][0]["reason"], "no 9p in this kernel");
	EXPECT_EQ(entries_below(tmp_), std::vector<std::string>{});
	// Nothing half made stays in the cache either.
	EXPECT_EQ(entries_below(cache_ + "/link_dir_probe_survey/kernels"),
	          std::vector<std::string>{});
}

// Named by its package, the kernel comes from apt, here a stand-in that
// offers the package without 9p; it is kept beside the cache's entries.
TEST_F(survey_kernel, fetches_a_kernel_named_by_its_package_with_apt)
{
	for (const char *program : {"dpkg-deb", "depmod", "modprobe", "qemu-system-x86_64"})
		if (find_program(program).empty())
			SKIP_FOR_WANT_OF(std::string(program) + " (dpkg, kmod, qemu-system-x86)");
	make_package_without_9p(base_, "0.0.1-test-amd64");
	const std::string bin = base_ + "/bin";
	ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
	const std::string name = "linux-image-0.0.1-test-amd64";
	// The arguments are padded with spaces, so a word is matched whole even at either end: "show
	// NAME" becomes " show NAME " and meets ' show '. The size is taken from the real file when
	// asked, so the record agrees with what the apt-get script hands over.
	write_script(bin + "/apt-cache",
	             "#!/bin/sh\ncase \" $* \" in\n*' pkgnames '*) echo " + name +
	                 " ;;\n*' show '*) printf 'Package: " + name +
	                 "\\nVersion: 1\\nArchitecture: amd64\\nSize: %s\\n' $(stat -c %s '" +
	                 base_ + "/linux-image.deb') ;;\nesac\n");
	// Ignores its arguments and copies the package into the directory it is started in, under a
	// name made of the package, the version 1 and the architecture amd64, as the record above
	// gives them.
	write_script(bin + "/apt-get",
	             "#!/bin/sh\ncp '" + base_ + "/linux-image.deb' " + name + "_1_amd64.deb\n");

	const run_result got = run({"--json", "--kernel", name, "tmpfs"},
	                           {{"XDG_CACHE_HOME", cache_}, {"PATH", path_with(bin)}});

	EXPECT_EQ(got.err, "");
	EXPECT_EQ(got.status, "exited 0");
	json doc = json::parse(got.out);
	ASSERT_EQ(doc["kernels"].size(), 1U);
	json &guest = doc["kernels"][0];
	EXPECT_EQ(guest["source"], name);
	EXPECT_EQ(guest["release"], "0.0.1-test-amd64");
	EXPECT_EQ(guest["reason"], "no 9p in this kernel");
	// A time for fetching shows that the package came by way of apt and was not taken from a file.
	EXPECT_TRUE(guest["seconds"].contains("fetch")) << guest;
	// The directory and the one package are all that may remain: what was unpacked to look for 9p
	// is gone, and the package stays for a later run.
	const std::vector<std::string> kept = {"debs/", "debs/" + name + "_1_amd64.deb"};
	EXPECT_EQ(entries_below(cache_ + "/link_dir_probe_survey/kernels"), kept);
	EXPECT_EQ(entries_below(tmp_), std::vector<std::string>{});
}

// A series that apt does not offer is bad usage, and names those it does.
TEST_F(survey_kernel, refuses_a_series_that_apt_does_not_offer)
{
	const std::string bin = base_ + "/bin";
	ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
	// Answers any question with three packages that make two series: 6.1.0-9 belongs to 6.1, and
	// 6.12.9 and its rt variant both to 6.12, which the message must name once. 6.1 comes before
	// 6.12.
	write_script(bin + "/apt-cache",
	             "#!/bin/sh\nprintf 'linux-image-6.1.0-9-amd64\\n"
	             "linux-image-6.12.9+deb12-amd64\\nlinux-image-6.12.9+deb12-rt-amd64\\n'\n");

	const run_result got = run({"--kernel", "5.10", "tmpfs"},
	                           {{"XDG_CACHE_HOME", cache_}, {"PATH", path_with(bin)}});

	EXPECT_EQ(got.out, "");
	EXPECT_EQ(got.err, "link_dir_probe_survey: --kernel 5.10: no linux-image-5.10 package: apt "
	                   "offers the series 6.1, 6.12 and their linux-image-... packages\n");
	EXPECT_EQ(got.status, "exited 2");
}

}  // namespace

#endif
