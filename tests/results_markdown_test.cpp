// SPDX-License-Identifier: ISC
// The Markdown table, the summary and what differs, on rows written by hand:
// whatever a probe printed, the table stays one table and keeps every byte.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fold.h"
#include "gfm.h"
#include "json.h"
#include "markdown.h"
#include "results.h"
#include "results_hand_made.h"
#include "support.h"

namespace {

using namespace probe_lab;
using namespace hand_made;

// Not run in a kernel without its file system.
row lacking(const std::string &name)
{
	// not_run gives a missing tool as the reason, so reason, need and lacks are all replaced. The
	// need counts most: a guest's row that lacks something of its kernel's is an answer that can
	// differ, where a plain not_run row is not compared.
	row r = not_run(name);
	r.reason = kernel_lacks(name);
	r.need = need_kind::kernel;
	r.lacks = name;
	return r;
}

TEST(markdown_report, is_one_short_line_for_the_usual_reports)
{
	// The full report shrinks to one line when it is the expected one for its errno, with exit
	// status 0 and nothing on standard error; the unusual cases below show what an extra does to
	// the cell.
	EXPECT_EQ(report_cell(usual_run(0)), "0");
	EXPECT_EQ(report_cell(usual_run(EEXIST)), "-1 · 17 EEXIST · File exists");
	EXPECT_EQ(report_cell(usual_run(EROFS)), "-1 · 30 EROFS · Read-only file system");
}

struct unusual_case {
	const char *name;
	run_record run;
	std::vector<std::string> shown;  // each in the cell, in order
};

// googletest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of unusual_case; otherwise the struct would be printed as raw bytes.
void PrintTo(const unusual_case &c, std::ostream *os)
{
	*os << c.name;
}

// The backtick case holds runs of one and two backticks, so three fence its code span, with a
// space inside each fence because the text starts with a backtick. A bar is escaped even within a
// span, as a table is split into cells first. Control bytes and bytes that are not UTF-8 appear as
// a backslash, x and two digits, while é stays. The usual EEXIST report with exit status 3 is
// given line by line, since the short form has no place for the 3.
const unusual_case unusual_cases[] = {
    {"stderr", with("output 0\n", "warning\n", 0), {"`output 0`", "standard error: `warning`"}},
    {"exit_status", with(expected_report(EEXIST), "", 3), {"`error code 17`", "exited 3"}},
    {"signal",
     with("", "", std::nullopt, SIGSEGV),
     {"nothing on standard output", "killed by signal 11"}},
    {"odd_line", with("output 5\n", "", 0), {"`output 5`"}},
    {"no_final_newline", with("output 0", "", 0), {"`output 0`", "(no newline at the end)"}},
    {"timed_out",
     with("output -1\n", "", std::nullopt, SIGKILL, run_end::timed_out),
     {"failed: the probe was still running after 30000 ms", "`output -1`"}},
    {"bar_and_backslash", with("a|b\\c\n", "", 0), {"`a\\|b\\\\c`"}},
    {"backticks", with("`x``y\n", "", 0), {"``` `x``y ```"}},
    {"not_utf8", with("\xff\xfe ok \xc3\xa9\n", "", 0), {"`\\xff\\xfe ok é`"}},
    {"control_bytes", with(std::string("a\0b\tc\n", 6), "", 0), {"`a\\x00b\\x09c`"}},
    {"html", with("<b>bold</b>\n", "<script>\n", 0), {"`<b>bold</b>`", "`<script>`"}},
    {"lines", with("one\n\ntwo\n", "", 0), {"`one`<br>(an empty line)<br>`two`"}},
};

class markdown_unusual : public testing::TestWithParam<unusual_case> {};

TEST_P(markdown_unusual, is_shown_in_full_in_one_cell_of_one_table)
{
	const unusual_case &c = GetParam();
	const std::string cell = report_cell(c.run);
	size_t at = 0;
	for (const std::string &part : c.shown) {
		// Each search starts behind the part found before, so the parts must come in this order
		// and may not overlap. A miss is fatal below, because adding to npos would wrap the next
		// starting position.
		at = cell.find(part, at);
		ASSERT_NE(at, std::string::npos) << "no " << part << " in " << cell;
		at += part.size();
	}
	EXPECT_EQ(cell.find('\n'), std::string::npos) << cell;

	row r = row_of("odd", {c.run, c.run});
	r.result = outcome::failed;
	r.reason = "a reason | with <b>markup</b>\nand a second line";
	const std::vector<std::string> table =
	    table_lines(markdown_text(host_only({r, answered("tmpfs", EEXIST)})));
	// Header, delimiter and two rows. The reason above brings a bar and a line break of its own,
	// and either one left unescaped would change the number of lines or of cells.
	ASSERT_EQ(table.size(), 4U) << markdown_text(host_only({r}));
	for (const std::string &line : table)
		EXPECT_EQ(cells_of(line).size(), 5U) << line;
}

INSTANTIATE_TEST_SUITE_P(markdown, markdown_unusual, testing::ValuesIn(unusual_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(markdown_text, escapes_what_a_folded_file_holds_in_names_versions_and_releases)
{
	row r = answered("na|me<i>*x*</i>\n", EEXIST);
	r.tools.push_back({"mk|fs", "pkg", "1.0`|`"});
	survey_result result = host_only({r});
	result.host.kernel.release = "6.1|evil\nline";
	kernel_column column;
	column.release = "rel|ease";
	column.accel = "tcg|x";
	column.found.rows = {r};
	result.kernels.push_back(column);
	const std::string markdown = markdown_text(result);
	const std::vector<std::string> table = table_lines(markdown);
	// Header, delimiter and one row, with six cells where a survey of the host alone has five: the
	// added kernel brings a column.
	ASSERT_EQ(table.size(), 3U) << markdown;
	for (const std::string &line : table)
		EXPECT_EQ(cells_of(line).size(), 6U) << line;
	EXPECT_NE(table[2].find("na\\|me\\<i\\>\\*x\\*\\</i\\><br>"), std::string::npos)
	    << table[2];
	EXPECT_NE(table[0].find("rel\\|ease under tcg\\|x"), std::string::npos) << table[0];
	EXPECT_NE(markdown.find("6.1\\|evil<br>line"), std::string::npos) << markdown;
}

TEST(summary, gives_each_answer_with_its_rows_and_the_modes_of_made_directories)
{
	std::vector<row> rows;
	for (const char *name : {"tmpfs", "ramfs", "ext2", "ext3", "ext4", "btrfs"})
		rows.push_back(answered(name, EEXIST));
	// Added ahead of squashfs and the made directories, yet its group is expected last. Likewise
	// the two made directories come before the single EROFS, though squashfs was added first.
	rows.push_back(not_run("xfs"));
	rows.push_back(answered("squashfs", EROFS));
	rows.push_back(made_directory("fat", 0700));
	rows.push_back(made_directory("exfat", 0777));

	const std::vector<answer_group> groups = summarize(rows);
	ASSERT_EQ(groups.size(), 4U);
	EXPECT_EQ(groups[0].answer, "EEXIST (17)");
	EXPECT_EQ(groups[0].rows.size(), 6U);
	EXPECT_EQ(groups[1].answer, "made a directory");
	EXPECT_EQ(groups[1].details, (std::vector<std::string>{"0700", "0777"}));
	EXPECT_EQ(groups[3].answer, "not run");

	const std::string markdown = markdown_text(host_only(rows));
	// The six EEXIST rows are given as a number and the smaller groups by name, with its mode
	// after each directory made.
	EXPECT_NE(markdown.find("Answers: EEXIST (17): 6 rows; made a directory: fat (0700), exfat "
	                        "(0777); EROFS (30): squashfs; not run: xfs\n"),
	          std::string::npos)
	    << markdown;
}

TEST(differs, is_computed_on_what_each_kernel_answered)
{
	// Each row is one case of the comparison: other answers EPERM in the guest, late changes in
	// its second run, ntfs3 is lacking in the guest's kernel, vfat was not run on the host, and
	// only_here and only_there have nothing to be held against. Just other and ntfs3 are expected
	// to differ.
	const survey_result result = with_a_kernel(
	    {answered("same", EEXIST), answered("other", EEXIST), answered("late", EEXIST),
	     answered("ntfs3", EEXIST), not_run("vfat"), answered("only_here", EEXIST)},
	    {answered("same", EEXIST), answered("other", EPERM),
	     row_of("late", {usual_run(EEXIST), usual_run(EPERM)}), lacking("ntfs3"),
	     made_directory("vfat", 0777), answered("only_there", EEXIST)});
	// Only the first run is compared; a guest whose kernel could not run a
	// row differs, but what this machine could not run is its own lack.
	EXPECT_EQ(rows_that_differ(result), (std::vector<std::string>{"other", "ntfs3"}));
	// The host's order comes first, and a row known to the guest alone is added at the end.
	EXPECT_EQ(row_names(result), (std::vector<std::string>{"same", "other", "late", "ntfs3",
	                                                       "vfat", "only_here", "only_there"}));
	const std::string markdown = markdown_text(result);
	EXPECT_NE(markdown.find("| other **(differs)** |"), std::string::npos) << markdown;
	EXPECT_NE(markdown.find("Differs between the kernels: other, ntfs3."), std::string::npos);
	EXPECT_NE(markdown.find("| only_there |  | not in this survey |"), std::string::npos)
	    << markdown;

	// Nor does a guest differ where it lacked something other than its
	// kernel's: a guest with too little memory for cryfs.
	EXPECT_TRUE(rows_that_differ(with_a_kernel({answered("cryfs", EEXIST)}, {not_run("cryfs")}))
	                .empty());

	// A kernel that gave no rows differs in nothing.
	EXPECT_TRUE(
	    rows_that_differ(with_a_kernel({answered("a", EEXIST)}, {}, outcome::failed)).empty());
	EXPECT_NE(markdown_text(with_a_kernel({answered("a", EEXIST)}, {answered("a", EEXIST)}))
	              .find("No row differs between the kernels."),
	          std::string::npos);
}

// What a survey concludes, and how it exits: a script tells a finding from
// a breakage by the status alone.
struct verdict_case {
	const char *name;
	survey_result result;
	int status;
	const char *said;  // a line of the summary; empty: no verdict line at all
};

void PrintTo(const verdict_case &c, std::ostream *os)
{
	*os << c.name;
}

// kernel_fault decides how a failed row counts: a kernel that oopsed is a finding and makes the
// row differ, while a mkfs that failed says nothing of the kernel and gives exit_trouble.
row failed_row(const std::string &name, bool kernel_fault)
{
	row r = row_of(name, {});
	r.result = outcome::failed;
	r.reason = kernel_fault ? "the guest kernel oopsed: BUG" : "mkfs.xfs exited 1";
	r.kernel_fault = kernel_fault;
	return r;
}

// A survey of another machine, folded in beside a guest.
survey_result with_a_machine(std::vector<row> host, std::vector<row> guest,
                             std::vector<row> machine)
{
	survey_result all = with_a_kernel(std::move(host), std::move(guest));
	kernel_column &other = all.kernels.emplace_back();
	other.label = "warm";
	// With guest false, a vfat that this machine's kernel lacks leaves the verdict alike, while
	// the same row in a guest counts as differing.
	other.guest = false;
	other.found.rows = std::move(machine);
	return all;
}

// A guest not run is exit_alike, with its reason in the line that says nothing could be compared;
// a guest that failed is exit_trouble. The host's failed xfs also gives trouble, though tmpfs
// agrees and the guest answered xfs. The last two cases put the same lacking vfat once in a folded
// machine and once in a guest, and end alike and differ.
const verdict_case verdict_cases[] = {
    {"this_machine_alone", host_only({answered("tmpfs", EEXIST), not_run("xfs")}), exit_alike, ""},
    {"alike", with_a_kernel({answered("tmpfs", EEXIST)}, {answered("tmpfs", EEXIST)}), exit_alike,
     "- No row differs between the kernels.\n"},
    {"differ", with_a_kernel({answered("tmpfs", EEXIST)}, {answered("tmpfs", EPERM)}), exit_differ,
     "- Differs between the kernels: tmpfs.\n"},
    {"a_guest_not_run",
     [] {
	     survey_result r = with_a_kernel({answered("tmpfs", EEXIST)}, {}, outcome::not_run);
	     r.kernels[0].reason = "no 9p in this kernel";
	     return r;
     }(),
     exit_alike,
     "- Nothing could be compared: fewer than two columns answered; 6.12.0-test (no 9p in "
     "this kernel).\n"},
    {"a_guest_that_did_not_answer",
     [] {
	     survey_result r = with_a_kernel({answered("tmpfs", EEXIST)}, {}, outcome::failed);
	     r.kernels[0].reason = "the guest did not power off within 600 s";
	     return r;
     }(),
     exit_trouble,
     "- Could not be asked: 6.12.0-test: the guest did not power off within 600 s.\n"},
    {"a_kernel_that_oopsed_under_a_row",
     with_a_kernel({answered("tmpfs", EEXIST), answered("ksmbd", EEXIST)},
                   {answered("tmpfs", EEXIST), failed_row("ksmbd", true)}),
     exit_differ, "- Differs between the kernels: ksmbd.\n"},
    {"a_row_that_could_not_be_made",
     with_a_kernel({answered("tmpfs", EEXIST), failed_row("xfs", false)},
                   {answered("tmpfs", EEXIST), answered("xfs", EEXIST)}),
     exit_trouble, "- Could not be asked: 6.1.0-test: xfs: mkfs.xfs exited 1.\n"},
    {"a_machine_folded_in_lacks_what_its_kernel_lacks",
     with_a_machine({answered("tmpfs", EEXIST), answered("vfat", 0)},
                    {answered("tmpfs", EEXIST), answered("vfat", 0)},
                    {answered("tmpfs", EEXIST), lacking("vfat")}),
     exit_alike, "- No row differs between the kernels.\n"},
    {"a_guest_lacks_what_its_kernel_lacks",
     with_a_kernel({answered("tmpfs", EEXIST), answered("vfat", 0)},
                   {answered("tmpfs", EEXIST), lacking("vfat")}),
     exit_differ, "- Differs between the kernels: vfat.\n"},
};

class survey_verdict : public testing::TestWithParam<verdict_case> {};

TEST_P(survey_verdict, is_said_and_exits_with_its_status)
{
	const verdict_case &c = GetParam();
	EXPECT_EQ(exit_status_of(verdict_of(c.result)), c.status);
	const std::string markdown = markdown_text(c.result);
	// The else belongs to this if although a macro stands between, as googletest's assertions are
	// written to keep it so. With nothing to be said, the words searched for must be absent;
	// differ would also catch a table row marked as differing.
	if (*c.said != '\0')
		EXPECT_NE(markdown.find(c.said), std::string::npos) << markdown;
	else
		for (const char *line : {"differ", "compared", "Could not be asked"})
			EXPECT_EQ(markdown.find(line), std::string::npos) << markdown;
	// The same from the JSON, as a fold reads it.
	const survey_result read_back = survey_from_json_text(survey_json_text(c.result));
	// The verdict is worked out anew from what was read, so a kernel_fault or guest flag that the
	// JSON dropped would change the status here.
	EXPECT_EQ(exit_status_of(verdict_of(read_back)), c.status);
	EXPECT_EQ(markdown_text(read_back), markdown);
}

INSTANTIATE_TEST_SUITE_P(results, survey_verdict, testing::ValuesIn(verdict_cases),
                         [](const testing::TestParamInfo<verdict_case> &info) {
	                         return std::string(info.param.name);
                         });

// What would run the rows that this machine could not, said once a kind.
TEST(advice, names_what_would_run_the_rows_not_run)
{
	auto needing = [](const std::string &name, need_kind kind, const std::string &what) {
		row r = not_run(name);
		r.need = kind;
		r.lacks = what;
		return r;
	};
	// The tool rows come after vfat here, but the advice on tools is expected before that on the
	// kernel, so its order is not that of the rows. The answered tmpfs adds to no count.
	const std::vector<row> rows = {needing("xfs", need_kind::root, ""),
	                               needing("ext4", need_kind::root, ""),
	                               needing("vfat", need_kind::kernel, "vfat"),
	                               needing("bindfs", need_kind::tool, "bindfs"),
	                               needing("sshfs", need_kind::tool, "sshfs"),
	                               answered("tmpfs", EEXIST)};
	std::vector<std::string> said;
	for (const advice &a : advice_for(rows))
		said.push_back(advice_text(a));
	EXPECT_EQ(said,
	          (std::vector<std::string>{
	              "2 rows need root: run as root, or add --kernel 6.12 to ask them in a guest",
	              "2 rows need programs not installed here: apt install bindfs sshfs",
	              "1 row needs what this kernel lacks (vfat): add --kernel 6.12 to ask it "
	              "in a guest"}));
	EXPECT_NE(markdown_text(host_only(rows))
	              .find("- 2 rows need root: run as root, or add "
	                    "--kernel 6.12 to ask them in a guest\n"),
	          std::string::npos);

	// Beside a guest, which runs as root on a kernel of its own, what is left
	// to say here is the tools; a guest's lack of memory is ours to make
	// good, and its kernel's an answer.
	const survey_result guest =
	    with_a_kernel({answered("cryfs", EEXIST), needing("xfs", need_kind::root, ""),
	                   needing("bindfs", need_kind::tool, "bindfs")},
	                  {needing("cryfs", need_kind::memory, "cryfs"),
	                   needing("vfat", need_kind::kernel, "vfat")});
	// Left out are the host's xfs, which needs root, and the guest's vfat, which its kernel lacks.
	// What the guest lacked in memory is said with its release in front; the host's line has no
	// such prefix.
	EXPECT_EQ(
	    advice_lines(guest),
	    (std::vector<std::string>{"1 row needs programs not installed here: apt install bindfs",
	                              "6.12.0-test: 1 row needs more memory than the guest had "
	                              "(cryfs): add --guest-memory 4096"}));
}

class fold : public scratch {
protected:
	std::string file(const std::string &name, const std::string &text) const
	{
		std::string path = base_ + "/" + name;
		// The temporary stream is destroyed at the end of this statement, which flushes and closes
		// the file before its path is handed back.
		std::ofstream(path) << text;
		return path;
	}
};

TEST_F(fold, keeps_every_row_of_every_file_and_folds_a_file_given_twice_once)
{
	survey_result first = host_only({answered("tmpfs", EEXIST), not_run("xfs")});
	survey_result second = host_only({answered("tmpfs", EPERM), answered("vfat", 0)});
	second.host.kernel.release = "6.12.0-test";
	const std::string a = file("a.json", survey_json_text(first));
	const std::string b = file("b.json", survey_json_text(second));

	std::vector<std::string> notes;
	// The first file becomes the host's part and the second a column beside it. The third entry
	// repeats the first, path and label alike, and must leave a note but no column, hence one
	// kernel in the result.
	const survey_result folded = fold_surveys({{a, ""}, {b, ""}, {a, ""}}, notes);
	EXPECT_EQ(notes, (std::vector<std::string>{"--fold " + a + ": given twice; folded once"}));
	ASSERT_EQ(folded.kernels.size(), 1U);
	EXPECT_EQ(folded.kernels[0].release, "6.12.0-test");
	EXPECT_EQ(row_names(folded), (std::vector<std::string>{"tmpfs", "xfs", "vfat"}));
	// xfs was not run in the first file and is absent from the second, and vfat is absent from the
	// first, so tmpfs alone has two answers to compare: EEXIST and EPERM.
	EXPECT_EQ(rows_that_differ(folded), (std::vector<std::string>{"tmpfs"}));
}

TEST_F(fold, names_the_file_that_is_no_survey)
{
	const std::string good = file("good.json", survey_json_text(host_only({})));
	const std::string bad = file("bad.json", R"({"rows": null})");
	std::vector<std::string> notes;
	try {
		fold_surveys({{good, ""}, {bad, ""}}, notes);
		FAIL() << "folded " << bad;
	} catch (const fold_error &e) {
		const std::string said = e.what();
		// A backward search from position 0 can match nowhere but at the start, so this asks that
		// the message begin with the path of the second file, not of the good one before it.
		EXPECT_EQ(said.rfind(bad + ": not the JSON of a survey: ", 0), 0U) << said;
		EXPECT_EQ(said.find('\n'), std::string::npos) << said;
		EXPECT_EQ(said.find("json.exception"), std::string::npos) << said;
	}
}

}  // namespace
