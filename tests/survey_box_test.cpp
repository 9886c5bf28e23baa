// SPDX-License-Identifier: ISC
// The probe's box, tried by a stand-in probe that does what a probe should
// not: nothing that it starts outlives its run, it reaches nothing of the
// survey's or of another row's, and what it writes is bounded.

#include <gtest/gtest.h>

#include "skip.h"

// Without the survey, survey_host_test.cpp says why.
#ifdef LINK_DIR_PROBE_SURVEY_PATH

#include <nlohmann/json.hpp>

#include <csignal>
#include <set>
#include <sstream>

#include <sys/resource.h>
#include <sys/wait.h>

#include "file_systems.h"
#include "holder.h"
#include "survey_harness.h"

namespace survey_test {

namespace {

using nlohmann::json;

// Loop devices whose backing file has lost its path: the kernel names it
// from the root of a scratch that was cut loose, which only a reboot frees.
std::set<std::string> loose_loop_devices()
{
	std::set<std::string> loose;
	for (const auto &entry : std::filesystem::directory_iterator("/sys/block")) {
		const std::string name = entry.path().filename();
		std::string backing;
		if (name.rfind("loop", 0) == 0 &&
		    read_file(entry.path().string() + "/loop/backing_file", backing) &&
		    backing.find('/', 1) == std::string::npos)
			loose.insert(name);
	}
	return loose;
}

// Those loose now that were not before, and stay so: another test's row
// may hold one for a moment, named from its own namespace's root as a
// loose one is, where a loose one stays for good.
std::set<std::string> loose_since(const std::set<std::string> &before)
{
	std::set<std::string> added;
	poll_until(milliseconds(10'000), [&] {
		added.clear();
		for (const std::string &device : loose_loop_devices())
			if (!before.contains(device))
				added.insert(device);
		return added.empty();
	});
	return added;
}

// The kernel's threads that a mounted xfs or ext4 keeps, by their device.
std::set<std::string> file_system_threads()
{
	std::set<std::string> found;
	for (const auto &[pid, entry] : process_table())
		if (entry.name.rfind("xfsaild/", 0) == 0 || entry.name.rfind("jbd2/", 0) == 0)
			found.insert(entry.name);
	return found;
}

// The rows that this machine can make, of those that show most: a tmpfs
// and a ramfs, a loop device's, a FUSE server's.
std::vector<std::string> rows_here(std::initializer_list<const char *> names)
{
	std::vector<std::string> here;
	for (const char *name : names)
		if (why_not(*find_file_system(name)).empty())
			here.emplace_back(name);
	return here;
}

class survey_box : public survey {
protected:
	void SetUp() override
	{
		survey::SetUp();
		rows_ = rows_here({"tmpfs", "ramfs", "xfs", "ext4", "bindfs"});
		if (std::find(rows_.begin(), rows_.end(), "tmpfs") == rows_.end())
			SKIP_FOR_WANT_OF("tmpfs " + why_not(*find_file_system("tmpfs")));
	}

	// The survey of rows_ with the stand-in trying what; its rows' JSON.
	json survey_trying(const std::string &what)
	{
		std::vector<std::string> args = {"--json", "--jobs", "8", "--probe",
		                                 BOX_TESTER_PATH};
		args.insert(args.end(), rows_.begin(), rows_.end());
		got_ = run(args, {{"BOX_TRY", what}, {"LINK_DIR_PROBE", LINK_DIR_PROBE_PATH}});
		EXPECT_EQ(got_.status, "exited 0") << got_.err;
		return json::parse(got_.out)["rows"];
	}

