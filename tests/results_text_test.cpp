// SPDX-License-Identifier: ISC
// The text view for terminals, on results made by hand: whatever the rows
// hold, every line fits the width, the answers come first and aligned, and
// the notes below the table keep what the cells could not.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "results.h"
#include "results_hand_made.h"
#include "text.h"
#include "utf8.h"

namespace {

using namespace probe_lab;
using namespace hand_made;

std::vector<std::string> lines_in(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

// Its words, with one space between each, whatever the lines were.
std::string as_prose(const std::string &text)
{
	std::istringstream in(text);
	std::string prose;
	for (std::string word; in >> word;)
		prose += (prose.empty() ? "" : " ") + word;
	return prose;
}

// Its characters but spaces and newlines, however it was wrapped or broken.
std::string unspaced(std::string text)
{
	text.erase(
	    std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\n'; }),
	    text.end());
	return text;
}

// What a probe gone wrong might print: lines of every kind, one of them
// far wider than any terminal.
const std::string odd_output = "first line\n"
                               "\ttab, bell \a and a stray byte \xff\n"
                               "\n"
                               "back\\slash and \\x41 as text · é\n" +
                               std::string(300, 'w') + "\n" + "no newline at the end";

run_record odd_run()
{
	return with(odd_output, "a warning\non two lines\n", 3);
}

const std::string long_name = "a name \x1b[31m from a folded file " + std::string(150, 'n');

// Six tools a row, with long versions, as the NFS rows have, each row's
// from a package of its own.
std::vector<tool_used> many_tools(size_t i)
{
	std::vector<tool_used> tools;
	for (const char *program :
	     {"rpcbind", "mount", "exportfs", "rpc.mountd", "rpc.nfsd", "mount.nfs"})
		tools.push_back({program, "package-" + std::to_string(i), "1:2.6.2-4+deb12u1"});
	return tools;
}

// 67 rows, each kind of answer among them, under the host and two guests.
survey_result full_survey(size_t guests)
{
	std::vector<row> host;
	std::vector<row> guest;
	for (size_t i = 0; i < 67; ++i) {
		const std::string name = "file_system_" + std::to_string(i);
		row r = i % 7 == 3 ? made_directory(name, 0755) : answered(name, EEXIST);
		if (i % 5 == 1) {
			r = not_run(name);
			r.reason =
			    "needs 640 MiB of memory for cryfs, not 337, and a great deal more "
			    "besides that this machine does not have";
		}
		if (i % 11 == 4)
			r.runs = {odd_run(), odd_run()};
		r.tools = many_tools(i);
		host.push_back(r);
		guest.push_back(i % 13 == 2 ? answered(name, EPERM) : r);
	}
	// A name that only a folded file could give, in every part of the table.
	host.push_back(answered(long_name, EEXIST));
	survey_result result = with_a_kernel(host, guest);
	for (size_t g = 1; g < guests; ++g) {
		kernel_column column = result.kernels[0];
		column.label = "a folded machine whose label is long " + std::to_string(g);
		column.accel = "tcg";
		result.kernels.push_back(column);
	}
	return result;
}

struct width_case {
	const char *name;
	size_t guests;
	size_t width;
};

void PrintTo(const width_case &c, std::ostream *os)
{
	*os << c.name;
}

const width_case width_cases[] = {
    {"two_guests", 2, text_width},
    {"two_guests_at_80", 2, 80},
    {"seven_guests_in_parts", 7, text_width},
    {"two_guests_at_40", 2, 40},
};

class text_width_test : public testing::TestWithParam<width_case> {};

TEST_P(text_width_test, every_line_fits_and_shows_no_raw_byte)
{
	const width_case &c = GetParam();
	const std::string text = text_view(full_survey(c.guests), c.width);
	EXPECT_TRUE(valid_utf8(text));
	for (const std::string &line : lines_in(text)) {
		EXPECT_LE(display_width(line), c.width) << line;
		EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char b) {
			return b == '\x7f' || (b >= 0 && b < ' ');
		})) << line;
	}
	// Every row and every column is there, and no cell was left out.
	for (size_t i = 0; i < 67; ++i)
		EXPECT_NE(text.find("\nfile_system_" + std::to_string(i) + " "), std::string::npos)
		    << i;
	EXPECT_NE(as_prose(text).find(
	              "package-66 1:2.6.2-4+deb12u1 (rpcbind, mount, exportfs, rpc.mountd, "
	              "rpc.nfsd, mount.nfs)"),
	          std::string::npos);
	// Said whole, once.
	const size_t note = text.find("] a row's name:\n");
	EXPECT_NE(unspaced(text.substr(note)).find(unspaced(printable(long_name))),
	          std::string::npos)
	    << text;
	EXPECT_EQ(text.find("] a row's name:", note + 1), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(text_view, text_width_test, testing::ValuesIn(width_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The table's line for a row, and the lines of its cells that wrapped.
std::string table_line(const std::string &text, const std::string &name)
{
	for (const std::string &line : lines_in(text))
		if (line.rfind(name + " ", 0) == 0)
			return line;
	return "";
}

TEST(text_view, gives_the_answers_first_and_the_rest_only_where_it_is_not_the_usual)
{
	row late = row_of("late", {usual_run(EEXIST), usual_run(EPERM)});
	row gone = answered("gone", EEXIST);
	gone.runs.back().left.reset();
	row xfs = not_run("xfs");
	xfs.need = need_kind::tool;
	xfs.lacks = "xfsprogs";
	const survey_result result =
	    with_a_kernel({answered("tmpfs", EEXIST), made_directory("fat", 0700), late, gone, xfs},
	                  {answered("tmpfs", EPERM), made_directory("fat", 0700), late, gone,
	                   answered("xfs", EEXIST)});
	const std::string text = text_view(result);

	const std::vector<std::string> lines = lines_in(text);
	const auto heading = std::find_if(lines.begin(), lines.end(), [](const std::string &l) {
		return l.rfind("file system ", 0) == 0;
	});
	ASSERT_NE(heading, lines.end()) << text;
	const size_t host_at = heading->find("6.1.0-test");
	const size_t guest_at = heading->find("6.12.0-test");
	ASSERT_LT(host_at, guest_at) << *heading;

	// Each answer in its column, under its heading.
	const std::string tmpfs = table_line(text, "tmpfs");
	EXPECT_EQ(tmpfs.find("EEXIST (17)"), host_at) << tmpfs;
	EXPECT_EQ(tmpfs.find("EPERM (1)"), guest_at) << tmpfs;
	EXPECT_EQ(tmpfs.rfind("tmpfs (differs) ", 0), 0U) << tmpfs;
	// A directory made, and EEXIST after it, is as usual: no mark.
	EXPECT_EQ(table_line(text, "fat").find('['), std::string::npos) << text;
	EXPECT_EQ(table_line(text, "xfs").find("not run: needs mkfs.xfs (xfsprogs)"), host_at);

	// A second run that said otherwise, and a path left otherwise than its
	// answer has it, are marked and said below, in each column.
	EXPECT_EQ(table_line(text, "late").find("EEXIST (17) [1]"), host_at) << text;
	EXPECT_NE(text.find("[1] late under 6.1.0-test, 6.12.0-test:\n    second run: EPERM (1)\n"),
	          std::string::npos)
	    << text;
	EXPECT_NE(text.find("[2] gone under 6.1.0-test, 6.12.0-test:\n    left at " +
	                    std::string(link_path) + ": nothing\n"),
	          std::string::npos)
	    << text;

	// Then the notes, and the verdict last.
	EXPECT_LT(text.find("\n[1] "), text.find("\nDiffers between the kernels: tmpfs.\n"));
	EXPECT_EQ(lines.back(), "1 row needs programs not installed here: apt install xfsprogs")
	    << text;
}

// The note's lines of what the probe printed, each put back together from
// the pieces that the width broke it into.
std::vector<std::string> verbatim_lines(const std::string &text)
{
	std::vector<std::string> found;
	for (const std::string &line : lines_in(text)) {
		if (line.rfind("    | ", 0) == 0)
			found.push_back(line.substr(6));
		else if (line.rfind("    + ", 0) == 0 && !found.empty())
			found.back() += line.substr(6);
	}
	return found;
}

TEST(text_view, keeps_an_unusual_report_in_full_in_a_note_and_a_short_cell)
{
	row odd = row_of("odd", {odd_run(), odd_run()});
	odd.result = outcome::failed;
	odd.reason = "the teardown could not unmount it";
	const std::string text = text_view(host_only({odd, answered("tmpfs", EEXIST)}), 60);

	EXPECT_EQ(table_line(text, "odd"), "odd          something else [1]") << text;
	const size_t note = text.find("\n[1] odd under 6.1.0-test:\n");
	ASSERT_NE(note, std::string::npos) << text;
	const std::string below = text.substr(note);
	std::vector<std::string> expected;
	for (const std::string &line : lines_of(odd_output, cut::lines))
		expected.push_back(printable(line));
	expected.emplace_back("a warning");
	expected.emplace_back("on two lines");
	EXPECT_EQ(verbatim_lines(below), expected) << below;
	EXPECT_EQ(expected[1], "\\x09tab, bell \\x07 and a stray byte \\xff");
	EXPECT_EQ(expected[3], "back\\\\slash and \\\\x41 as text · é");
	for (const char *said : {"first run, standard output:", "(no newline at the end)",
	                         "first run, standard error:", "first run: exited 3",
	                         "failed: the teardown could not unmount it"})
		EXPECT_NE(below.find(said), std::string::npos) << said << "\n" << below;
	// The second run said the same, and is not said again.
	EXPECT_EQ(below.find("second run"), std::string::npos) << below;
}

TEST(text_view, puts_a_cell_too_long_for_its_column_in_a_note)
{
	row r = not_run("xfs");
	r.reason = std::string(400, 'x') + " the end";
	// A harness's log as a reason: its start alone, and how much more.
	row log = not_run("sshfs");
	log.reason = std::string(5000, 'y');
	const std::string text = text_view(host_only({r, log}), 40);
	const std::vector<std::string> lines = lines_in(text);
	const auto at = std::find_if(lines.begin(), lines.end(),
	                             [](const std::string &l) { return l.rfind("xfs ", 0) == 0; });
	ASSERT_NE(at, lines.end()) << text;
	EXPECT_NE(at[2].find("… [1]"), std::string::npos) << text;
	EXPECT_EQ(at[3].rfind("sshfs ", 0), 0U) << text;
	EXPECT_NE(text.find("[1] xfs under 6.1.0-test:\n    not run:\n    xxxx"), std::string::npos)
	    << text;
	EXPECT_NE(text.find("x the end\n"), std::string::npos) << text;
	EXPECT_NE(text.find("[2] sshfs under 6.1.0-test:\n    not run:\n    yyyy"),
	          std::string::npos)
	    << text;
	EXPECT_NE(as_prose(text).find(
	              "yyy and 2961 characters more: --markdown and --json show them all"),
	          std::string::npos)
	    << text;
}

}  // namespace
