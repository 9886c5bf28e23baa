// SPDX-License-Identifier: ISC
// Black-box tests of link_dir_probe_survey's command line: bad usage said in
// one line before anything runs, the rows that a choice names and --list
// shows, the view it prints, and a write error.

#include <gtest/gtest.h>

#include "skip.h"

// Without the survey, survey_host_test.cpp says why.
#ifdef LINK_DIR_PROBE_SURVEY_PATH

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "file_systems.h"
#include "gfm.h"
#include "survey_harness.h"
#include "system.h"

namespace {

using namespace probe_lab;
using namespace survey_test;
using json = nlohmann::json;

// One command line that the survey must refuse. The name becomes the end of the test's name, where
// GoogleTest takes only letters, digits and underscores and wants no two alike.
struct bad_usage {
	const char *name;
	std::vector<std::string> args;
	const char *named;  // what the one line on standard error must hold
};

// GoogleTest finds this by argument-dependent lookup, so it stays in the namespace of its type.
// Without it a failure would show the case as raw bytes.
void PrintTo(const bad_usage &c, std::ostream *os)
{
	*os << c.name;
}

// The last field is a part of the message, not the whole of it, so a case pins down the name or
// value at fault and leaves the words around it free.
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

class survey_usage : public survey, public testing::WithParamInterface<bad_usage> {};

TEST_P(survey_usage, is_refused_with_one_line_and_nothing_run)
{
	const bad_usage &c = GetParam();

	const run_result got = run(c.args);

	EXPECT_EQ(got.out, "");
	// Exactly one newline: silence fails here just as a second line or a usage text would.
	EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
	// rfind from position 0 can match only at the start, so this asks whether the line begins with
	// the program's name; a match further on gives npos.
	EXPECT_EQ(got.err.rfind("link_dir_probe_survey: ", 0), 0U) << got.err;
	EXPECT_NE(got.err.find(c.named), std::string::npos) << got.err;
	EXPECT_EQ(got.status, "exited 2");
	// The refusal must come before the survey has put anything in its temporary directory, or has
	// at least left nothing there.
	EXPECT_EQ(entries_below(tmp_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(survey, survey_usage, testing::ValuesIn(bad_usages),
                         [](const testing::TestParamInfo<bad_usage> &info) {
	                         return std::string(info.param.name);
                         });

// Rows by name, group and pattern, less those skipped, as --list shows them.
struct row_choice {
	const char *name;
	std::vector<std::string> args;
	// The names expected, in the order of the listing; the test compares whole vectors, so order
	// and repeats count.
	std::vector<std::string> rows;
};

void PrintTo(const row_choice &c, std::ostream *os)
{
	*os << c.name;
}

// The expected FUSE group is taken from the table itself, so a FUSE row added there needs no
// change here.
std::vector<std::string> fuse_rows()
{
	std::vector<std::string> names;
	for (const file_system &fs : file_systems())
		if (fs.kernel == "fuse")
			names.push_back(fs.name);
	return names;
}

// fuse_rows() is called while this array is initialised, before the tests run, so file_systems()
// must already work by then.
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

// Reads the names back out of the text listing: a line counts as a row when its first word is the
// name of a file system in the table.
TEST_P(survey_rows_chosen, are_those_listed)
{
	std::vector<std::string> args = {"--list"};
	args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
	const run_result got = run(args);

	// Stops here on failure, since output of a failed run would only add a confusing mismatch of
	// names below.
	ASSERT_EQ(got.status, "exited 0") << got.err;
	std::vector<std::string> listed;
	std::istringstream lines(got.out);
	// A line without a space is taken whole, as find gives npos. An indented line gives an empty
	// word and a heading such as "kernel file systems:" gives "kernel"; neither names a row, so
	// both are passed over.
	for (std::string line; std::getline(lines, line);)
		if (const std::string first = line.substr(0, line.find(' '));
		    find_file_system(first) != nullptr)
			listed.push_back(first);
	EXPECT_EQ(listed, GetParam().rows);
	// This also holds the survey to silence when a name repeats a row that its group already gave,
	// as "fat" does after "Fuse".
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
	// The words after the script become its $0 and $1, so the path needs no quoting within it.
	// exec puts the survey in the shell's place, which makes the wait status the survey's own.
	// Every write to /dev/full fails with ENOSPC.
	const command_result got = run_command(
	    {"sh", "-c", "exec \"$0\" \"$1\" > /dev/full", LINK_DIR_PROBE_SURVEY_PATH, GetParam()},
	    milliseconds(60'000));

	EXPECT_EQ(describe_status(got.wait_status), "exited 3");
	// The whole output is compared, so a second message, or a part of the listing that went
	// elsewhere than standard output, fails too.
	EXPECT_EQ(got.output, std::string("link_dir_probe_survey: write error: ") +
	                          std::strerror(ENOSPC) + "\n");
}

INSTANTIATE_TEST_SUITE_P(survey, survey_full_output,
                         testing::Values("--version", "--help", "--list"),
                         [](const testing::TestParamInfo<const char *> &info) {
	                         // Skips the two dashes, which a test's name may not hold: "--version"
	                         // becomes "version".
	                         return std::string(info.param + 2);
                         });

TEST_F(survey, lists_the_rows_by_kind_with_what_each_needs)
{
	const run_result got = run({"--list"});

	EXPECT_EQ(got.status, "exited 0");
	// The pattern spans the heading and the line after it, so it also fixes tmpfs as the first
	// kernel row, as the next one fixes fat as the first FUSE row.
	const size_t kernel = got.out.find("\nkernel file systems:\ntmpfs ");
	const size_t fuse = got.out.find("\nFUSE file systems:\nfat ");
	EXPECT_NE(kernel, std::string::npos) << got.out;
	EXPECT_NE(fuse, std::string::npos) << got.out;
	// npos is the largest size_t, so a missing FUSE heading would pass this comparison; the two
	// checks above rule that out.
	EXPECT_LT(kernel, fuse);
	EXPECT_NE(got.out.find("\n  hfsplus: Debian 12 has no hfsprogs to make one\n"),
	          std::string::npos)
	    << got.out;
	// The newline before and the space after make the match a whole first word: without the space,
	// "smb" would be found in the line of "smb1".
	for (const file_system &fs : file_systems())
		EXPECT_NE(got.out.find("\n" + fs.name + " "), std::string::npos) << fs.name;
	// What a row needs goes under it, as wide as a terminal is asked to be.
	EXPECT_NE(got.out.find("\n    root or a user namespace, the kernel's tmpfs\n"),
	          std::string::npos)
	    << got.out;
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
	for (const json &r : doc.at("rows")) {
		names.push_back(r.at("name"));
		// Looked up by the name just read, so the fields below are compared with the table's own
		// row whatever the order; the order is checked once, after the loop.
		const file_system *fs = find_file_system(names.back());
		ASSERT_NE(fs, nullptr) << r;
		EXPECT_EQ(r.at("kernel_file_system"), fs->kernel);
		// Compares two truths, so it fails both for a FUSE row in another group and for another
		// row in the FUSE group.
		EXPECT_EQ(r.at("group") == "FUSE", fs->kernel == "fuse") << r;
		EXPECT_EQ(r.at("modules"), fs->modules);
		// Program and package are compared as pairs and in order, so a tool listed under another's
		// package is caught.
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
		// A missing reason reads as empty, so a row that runs here may leave the field out, while
		// one that does not must give exactly this text.
		EXPECT_EQ(r.value("reason", ""), why) << r;
		EXPECT_EQ(r.contains("need"), !why.empty()) << r;
	}
	std::vector<std::string> table;
	for (const file_system &fs : file_systems())
		table.push_back(fs.name);
	// Equal vectors mean that no row is missing, repeated or out of the table's order.
	EXPECT_EQ(names, table);
	EXPECT_EQ(doc.at("not_in_the_table").at(0).at("name"), "hfsplus");
}

// A row's script needs what the script runs, in that order, and the shell,
// each from its package; its words that run nothing are nothing it needs.
TEST(file_system_table, a_script_needs_the_tools_it_names_then_the_shell)
{
	// This row is expected to give keyctl, then mount, then sh, each joined with its package in
	// the form "keyctl (keyutils)".
	const file_system *fs = find_file_system("ecryptfs");
	ASSERT_NE(fs, nullptr);
	std::vector<std::string> programs;
	for (const tool &t : tools_of(*fs))
		programs.push_back(t.program + " (" + t.package + ")");
	EXPECT_EQ(programs,
	          (std::vector<std::string>{"keyctl (keyutils)", "mount (mount)", "sh (dash)"}));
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
		// Checked only as root, with the file system in the running kernel and no virtio bus, so
		// that the missing share is what why_not is left to report.
		if (geteuid() == 0 && missing_from_running_kernel(*fs).empty() &&
		    access("/sys/bus/virtio/devices", F_OK) != 0) {
			EXPECT_EQ(why_not(*fs).rfind("needs the share " + fs->share, 0), 0U)
			    << why_not(*fs);
		}
	}
}

TEST_F(survey, runs_a_name_or_a_kernel_given_twice_once_and_says_so)
{
	// The file has to exist, as --kernel with a path to no file is refused before anything runs.
	write_boot_image(base_ + "/vmlinuz-0.0.1-test");

	// The kernel is spelled in two ways that lead to one file, so comparing the arguments as text
	// would not find the repeat.
	const run_result got = run({"--json", "--kernel", "vmlinuz-0.0.1-test", "--kernel",
	                            "./vmlinuz-0.0.1-test", "tmpfs", "tmpfs"});

	// Both notes are wanted, the row's before the kernel's, and the second quotes the path as it
	// was spelled the second time.
	EXPECT_EQ(got.err,
	          "link_dir_probe_survey: tmpfs: named twice; run once\n"
	          "link_dir_probe_survey: --kernel ./vmlinuz-0.0.1-test: named twice; run once\n");
	// Not const, so that operator[] on a missing field gives null, whose size of 0 fails the check
	// below.
	json doc = json::parse(got.out);
	EXPECT_EQ(doc["rows"].size(), 1U);
	EXPECT_EQ(doc["kernels"].size(), 1U);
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

// These options follow a --fold of one small survey. In the last case three views are asked for
// and --text, coming last, wins over --json and --markdown.
const view_case view_cases[] = {
    {"a_terminal", {}, true, "text"},
    {"a_pipe", {}, false, "markdown"},
    {"markdown_on_a_terminal", {"--markdown"}, true, "markdown"},
    {"text_on_a_pipe", {"--text"}, false, "text"},
    {"json_on_a_terminal", {"--json"}, true, "json"},
    {"the_last_one_asked_for", {"--json", "--markdown", "--text"}, false, "text"},
};

// Tells the views apart by form alone: JSON if all of it parses, Markdown if it holds table lines,
// text if it has a column heading and a rule of dashes. Anything else, empty output included, is
// "neither", which no case expects, so the test fails and shows the output.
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
	// The stream is a temporary, closed at the end of this statement, so the file is complete
	// before the survey reads it.
	std::ofstream(base_ + "/old.json") << survey_text("6.1.0-1-amd64", {{"tmpfs", EEXIST}});
	std::vector<std::string> args = {"--fold", base_ + "/old.json"};
	args.insert(args.end(), c.args.begin(), c.args.end());

	std::string out;
	if (c.on_a_terminal) {
		// Starts at a value other than 0, so a status that was never set is not taken for success.
		int status = -1;
		out = on_a_terminal(100, args, tmp_, status, true);
		EXPECT_EQ(describe_status(status), "exited 0");
		// A terminal sends each newline as a carriage return and a newline; with the returns gone,
		// view_of reads the same lines as from a pipe.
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

}  // namespace

#endif