	std::vector<std::string> rows_;
	run_result got_;
};

// Every row answered as the probe answers, and what the stand-in said of
// its row's runs, each once.
void expect_answered(const json &rows, std::vector<std::string> &said)
{
	for (const json &r : rows) {
		EXPECT_EQ(r["outcome"], "ran") << r["name"] << ": " << r.value("reason", "");
		ASSERT_EQ(r["runs"].size(), 2U) << r["name"];
		for (const json &run : r["runs"]) {
			EXPECT_EQ(run["stdout"], expected_report(EEXIST)) << r["name"];
			said.push_back(run["stderr"]);
		}
	}
}

}  // namespace

class survey_box_escape : public survey_box, public testing::WithParamInterface<const char *> {};

TEST_P(survey_box_escape, outlives_not_its_run)
{
	const json rows = survey_trying(GetParam());

	std::vector<std::string> said;
	expect_answered(rows, said);
	// Gone as the survey ends, not some time after.
	EXPECT_EQ(names_of(processes_started_under(tmp_)), std::vector<std::string>{});
	EXPECT_EQ(entries_below(tmp_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(survey, survey_box_escape,
                         testing::Values("setsid", "setpgid", "double_fork", "subreaper",
                                         "fork_storm"));

TEST_F(survey_box, shows_no_other_row_and_keeps_every_row_whole)
{
	const std::set<std::string> loose_before = loose_loop_devices();

	const json rows = survey_trying("remove_above");

	std::vector<std::string> said;
	expect_answered(rows, said);
	for (const json &r : rows)
		for (const json &run : r["runs"])
			EXPECT_EQ(run["stderr"], "above: " + r["name"].get<std::string>() + "\n");
	EXPECT_EQ(loose_since(loose_before), std::set<std::string>{});
	EXPECT_EQ(entries_below(tmp_), std::vector<std::string>{});
}

// What a probe reaches, and what it says of it on every run.
struct box_reach {
	const char *name;
	const char *tried;  // BOX_TRY
	const char *said;   // on standard error
};

void PrintTo(const box_reach &c, std::ostream *os)
{
	*os << c.name;
}

const box_reach box_reaches[] = {
    {"leaves_no_descriptor_of_the_survey_to_write_to", "write_everywhere", "forged: 0\n"},
    {"works_in_the_directory_that_getcwd_names", "by_absolute_path", "by path: made\n"},
};

class survey_box_reach : public survey_box, public testing::WithParamInterface<box_reach> {};

TEST_P(survey_box_reach, holds)
{
	const json rows = survey_trying(GetParam().tried);

	std::vector<std::string> said;
	expect_answered(rows, said);
	for (const std::string &line : said)
		EXPECT_EQ(line, GetParam().said);
}

INSTANTIATE_TEST_SUITE_P(survey, survey_box_reach, testing::ValuesIn(box_reaches),
                         [](const testing::TestParamInfo<box_reach> &info) {
	                         return std::string(info.param.name);
                         });

TEST_F(survey_box, holds_what_a_probe_writes_to_its_scratch)
{
	rows_ = rows_here({"tmpfs", "xfs", "bindfs"});

	const json rows = survey_trying("fill");

	std::vector<std::string> said;
	expect_answered(rows, said);
	// Each file system full at its own size, the scratch at its room.
	const std::string full = " MiB: No space left on device";
	for (const std::string &text : said) {
		std::istringstream lines(text);
		for (std::string line; std::getline(lines, line);) {
			ASSERT_GE(line.size(), full.size()) << line;
			EXPECT_EQ(line.substr(line.size() - full.size()), full) << line;
			const long mib = std::stol(line.substr(line.find(' ') + 1));
			EXPECT_LE(mib, 300 + scratch_room_mib) << line;
		}
	}
}

// A probe that writes 4 MiB on every row this machine can make: the survey
// keeps its share of each, and its memory stays within a bound that does
// not grow with the rows.
TEST_F(survey_box, keeps_a_bounded_share_of_what_every_row_writes)
{
	const std::string script = base_ + "/writer";
	write_script(script, "#!/bin/sh\nhead -c 4194304 /dev/zero | tr '\\0' a\n");

	// The rows of the lighter tools: cryfs alone takes 4 GiB to derive its key.
	std::vector<std::string> args = {"--json", "--probe", script};
	for (const std::string &name :
	     rows_here({"tmpfs", "ramfs", "ext2", "ext3", "ext4", "xfs", "btrfs", "squashfs",
	                "overlay", "overlay_read_only", "fat", "exfat", "fuse2fs", "bindfs",
	                "squashfuse", "mergerfs", "fuse_zip", "archivemount", "disorderfs"}))
		args.push_back(name);
	got_ = run(args);

	struct rusage used {};
	ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &used), 0);
	const json rows = json::parse(got_.out)["rows"];
	std::size_t kept = 0;
	std::size_t ran = 0;
	for (const json &r : rows) {
		for (const json &one : r["runs"]) {
			kept += one["stdout"].get<std::string>().size();
			EXPECT_EQ(one["end"], "output cut") << r["name"];
			++ran;
		}
	}
	ASSERT_GT(ran, 0U);
	EXPECT_LE(kept, std::size_t{16} << 20);
	// ru_maxrss is in KiB, of the largest process below: the survey, which
	// without its share would hold 4 MiB a run, many times over. Built with
	// AddressSanitizer, its shadow and quarantine come on top.
#ifdef __SANITIZE_ADDRESS__
	constexpr long most_kib = 384L << 10;
#else
	constexpr long most_kib = 128L << 10;
#endif
	EXPECT_LT(used.ru_maxrss, most_kib) << ran << " runs";
}

// A SIGKILL while an xfs row's loop device is attached, and its mount
// under way: the holder's namespace ends with its mounts, none cut loose.
TEST_F(survey_box, killed_as_a_loop_device_is_mounted_leaves_none_attached)
{
	if (!why_not(*find_file_system("xfs")).empty())
		SKIP_FOR_WANT_OF("xfs " + why_not(*find_file_system("xfs")));
	const std::set<std::string> loose_before = loose_loop_devices();

	for (int trial = 0; trial < 5; ++trial) {
		const pid_t pid = start_in_own_group({"xfs", "ext4"});
		ASSERT_GT(pid, 0);
		const bool attached = poll_until(milliseconds(30'000),
		                                 [&] { return !loop_devices_under(tmp_).empty(); });
		kill(-pid, SIGKILL);
		int status = 0;
		ASSERT_EQ(wait_child(pid, &status), pid);
		ASSERT_TRUE(attached) << "no loop device was ever attached";
		// The sweeper goes once the holders have, with their mounts.
		EXPECT_TRUE(poll_until(milliseconds(30'000),
		                       [&] {
			                       return entries_below(tmp_).empty() &&
			                              loop_devices_under(tmp_).empty();
		                       }))
		    << "trial " << trial;
	}
	// By device: a leaked one has no path to look for, and keeps its threads.
	const std::set<std::string> leaked = loose_since(loose_before);
	std::set<std::string> threads;
	for (const std::string &thread : file_system_threads())
		for (const std::string &device : leaked)
			if (thread.find("/" + device) != std::string::npos)
				threads.insert(thread);
	EXPECT_EQ(leaked, std::set<std::string>{});
	EXPECT_EQ(threads, std::set<std::string>{});
}

}  // namespace survey_test

#endif
