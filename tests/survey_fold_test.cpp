// SPDX-License-Identifier: ISC
// Black-box tests of link_dir_probe_survey's --fold: surveys written before,
// a machine's and its kernels', folded into one table that marks what
// differs, and files of any other shape refused in one line.

#include <gtest/gtest.h>

#include "skip.h"

// Without the survey, survey_host_test.cpp says why.
#ifdef LINK_DIR_PROBE_SURVEY_PATH

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "gfm.h"
#include "json.h"
#include "results.h"
#include "survey_harness.h"

namespace {

using namespace probe_lab;
using namespace survey_test;
using json = nlohmann::json;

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
	return json::parse(survey_text("6.1.0-1-amd64", {{"tmpfs", EEXIST}}));
}

json with_run_field(const char *field, const json &value)
{
	json doc = good_survey();
	doc["rows"][0]["runs"][0][field] = value;
	return doc;
}

// The first row twice, or left without its runs.
json spoiled_rows(bool twice)
{
	json doc = good_survey();
	if (twice)
		doc["rows"].push_back(doc["rows"][0]);
	else
		doc["rows"][0]["runs"] = json::array();
	return doc;
}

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
	std::ofstream(base_ + "/good.json") << good_survey().dump();
	std::ofstream(base_ + "/bad.json") << c.text;

	const run_result got = run({"--fold", "good.json", "--fold", "bad.json"});

	EXPECT_EQ(got.out, "");
	EXPECT_EQ(got.status, "exited 2");
	EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
	EXPECT_EQ(got.err.rfind("link_dir_probe_survey: --fold bad.json: ", 0), 0U) << got.err;
	EXPECT_NE(got.err.find(c.named), std::string::npos) << got.err;
	EXPECT_EQ(got.err.find("exception"), std::string::npos) << got.err;
}

TEST_F(survey, refuses_to_fold_a_file_larger_than_any_survey_writes)
{
	std::ofstream(base_ + "/good.json") << good_survey().dump();
	// Sparse: its size is all that it is refused for, before it is read.
	ASSERT_EQ(truncate((base_ + "/good.json").c_str(), off_t{3} << 30), 0);

	const run_result got = run({"--fold", "good.json"});

	EXPECT_EQ(got.status, "exited 2");
	EXPECT_EQ(got.err, "link_dir_probe_survey: --fold good.json: 3072 MiB, more than the 1024 "
	                   "MiB that a survey's JSON takes\n");
}

INSTANTIATE_TEST_SUITE_P(survey, survey_bad_fold, testing::ValuesIn(bad_folds),
                         [](const testing::TestParamInfo<bad_fold> &info) {
	                         return std::string(info.param.name);
                         });

TEST_F(survey, folds_two_kernels_into_one_table_and_marks_what_differs)
{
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
	EXPECT_EQ(table_lines(got.out),
	          (std::vector<std::string>{header, "|---|---|---|---|---|---|",
	                                    "| tmpfs | the kernel | " + exists + " | " + exists +
	                                        " | nothing | " + exists + " |",
	                                    "| ext4 **(differs)** | the kernel | " + refused +
	                                        " | " + refused + " | nothing | " + exists + " |",
	                                    "| vfat |  | not in this survey | | | 0 |"}))
	    << got.out;
	EXPECT_EQ(got.err, "");
	EXPECT_EQ(got.status, "exited 1");
}

// A machine folded in beside a survey of its own guest: what that machine's
// kernel could not run is its lack, and differs in nothing, as in the run.
TEST_F(survey, folds_a_machine_as_its_run_decides)
{
	const auto lacking_vfat = [](findings &found) {
		row &r = found.rows.emplace_back();
		r.name = r.kernel_file_system = r.lacks = "vfat";
		r.result = outcome::not_run;
		r.need = need_kind::kernel;
		r.reason = kernel_lacks("vfat");
	};
	survey_result all = survey_from_json_text(survey_text("6.18.44-test", {{"tmpfs", EEXIST}}));
	lacking_vfat(all.host);
	kernel_column &guest = all.kernels.emplace_back();
	guest.source = "6.12";
	guest.release = "6.12.121+deb12-amd64";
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
	const run_result both =
	    run({"--fold", "all.json", "--fold", "warm.json", "--label", "warm"});

	for (const run_result *got : {&alone, &both}) {
		EXPECT_NE(got->out.find("- No row differs between the kernels.\n"),
		          std::string::npos)
		    << got->out;
		EXPECT_EQ(got->status, "exited 0") << got->err;
	}
	EXPECT_NE(both.out.find("| 6.12.121+deb12-amd64 | warm |\n"), std::string::npos)
	    << both.out;
}

}  // namespace

#endif
