// SPDX-License-Identifier: ISC
// The survey's progress line, from states written by hand: what it says of
// the rows and of each guest, and how it fits a terminal's width.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "kernels.h"
#include "progress.h"

namespace {

using namespace probe_lab;

// Feeds hand-written states to progress_text and hand-written lines to fit_to_columns, and
// compares the strings that come back. Two tables drive the parameterized suites, so a new case is
// a new table entry; with_guests fills in the counts that its guests imply. The last test stands
// apart: it walks the numbers of guest_phase and holds their names against the list in the manual
// page, so that a phase added on one side alone fails.
progress_state with_guests(std::vector<guest_status> guests, size_t done = 0)
{
	progress_state state;
	state.rows_done = state.rows_total = 23;
	// Counted while the vector still holds its guests: after the move below, its size would no
	// longer tell. One guest with done = 1 gives guests 1/2.
	state.guests_total = guests.size() + done;
	state.guests_done = done;
	state.guests = std::move(guests);
	return state;
}

struct text_case {
	const char *name;
	progress_state state;
	std::string text;
};

// A guest's values are its name, phase, seconds, rows done and rows in all: 95, 23, 67 reads as
// rows 23/67, 95 s. In the C1 case the bytes c2 9b are one character and become one question mark,
// while ff and the unfinished c3 give one each; the literal is split there because the hex escape
// would otherwise swallow the 2 that follows.
const text_case text_cases[] = {
    {"rows_alone", {3, 5, {}, {}, {}, {}, 0, 0}, "rows 3/5"},
    {"rows_under_way",
     {12, 23, {"xfs", "btrfs"}, {"ext4"}, {"vfat"}, {}, 0, 0},
     "rows 12/23 · making: xfs btrfs · probing: ext4 · clearing: vfat"},
    {"guest_booting", with_guests({{"6.12", "boot", 34, 0, 0}}, 1),
     "rows 23/23, guests 1/2 · 6.12: boot 34 s"},
    {"guest_in_its_rows", with_guests({{"6.12", "rows", 95, 23, 67}}),
     "rows 23/23, guests 0/1 · 6.12: rows 23/67, 95 s"},
    {"guest_in_its_rows_none_answered", with_guests({{"6.1", "rows", 0, 0, 67}}),
     "rows 23/23, guests 0/1 · 6.1: rows 0/67, 0 s"},
    {"guests_side_by_side_before_the_rows",
     [] {
	     progress_state state =
	         with_guests({{"6.1.0-31-amd64", "start", 0, 0, 0}, {"5.10", "fetch", 12, 0, 0}});
	     state.rows_done = 4;
	     state.probing = {"tmpfs"};
	     return state;
     }(),
     "rows 4/23, guests 0/2 · 6.1.0-31-amd64: start 0 s · 5.10: fetch 12 s · probing: tmpfs"},
    // Names from --kernel or a package's own: nothing of theirs reaches the
    // terminal as a control, but a character of UTF-8 stays itself.
    {"guest_name_with_escapes", with_guests({{"\033]0;owned\007\r\n", "boot", 1, 0, 0}}),
     "rows 23/23, guests 0/1 · ?]0;owned???: boot 1 s"},
    {"guest_name_with_c1_control_and_stray_bytes",
     with_guests({{"a\xc2\x9b"
                   "2J\xff\xc3",
                   "boot", 1, 0, 0}}),
     "rows 23/23, guests 0/1 · a?2J??: boot 1 s"},
    {"guest_name_in_utf8", with_guests({{"noyau-é·…", "boot", 1, 0, 0}}),
     "rows 23/23, guests 0/1 · noyau-é·…: boot 1 s"},
};

class progress_text_of : public testing::TestWithParam<text_case> {};

TEST_P(progress_text_of, says_the_rows_and_each_guests_phase_time_and_rows)
{
	EXPECT_EQ(progress_text(GetParam().state), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(progress, progress_text_of, testing::ValuesIn(text_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct fit_case {
	const char *name;
	std::string line;
	size_t columns;
	std::string shown;
};

// The ellipsis takes a column of its own: eight columns cut to seven keep six characters and the
// dots. A wide character is dropped whole, so 日本語 in four columns fills just three, 2 + 1.
const fit_case fit_cases[] = {
    {"shorter", "rows 1/2", 80, "rows 1/2"},
    {"exactly_as_wide", "rows 1/2", 8, "rows 1/2"},
    {"one_too_long", "rows 1/2", 7, "rows 1…"},
    {"dots_take_a_column", "a · b · c", 9, "a · b · c"},
    {"never_within_a_character", "ééééé", 4, "ééé…"},
    {"wide_characters_take_two", "日本語", 5, "日本…"},
    {"no_room_beside_a_wide_one", "日本語", 4, "日…"},
    {"one_column", "rows 1/2", 1, "…"},
    {"no_column", "rows 1/2", 0, ""},
};

class fit_of : public testing::TestWithParam<fit_case> {};

TEST_P(fit_of, keeps_the_line_within_the_columns)
{
	EXPECT_EQ(fit_to_columns(GetParam().line, GetParam().columns), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(progress, fit_of, testing::ValuesIn(fit_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The line names a guest's phase as the manual page lists it, each of them.
TEST(progress_phases, are_those_that_the_manual_page_lists)
{
	std::ifstream page(SURVEY_MANUAL_PAGE);
	ASSERT_TRUE(page) << SURVEY_MANUAL_PAGE;
	// Its words, each once spaced: the sentence may break anywhere.
	std::string text;
	for (std::string word; page >> word;)
		text += word + " ";
	const std::string lead = "each guest's phase (";
	const size_t at = text.find(lead);
	// Fatal, since npos plus the lead's 20 characters would wrap to 19 and the list would be read
	// from there.
	ASSERT_NE(at, std::string::npos) << "no list of phases in " << SURVEY_MANUAL_PAGE;
	const size_t start = at + lead.size();
	std::string list = text.substr(start, text.find(')', start) - start);
	std::replace(list.begin(), list.end(), ',', ' ');
	std::set<std::string> listed;
	std::istringstream words(list);
	for (std::string word; words >> word;)
		listed.insert(word);

	std::set<std::string> named;
	// Goes by the enumerators' numbers, from start up to but without done, so a phase numbered
	// outside that range would escape the comparison.
	for (int phase = static_cast<int>(guest_phase::start);
	     phase < static_cast<int>(guest_phase::done); ++phase)
		named.insert(phase_name(static_cast<guest_phase>(phase)));
	EXPECT_EQ(named, listed);
}

}  // namespace
