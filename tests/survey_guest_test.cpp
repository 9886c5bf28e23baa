// SPDX-License-Identifier: ISC
// Black-box tests of link_dir_probe_survey's guests under --kernel: the
// rows under another kernel, its cache entry and saved guest and how a
// damaged one heals, a guest that is slow or stuck or whose kernel dies,
// and what is left when the survey is killed. The first test boots the
// kernel from its package and keeps the cache it made for the others,
// which each start from a copy of their own.

#include <gtest/gtest.h>

#include "skip.h"

#ifdef LINK_DIR_PROBE_SURVEY_PATH

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "boot_retry.h"
#include "cache.h"
#include "digest.h"
#include "file_systems.h"
#include "gfm.h"
#include "holder.h"
#include "outcomes.h"
#include "probe.h"
#include "snapshot.h"
#include "survey_harness.h"
#include "system.h"
#include "virtiofs.h"

namespace {

using namespace probe_lab;
using namespace survey_test;
using json = nlohmann::json;
namespace fs = std::filesystem;

// The kernel that CI fetches, a series other than the running one.
std::string test_kernel()
{
	const char *path = std::getenv("LINK_DIR_PROBE_TEST_KERNEL");
	return path != nullptr ? path : "";
}

// The survey's JSON, to read with operator[] on a json of the test's own,
// where a field that is missing reads as null and fails the check on it.
json json_of(const run_result &got)
{
	json doc = json::parse(got.out, nullptr, false);
	if (doc.is_discarded()) {
		ADD_FAILURE() << "no JSON; it said: " << got.out << got.err;
		return json::object();
	}
	return doc;
}

// The one guest's column of a survey's JSON.
json guest_of(json doc)
{
	if (!doc["kernels"].is_array() || doc["kernels"].size() != 1) {
		ADD_FAILURE() << "not one guest: " << doc;
		return json::object();
	}
	return doc["kernels"][0];
}

// Where the first guest tests leave their caches for the others, as a
// survey made them from the package: the kernel's entry alone, soon, for
// the guests that boot afresh, and with its saved guest, for those that
// start from it. Each holds "ready" once it is whole.
const std::string shared_caches = LINK_DIR_PROBE_GUEST_CACHE;
const std::string shared_entry = shared_caches + "/entry";
const std::string shared_saved = shared_caches + "/saved";

// Held while a shared cache is put in place or copied.
class shared_cache_lock {
public:
	shared_cache_lock()
	    : fd_(open((shared_caches + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
	{
		if (fd_ >= 0)
			flock(fd_, LOCK_EX);
	}
	shared_cache_lock(const shared_cache_lock &) = delete;
	shared_cache_lock &operator=(const shared_cache_lock &) = delete;
	~shared_cache_lock()
	{
		if (fd_ >= 0)
			close(fd_);
	}

private:
	int fd_;
};

// A cache's files, linked where they can be: the survey puts each file in
// place by a rename and never writes one in place, so a link is a copy.
std::string copy_cache(const std::string &from, const std::string &to)
{
	std::error_code ec;
	fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::create_hard_links, ec);
	if (ec) {
		fs::remove_all(to, ec);
		fs::copy(from, to, fs::copy_options::recursive, ec);
	}
	return ec ? from + " to " + to + ": " + ec.message() : "";
}

// The entry of the kernel's release in a cache, where there is one.
std::string entry_in(const std::string &cache)
{
	std::error_code ec;
	for (const fs::directory_entry &entry :
	     fs::directory_iterator(cache + "/link_dir_probe_survey/kernels", ec))
		if (const std::string name = entry.path().filename();
		    name != "debs" && name[0] != '.' && entry.is_directory(ec))
			return entry.path();
	return {};
}

// The saved guest that a survey here starts from: one for any choice of
// rows, in memory that virtiofsd can map wherever it could serve.
std::string saved_guest_in(const std::string &entry)
{
	return entry + "/" + saved_guest_names[can_serve_virtiofs() ? 1 : 0];
}

class survey_guest : public survey_kernel {
protected:
	void SetUp() override
	{
		survey_kernel::SetUp();
		// Every path that the survey hands to QEMU, kmod and the guest
		// holds a space and a comma.
		tmp_ = base_ + "/t m,p";
		cache_ = base_ + "/ca che,s";
		ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
		if (geteuid() != 0)
			SKIP_FOR_WANT_OF("root, for the rows in the guest");
		if (find_program("qemu-system-x86_64").empty())
			SKIP_FOR_WANT_OF("qemu-system-x86_64 (qemu-system-x86)");
		kernel_ = test_kernel();
		if (kernel_.empty() || access(kernel_.c_str(), R_OK) != 0)
			SKIP_FOR_WANT_OF(
			    "a kernel package in LINK_DIR_PROBE_TEST_KERNEL, "
			    "such as apt-get download linux-image-6.1.0-<n>-amd64 fetches");
		for (const std::string &name : rows_)
			if (const std::string why = why_not(*find_file_system(name)); !why.empty())
				SKIP_FOR_WANT_OF(name + " " + why);
	}

	// No guest of ours outlives the survey, nor anything else it started,
	// and none of its files stay.
	void expect_nothing_left()
	{
		EXPECT_TRUE(poll_until(milliseconds(15'000), [&] {
			return processes_started_under(tmp_).empty();
		})) << testing::PrintToString(names_of(processes_started_under(tmp_)));
		EXPECT_EQ(entries_below(tmp_), std::vector<std::string>{});
		EXPECT_EQ(mounts_under(tmp_), std::vector<std::string>{});
	}

	// The cache that a survey made of this test's own, for the others.
	void share_cache(const std::string &shared)
	{
		const shared_cache_lock held;
		std::error_code ec;
		fs::create_directories(shared_caches, ec);
		const std::string part = shared + ".part";
		fs::remove_all(part, ec);
		ASSERT_EQ(copy_cache(cache_, part), "");
		std::ofstream(part + "/ready") << kernel_ << "\n";
		fs::remove_all(shared, ec);
		fs::rename(part, shared, ec);
		ASSERT_FALSE(ec) << ec.message();
	}

	// Where a first test has made a shared cache, this test's is a copy:
	// true, or false where there is none to copy.
	bool copy_shared_cache(const std::string &shared)
	{
		const shared_cache_lock held;
		std::string ready;
		if (!read_file(shared + "/ready", ready) || ready != kernel_ + "\n")
			return false;
		EXPECT_EQ(copy_cache(shared, cache_), "");
		std::error_code ec;
		fs::remove(cache_ + "/ready", ec);
		return true;
	}

	// This test's cache, a copy of the one that the first guest test made:
	// the kernel's entry and its saved guest. Where no test has made it
	// (this one is run alone, say), it is made here.
	void use_shared_cache()
	{
		if (copy_shared_cache(shared_saved))
			return;
		const run_result got = run_kernel({"--kernel", kernel_, "tmpfs"});
		ASSERT_EQ(got.status, "exited 0") << got.out << got.err;
		share_cache(shared_saved);
	}

	// For a test that boots its guest afresh: the kernel's entry, where a
	// test has made it; else an empty cache, where the survey makes it.
	void use_shared_entry() { copy_shared_cache(shared_entry); }

	std::string kernel_;
	const std::vector<std::string> rows_ = {"tmpfs", "ext4", "fuse2fs"};
};

// A first guest test, which ctest runs before those that start from a
// saved guest: the cold path from the package, then the same from the
// cache, which it leaves for them.
TEST_F(survey_guest, runs_the_rows_under_another_kernel_and_caches_it)
{
	std::vector<std::string> args = {"--kernel", kernel_};
	args.insert(args.end(), rows_.begin(), rows_.end());

	const run_result table = run_kernel(args);

	EXPECT_EQ(without_boot_retry(table.err), "");
	EXPECT_EQ(table.status, "exited 0") << table.out;
	const std::string exists = report_cell(EEXIST, "EEXIST");
	const std::string linked = "the link";
	for (const std::string &name : rows_)
		EXPECT_NE(table.out.find("| " + name + " | "), std::string::npos) << table.out;
	// Each row: here, twice, what was left, and the guest's first run.
	EXPECT_NE(table.out.find(" | " + exists + " | " + exists + " | " + linked + " | " + exists +
	                         " |\n| ext4 | "),
	          std::string::npos)
	    << table.out;
	EXPECT_EQ(table_lines(table.out).size(), 2 + rows_.size()) << table.out;
	EXPECT_NE(table.out.find("- No row differs between the kernels.\n"), std::string::npos)
	    << table.out;
	EXPECT_EQ(table.out.find("| not run"), std::string::npos) << table.out;
	expect_nothing_left();
	// What it made is sealed whole.
	const std::string entry = entry_in(cache_);
	EXPECT_EQ(entry_damage(entry), "");

	// Again, from the cache, as JSON, with each step's seconds.
	args.emplace_back("--json");
	args.emplace_back("--step-seconds");
	const auto utc_now = [] {
		const std::time_t now = std::time(nullptr);
		std::tm utc{};
		char text[32] = "";
		(void)std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&now, &utc));
		return std::string(text);
	};
	// Time passes while the guest stays saved, which its clock must not miss.
	sleep(3);
	const std::string started = utc_now();
	const run_result again = run_kernel(args);
	const std::string ended = utc_now();
	EXPECT_EQ(again.status, "exited 0");
	const json doc = json_of(again);
	json guest = guest_of(doc);
	// Made by this survey, though the guest was saved by the last one.
	EXPECT_GE(guest.value("made", ""), started) << guest;
	EXPECT_LE(guest.value("made", ""), ended) << guest;
	const std::string release = guest.value("release", "");
	// The guest's holders' lines, which its survey wrote there, named by the guest.
	for (const std::string &name : rows_) {
		EXPECT_NE(again.err.find(release + ": " + name + ": step 1 ("), std::string::npos)
		    << again.err;
		EXPECT_NE(again.err.find(release + ": " + name + ": tear-down: "),
		          std::string::npos)
		    << again.err;
	}
	const std::string accel = guest.value("accel", "");
	EXPECT_NE(table.out.find(" | " + release + " under " + accel), std::string::npos)
	    << table.out;
	EXPECT_EQ(guest["outcome"], "ran");
	EXPECT_EQ(guest["from_cache"], true);
	// Under TCG the first survey saved the guest as it waited for its plan.
	EXPECT_EQ(guest["from_snapshot"], accel == "tcg") << guest;
	if (accel == "tcg") {
		EXPECT_EQ(saved_guest_damage(saved_guest_in(entry)), "");
	}
	EXPECT_EQ(guest["kernel"]["release"], release);
	ASSERT_EQ(guest["rows"].size(), rows_.size());
	for (size_t i = 0; i < rows_.size(); ++i) {
		EXPECT_EQ(guest["rows"][i]["name"], rows_[i]);
		EXPECT_EQ(guest["rows"][i]["outcome"], "ran");
		for (const json &one : guest["rows"][i]["runs"])
			EXPECT_EQ(one.value("stdout", ""), expected_report(EEXIST));
		// The guest runs the host's programs, and has their versions.
		EXPECT_EQ(guest["rows"][i]["tools"], doc["rows"][i]["tools"]) << rows_[i];
	}
	EXPECT_NE(guest["rows"][1]["tools"][0].value("version", ""), "") << guest["rows"][1];
	expect_nothing_left();
	const run_result list = run_kernel({"--list"});
	EXPECT_NE(list.out.find("\n  " + release + "  (linux-image-"), std::string::npos)
	    << list.out;
	if (!HasFailure())
		share_cache(shared_saved);
}

// QEMU saves no guest with a virtiofs device, so the share is plugged in
// once the guest runs: into the one that is booted and saved, and into the
// one started as saved.
TEST_F(survey_guest, plugs_the_virtiofs_share_into_a_saved_guest)
{
	if (access("/usr/lib/qemu/virtiofsd", X_OK) != 0)
		SKIP_FOR_WANT_OF("/usr/lib/qemu/virtiofsd (qemu-system-common)");
	ASSERT_NO_FATAL_FAILURE(use_shared_entry());
	for (const bool saved : {false, true}) {
		const run_result got = run_kernel({"--json", "--kernel", kernel_, "virtiofs"});

		EXPECT_EQ(got.status, "exited 0") << got.err;
		json guest = guest_of(json_of(got));
		EXPECT_EQ(guest["from_snapshot"], saved && guest["accel"] == "tcg") << guest;
		EXPECT_EQ(without_boot_retry(guest.value("note", "")), "") << guest;
		ASSERT_EQ(guest["rows"].size(), 1U);
		EXPECT_EQ(guest["rows"][0]["outcome"], "ran") << guest["rows"][0];
		EXPECT_EQ(guest["rows"][0]["runs"][0]["stdout"], expected_report(EEXIST));
		expect_nothing_left();
	}
	// The same saved guest serves a choice of rows that mounts no share.
	const run_result other = run_kernel({"--json", "--kernel", kernel_, "tmpfs"});
	EXPECT_EQ(other.status, "exited 0") << other.err;
	json guest = guest_of(json_of(other));
	EXPECT_EQ(guest["from_snapshot"], guest["accel"] == "tcg") << guest;
	// Nor a lock file of virtiofsd's, which names it after its socket.
	for (const std::string &entry : entries_below("/run/virtiofsd"))
		EXPECT_EQ(entry.find(fs::path(base_).filename().string()), std::string::npos)
		    << entry;
}

// The other first test, which ctest runs before those that boot afresh:
// made from the package, the kernel's entry is cached before the guest
// boots, and left for them.
TEST_F(survey_guest, stops_a_guest_past_its_time_and_shows_its_console)
{
	const run_result got =
	    run_kernel({"--json", "--guest-limit", "1", "--kernel", kernel_, "tmpfs"});

	EXPECT_EQ(got.status, "exited 3");
	json guest = guest_of(json_of(got));
	EXPECT_EQ(guest["outcome"], "failed");
	const std::string reason = guest.value("reason", "");
	EXPECT_EQ(
	    reason.rfind("the guest did not power off within 1 s; its console's last lines: ", 0),
	    0U)
	    << reason;
	expect_nothing_left();
	const std::string entry = entry_in(cache_);
	EXPECT_EQ(entry_damage(entry), "");
	if (!HasFailure())
		share_cache(shared_entry);
}

// The guest's kernel dies under one row: the rows answered before are kept,
// and that row says what the kernel said as it died.
TEST_F(survey_guest, keeps_the_rows_answered_before_its_kernel_panics)
{
	ASSERT_NO_FATAL_FAILURE(use_shared_cache());
	const std::string probe = base_ + "/probe";
	write_script(
	    probe, "#!/bin/sh\n"
	           "case $PWD in */ramfs/*) sleep 3; echo c > /proc/sysrq-trigger;; esac\n"
	           "printf 'output -1\\nerror code 17\\nError description is : File exists\\n'\n");

	const run_result got =
	    run_kernel({"--json", "--probe", probe, "--kernel", kernel_, "tmpfs", "ramfs"});

	EXPECT_EQ(got.status, "exited 1") << got.err;
	json guest = guest_of(json_of(got));
	EXPECT_EQ(guest["outcome"], "ran") << guest;
	// Told to panic, the kernel reboots, which QEMU takes as its end; or it hangs.
	const std::string note = without_boot_retry(guest.value("note", ""));
	EXPECT_TRUE(
	    note == "it ended before all its rows answered: its kernel panicked, and qemu "
	            "exited 0" ||
	    note.rfind("it ended before all its rows answered: the guest made no progress", 0) == 0)
	    << note;
	ASSERT_EQ(guest["rows"].size(), 2U);
	EXPECT_EQ(guest["rows"][0]["name"], "tmpfs");
	EXPECT_EQ(guest["rows"][0]["outcome"], "ran");
	EXPECT_EQ(guest["rows"][1]["name"], "ramfs");
	EXPECT_EQ(guest["rows"][1]["outcome"], "failed");
	const std::string reason = guest["rows"][1].value("reason", "");
	EXPECT_EQ(
	    reason.rfind(
	        "the guest kernel panicked: Kernel panic - not syncing: sysrq triggered crash", 0),
	    0U)
	    << reason;
	expect_nothing_left();
}

// What the probe's first run left, as the survey's JSON says it.
json left_of(const expected_outcome &expected)
{
	switch (expected.made) {
	case leaves::link:
		return {{"kind", "symbolic link"}, {"target", target_path}};
	case leaves::directory: {
		char mode[8];
		(void)std::snprintf(mode, sizeof mode, "%04o",
		                    static_cast<unsigned>(expected.dir_mode));
		return {{"kind", "directory"}, {"mode", mode}};
	}
	case leaves::nothing:
		break;
	}
	return {{"kind", "nothing"}};
}

// archivemount keeps each file it changes in /tmp, whatever TMPDIR says: in
// a guest whose /tmp was the host's, read-only, its mkdir failed (ERANGE).
TEST_F(survey_guest, gives_the_rows_a_writable_tmp)
{
	if (find_program("archivemount").empty())
		SKIP_FOR_WANT_OF("archivemount (archivemount)");
	ASSERT_NO_FATAL_FAILURE(use_shared_cache());

	const run_result got = run_kernel({"--json", "--kernel", kernel_, "archivemount"});

	EXPECT_EQ(got.status, "exited 0") << got.err;
	json row = guest_of(json_of(got))["rows"][0];
	ASSERT_EQ(row["outcome"], "ran") << row;
	const expected_outcome &expected = outcomes.at("archivemount");
	EXPECT_EQ(row["runs"][0]["stdout"], expected_report(expected.mkdir_errno));
	EXPECT_EQ(row["runs"][0]["left"], left_of(expected));
	expect_nothing_left();
}

// The rows whose file system the running kernel lacks run in the guest,
// which loads the module of each, and answer there as outcomes says; where
// the guest's kernel lacks one too, the row says so.
TEST_F(survey_guest, runs_the_rows_that_the_running_kernel_lacks)
{
	std::vector<std::string> args = {"--json", "--kernel", kernel_};
	std::vector<const file_system *> lacking;
	for (const file_system &fs : file_systems()) {
		if (missing_from_running_kernel(fs).empty() && !fs.machine_wide)
			continue;
		for (const tool &t : tools_of(fs))
			if (find_program(t.program).empty())
				SKIP_FOR_WANT_OF(fs.name + " needs " + t.program + " (" +
				                 t.package + ")");
		lacking.push_back(&fs);
		args.push_back(fs.name);
	}
	if (lacking.empty())
		return;  // file_system_run runs every row here
	const command_result contents =
	    run_command({"dpkg-deb", "--contents", kernel_}, milliseconds(60'000));
	ASSERT_TRUE(contents.succeeded()) << contents.reason;
	ASSERT_NO_FATAL_FAILURE(use_shared_cache());

	const run_result got = run_kernel(args);

	// Here every row is not run, for want of its file system.
	EXPECT_EQ(got.status, "exited 0") << got.err;
	json guest = guest_of(json_of(got));
	json &rows = guest["rows"];
	ASSERT_EQ(rows.size(), lacking.size()) << guest;
	for (size_t i = 0; i < lacking.size(); ++i) {
		const file_system &fs = *lacking[i];
		json &row = rows[i];
		EXPECT_EQ(row["name"], fs.name);
		if (row["outcome"] == "not run") {
			const std::string lead = kernel_lacks("");
			const std::string reason = row.value("reason", "");
			ASSERT_EQ(reason.rfind(lead, 0), 0U) << fs.name << ": " << reason;
			const std::string module = reason.substr(lead.size());
			EXPECT_TRUE(module == fs.kernel ||
			            std::find(fs.modules.begin(), fs.modules.end(), module) !=
			                fs.modules.end())
			    << fs.name << ": " << reason;
			EXPECT_EQ(contents.output.find("/" + module + ".ko"), std::string::npos)
			    << fs.name
			    << ": the package has its module, but the guest did not load it";
			continue;
		}
		const auto expected = outcomes.find(fs.name);
		ASSERT_NE(expected, outcomes.end())
		    << "say in outcomes what " << fs.name << " answers";
		ASSERT_EQ(row["outcome"], "ran") << row;
		json &first = row["runs"][0];
		EXPECT_EQ(first["stdout"], expected_report(expected->second.mkdir_errno))
		    << fs.name;
		EXPECT_EQ(first["left"], left_of(expected->second)) << fs.name;
	}
	expect_nothing_left();
}

// --- A survey not run as root ----------------------------------------------------

constexpr uid_t plain_user = 65534;

// In the child that becomes the survey, or in one of the test's own.
bool become_plain_user()
{
	return setgroups(0, nullptr) == 0 && setgid(plain_user) == 0 && setuid(plain_user) == 0;
}

bool plain_user_reads(const std::string &path)
{
	const pid_t pid = fork();
	if (pid == 0)
		_exit(become_plain_user() && access(path.c_str(), R_OK) == 0 ? 0 : 1);
	int status = 0;
	return pid > 0 && wait_child(pid, &status) == pid && WIFEXITED(status) &&
	       WEXITSTATUS(status) == 0;
}

// Each directory from dir down the plain user's, to write in; the files
// stay as they are, those linked from a shared cache too, which the survey
// reads and replaces only by a rename.
std::string give_dirs_to_plain_user(const std::string &dir)
{
	std::error_code ec;
	fs::create_directories(dir, ec);
	std::vector<std::string> dirs = {dir};
	for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
		if (it->is_directory(ec) && !it->is_symlink(ec))
			dirs.push_back(it->path());
	for (const std::string &one : dirs)
		if (chown(one.c_str(), plain_user, plain_user) != 0)
			return one + ": " + std::strerror(errno);
	return ec ? dir + ": " + ec.message() : "";
}

// A guest's root is root, whoever runs the survey; but its QEMU and its
// virtiofsd are the survey's user, who may read and own less of this
// machine than root: root's shadow entry, which sshd checks, say, or the
// share that virtiofsd serves. The rows answer as they do for root, all
// but one whose share only a QEMU run as root can serve, which says so,
// here, in the guest's column and in --list, and is not asked of the guest.
TEST_F(survey_guest, answers_for_a_plain_user_as_for_root)
{
	if (access("/usr/lib/qemu/virtiofsd", X_OK) != 0)
		SKIP_FOR_WANT_OF("/usr/lib/qemu/virtiofsd (qemu-system-common)");
	const std::vector<std::string> names = {"sshfs", "9p_passthrough", "virtiofs",
	                                        "sshfs_follow_symlinks"};
	for (const std::string &name : names)
		for (const tool &t : tools_of(*find_file_system(name)))
			if (find_program(t.program).empty())
				SKIP_FOR_WANT_OF(name + " needs " + t.program + " (" + t.package +
				                 ")");
	ASSERT_NO_FATAL_FAILURE(use_shared_entry());
	const std::string home = base_ + "/home";
	// QEMU, run as the plain user, opens each directory on the way to what
	// the guest runs: reading them, not only passing through.
	ASSERT_EQ(chmod(base_.c_str(), 0755), 0) << std::strerror(errno);
	for (const std::string &dir : {tmp_, home, cache_})
		ASSERT_EQ(give_dirs_to_plain_user(dir), "");
	std::string kernel = kernel_;
	if (!plain_user_reads(kernel)) {
		kernel = home + "/" + fs::path(kernel_).filename().string();
		fs::copy_file(kernel_, kernel);
		ASSERT_EQ(chmod(kernel.c_str(), 0644), 0) << std::strerror(errno);
	}
	// Where the build lies out of the plain user's reach (below a clone of
	// mode 0700, say), the survey runs from a copy, its probe and its
	// guests' first process beside it.
	if (!plain_user_reads(program_)) {
		const fs::path built = fs::path(program_).parent_path();
		const std::string bin = base_ + "/bin";
		ASSERT_TRUE(fs::create_directory(bin));
		for (const char *name :
		     {"link_dir_probe_survey", "link_dir_probe", "link_dir_probe_guest_init"}) {
			fs::copy_file(built / name, bin + "/" + name);
			ASSERT_EQ(chmod((bin + "/" + name).c_str(), 0755), 0)
			    << std::strerror(errno);
		}
		program_ = bin + "/link_dir_probe_survey";
	}
	const std::map<std::string, std::string> environment = {{"HOME", home},
	                                                        {"XDG_CACHE_HOME", cache_}};
	const auto as_plain_user = [] {
		if (!become_plain_user())
			child_failed("becoming uid 65534");
	};
	std::vector<std::string> args = {"--json", "--kernel", kernel};
	args.insert(args.end(), names.begin(), names.end());

	const run_result got = run(args, environment, as_plain_user);

	EXPECT_EQ(got.status, "exited 0") << got.err;
	json doc = json_of(got);
	json guest = guest_of(doc);
	EXPECT_EQ(guest["outcome"], "ran") << guest;
	EXPECT_EQ(without_boot_retry(guest.value("note", "")), "") << guest;
	ASSERT_EQ(guest["rows"].size(), names.size()) << guest;
	const json listed = json::parse(
	    run({"--list", "--json", "9p_passthrough"}, environment, as_plain_user).out)["rows"];
	for (size_t i = 0; i < names.size(); ++i) {
		const file_system &fs = *find_file_system(names[i]);
		json &row = guest["rows"][i];
		EXPECT_EQ(row["name"], fs.name);
		if (!fs.share_needs_root.empty()) {
			const std::string said =
			    "needs root, in a guest too: " + fs.share_needs_root;
			EXPECT_EQ(row["outcome"], "not run") << row;
			EXPECT_EQ(row["reason"], said);
			EXPECT_EQ(doc["rows"][i]["reason"], said);
			ASSERT_EQ(listed.size(), 1U) << listed;
			EXPECT_EQ(listed[0]["reason"], said) << listed;
			continue;
		}
		const expected_outcome &expected = outcomes.at(fs.name);
		ASSERT_EQ(row["outcome"], "ran") << row;
		for (json &one : row["runs"]) {
			EXPECT_EQ(one["stdout"], expected_report(expected.mkdir_errno)) << fs.name;
			EXPECT_EQ(one["stderr"], "") << fs.name;
		}
		EXPECT_EQ(row["runs"][0]["left"], left_of(expected)) << fs.name;
	}
	expect_nothing_left();

	// With no row that a guest could run, none is booted.
	const run_result alone =
	    run({"--json", "--kernel", kernel, "9p_passthrough"}, environment, as_plain_user);
	EXPECT_EQ(alone.status, "exited 0") << alone.err;
	guest = guest_of(json_of(alone));
	EXPECT_EQ(guest["outcome"], "not run") << guest;
	EXPECT_EQ(guest["reason"], "needs root, in a guest too: " +
	                               find_file_system("9p_passthrough")->share_needs_root);
	EXPECT_FALSE(guest["seconds"].contains("boot")) << guest;
	expect_nothing_left();
}

// --- A damaged cache --------------------------------------------------------------

// A file of the cache made other than it was: a new file in its place, so
// that the shared cache it was linked from stays whole.
void replace_file(const std::string &path, bool cut)
{
	std::string bytes;
	ASSERT_TRUE(read_file(path, bytes)) << path;
	if (cut)
		bytes.resize(bytes.size() / 2);
	else
		for (size_t at = 0; at < bytes.size(); at += 4096)
			bytes[at] = static_cast<char>(~bytes[at]);
	fs::remove(path);
	std::ofstream(path, std::ios::binary) << bytes;
}

struct damage {
	const char *name;
	const char *file;  // of the kernel's entry
	bool cut;          // else changed, byte for byte of the same size
	const char *note;  // how the note begins; empty: no note
	bool restored;     // the guest starts as saved: the entry made again is the same
};

void PrintTo(const damage &d, std::ostream *os)
{
	*os << d.name;
}

const damage damages[] = {
    {"kernel_cut", "kernel", true, "its cache entry was damaged (kernel: ", true},
    {"initramfs_changed", "initramfs", false,
     "its cache entry was damaged (initramfs: not the bytes it was made with), so it was made "
     "again",
     true},
    // What is left of the module list reads as another table's.
    {"source_cut", "source", true, "", false},
    {"snapshot_changed", "snapshot", false,
     "its saved guest was damaged (snapshot: not the bytes it was made with), so it was booted "
     "afresh",
     false},
    // Cut in its identity, it reads as saved for another guest.
    {"snapshot_id_cut", "snapshot.id", true, "", false},
};

class survey_guest_heals : public survey_guest, public testing::WithParamInterface<damage> {};

// An entry that cannot boot or restore as it stands is made again, once,
// and the rows are answered all the same.
TEST_P(survey_guest_heals, a_damaged_file_of_its_entry)
{
	const damage &d = GetParam();
	ASSERT_NO_FATAL_FAILURE(use_shared_cache());
	const std::string entry = entry_in(cache_);
	// Guests are saved under TCG alone; where KVM ran the first, one is made.
	const std::vector<std::string> args = {"--json",   "--accel", "tcg",
	                                       "--kernel", kernel_,   "tmpfs"};
	const std::string saved = saved_guest_in(entry);
	if (access(saved.c_str(), F_OK) != 0) {
		ASSERT_EQ(run_kernel(args).status, "exited 0");
	}
	// The table's "snapshot" is the saved guest that this machine uses.
	const std::string file = std::string(d.file).rfind("snapshot", 0) == 0
	                             ? saved + std::string(d.file).substr(8)
	                             : entry + "/" + d.file;
	ASSERT_NO_FATAL_FAILURE(replace_file(file, d.cut));

	const run_result got = run_kernel(args);

	EXPECT_EQ(got.status, "exited 0") << got.err;
	json guest = guest_of(json_of(got));
	EXPECT_EQ(guest["outcome"], "ran") << guest;
	EXPECT_EQ(guest["rows"][0]["runs"][0]["stdout"], expected_report(EEXIST)) << guest;
	const std::string note = without_boot_retry(guest.value("note", ""));
	std::string expected_note = d.note;
	if (const size_t named = expected_note.find("(snapshot:"); named != std::string::npos)
		expected_note.replace(named + 1, 8, saved.substr(saved.rfind('/') + 1));
	EXPECT_EQ(note.rfind(expected_note, 0), 0U) << note;
	if (std::string(d.note).empty()) {
		EXPECT_EQ(note, "");
	}
	EXPECT_EQ(guest["from_snapshot"], d.restored) << guest;
	// Whole again, for the next survey.
	EXPECT_EQ(entry_damage(entry), "");
	EXPECT_EQ(saved_guest_damage(saved), "");
	expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(survey, survey_guest_heals, testing::ValuesIn(damages),
                         [](const testing::TestParamInfo<damage> &info) {
	                         return std::string(info.param.name);
                         });

// A package that apt fetched into the cache, and that has become other
// bytes of the same size, is fetched again, once, rather than taken for no
// kernel at all for good.
TEST_F(survey_guest, fetches_again_a_kept_package_that_is_damaged)
{
	ASSERT_NO_FATAL_FAILURE(use_shared_cache());
	const command_result fields =
	    run_command({"dpkg-deb", "-f", kernel_, "Package", "Version"}, milliseconds(60'000));
	ASSERT_TRUE(fields.succeeded()) << fields.output;
	std::string name;
	std::string version;
	std::istringstream lines(fields.output);
	for (std::string line; std::getline(lines, line);) {
		if (line.rfind("Package: ", 0) == 0)
			name = line.substr(9);
		if (line.rfind("Version: ", 0) == 0)
			version = line.substr(9);
	}
	std::string file = name + "_" + version + "_amd64.deb";
	if (const size_t colon = file.find(':'); colon != std::string::npos)
		file.replace(colon, 1, "%3a");
	const std::string debs = cache_ + "/link_dir_probe_survey/kernels/debs";
	fs::create_directories(debs);
	const std::string kept = debs + "/" + file;
	fs::copy_file(kernel_, kept);
	ASSERT_NO_FATAL_FAILURE(replace_file(kept, false));
	// apt, as a stand-in that offers this package and fetches it.
	const std::string bin = base_ + "/bin";
	ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
	write_script(bin + "/apt-cache",
	             "#!/bin/sh\ncase \" $* \" in\n*' pkgnames '*) echo " + name +
	                 " ;;\n*' show '*) printf 'Package: " + name + "\\nVersion: " + version +
	                 "\\nArchitecture: amd64\\nSize: %s\\n' $(stat -c %s '" + kernel_ +
	                 "') ;;\nesac\n");
	write_script(bin + "/apt-get", "#!/bin/sh\ncp '" + kernel_ + "' '" + file + "'\n");

	const run_result got = run({"--json", "--kernel", name, "tmpfs"},
	                           {{"XDG_CACHE_HOME", cache_}, {"PATH", path_with(bin)}});

	EXPECT_EQ(got.status, "exited 0") << got.err;
	json guest = guest_of(json_of(got));
	EXPECT_EQ(guest["outcome"], "ran") << guest;
	EXPECT_EQ(guest["rows"][0]["runs"][0]["stdout"], expected_report(EEXIST)) << guest;
	EXPECT_EQ(without_boot_retry(guest.value("note", "")),
	          kept + " was damaged (not a kernel package), so it was fetched again");
	EXPECT_EQ(file_digest(kept), file_digest(kernel_));
	expect_nothing_left();
}

// --- The accelerator and the watchdog -----------------------------------------

// What the stand-in does under TCG.
enum class under_tcg {
	runs,       // the real QEMU
	silent,     // the real QEMU, its console kept from the survey
	halts,      // prints a line, then nothing
	spins,      // prints a line, then busies a processor and says nothing more
	dies_once,  // its first guest's kernel dies as it boots; then the real QEMU
	oopsed,     // the real QEMU, its console begun with an oops that the kernel outlived
};

// A qemu-system-x86_64 early on PATH. Asked for KVM it prints nothing and
// sleeps, as on a host whose /dev/kvm opens but cannot run a stock kernel;
// under TCG it does as told. It says it is a QEMU of its own, whose saved
// guests are none of the real one's, but where it runs the real one.
class survey_accel : public survey_guest {
protected:
	void stand_in(under_tcg then)
	{
		const std::string real =
		    "exec '" + find_program("qemu-system-x86_64") + "' \"$@\"\n";
		const std::string died = base_ + "/died";
		const std::map<under_tcg, std::string> tails = {
		    {under_tcg::runs, real},
		    {under_tcg::silent, R"(for word; do
	shift
	case $word in
	file,id=console,*) word=file,id=console,path=/dev/null ;;
	esac
	set -- "$@" "$word"
done
)" + real},
		    {under_tcg::halts, "printf 'Linux version 0.0.0 (a stand-in)\\n' > "
		                       "\"$console\"\nexec sleep 600\n"},
		    {under_tcg::spins, "printf 'Linux version 0.0.0 (a stand-in)\\n' > "
		                       "\"$console\"\nwhile :; do :; done\n"},
		    {under_tcg::dies_once,
		     "[ -e '" + died + "' ] || { : > '" + died +
		         "'; printf 'Oops: int3: 0000 [#1] PREEMPT SMP NOPTI\\n"
		         "Kernel panic - not syncing: Fatal exception in interrupt\\n' > "
		         "\"$console\"; exit 0; }\n" +
		         real},
		    // Once the kernel has begun to print, so that its console goes
		    // on after the oops as a real one's would.
		    {under_tcg::oopsed, R"(for word; do
	shift
	case $word in
	file,id=console,*) word=$word,append=on ;;
	esac
	set -- "$@" "$word"
done
: > "$console"
(until [ -s "$console" ] || ! kill -0 $$ 2>/dev/null; do sleep 0.1; done
printf '\nOops: int3: 0000 [#1] PREEMPT SMP NOPTI\n' >> "$console") &
)" + real}};
		const std::string version = then == under_tcg::runs || then == under_tcg::silent
		                                ? real
		                                : "exec echo 'QEMU emulator version 0'\n";
		bin_ = base_ + "/bin";
		ASSERT_EQ(mkdir(bin_.c_str(), 0700), 0);
		write_script(bin_ + "/qemu-system-x86_64",
		             "#!/bin/sh\n[ \"$1\" = --version ] && " + version +
		                 "for word; do\n\tcase $word in\n\tkvm) exec sleep 600 ;;\n"
		                 "\tfile,id=console,path=*) console=$(printf '%s' "
		                 "\"${word#file,id=console,path=}\" | sed 's/,,/,/g') ;;\n\tesac\n"
		                 "done\n" +
		                 tails.at(then));
	}

	json run_stand_in(std::vector<std::string> args, const std::string &status)
	{
		args.insert(args.end(), {"--json", "--kernel", kernel_, "tmpfs"});
		const run_result got =
		    run(args, {{"XDG_CACHE_HOME", cache_}, {"PATH", path_with(bin_)}});
		err_ = got.err;
		EXPECT_EQ(got.status, status) << got.err;
		expect_nothing_left();
		json doc = json_of(got);
		EXPECT_EQ(doc["rows"][0]["outcome"], "ran");
		return guest_of(doc);
	}

	std::string bin_;
	std::string err_;  // what the survey said on standard error: nothing, or a note
};

TEST_F(survey_accel, boots_under_tcg_where_kvm_cannot_run_the_kernel)
{
	ASSERT_NO_FATAL_FAILURE(use_shared_cache());
	stand_in(under_tcg::runs);

	json guest = run_stand_in({}, "exited 0");

	EXPECT_EQ(without_boot_retry(err_), "");
	EXPECT_EQ(guest["outcome"], "ran") << guest;
	EXPECT_EQ(guest["accel"], "tcg");
	// Without a usable /dev/kvm the check says so; with one, the silent
	// stand-in does.
	EXPECT_EQ(guest.value("accel_reason", "").rfind("kvm cannot run it: ", 0), 0U) << guest;
	EXPECT_EQ(guest["rows"][0]["runs"][0]["stdout"], expected_report(EEXIST));
}

TEST_F(survey_accel, fails_that_kernel_alone_when_kvm_is_asked_for_and_cannot_run_it)
{
	ASSERT_NO_FATAL_FAILURE(use_shared_entry());
	stand_in(under_tcg::runs);

	json guest = run_stand_in({"--accel", "kvm"}, "exited 3");

	EXPECT_EQ(err_, "");
	EXPECT_EQ(guest["outcome"], "failed");
	EXPECT_EQ(guest["accel"], "kvm");
	EXPECT_EQ(guest["reason"], "kvm cannot run it: the kernel printed nothing in 2 s");
}

// A guest whose console says nothing, and whose rows take longer than the
// stall limit, as on a slow host, but whose first process keeps alive, is
// waited for to its answer.
TEST_F(survey_accel, waits_on_a_guest_that_is_silent_but_alive)
{
	ASSERT_NO_FATAL_FAILURE(use_shared_cache());
	stand_in(under_tcg::silent);
	const std::string probe = base_ + "/probe";
	write_script(
	    probe, "#!/bin/sh\nsleep 6\n"
	           "printf 'output -1\\nerror code 17\\nError description is : File exists\\n'\n");

	json guest = run_stand_in({"--guest-stall", "4", "--probe", probe}, "exited 0");

	EXPECT_EQ(guest["outcome"], "ran") << guest;
	EXPECT_EQ(without_boot_retry(guest.value("note", "")), "") << guest;
	EXPECT_EQ(guest["rows"][0]["runs"][1]["stdout"], expected_report(EEXIST)) << guest;
}

class survey_stuck : public survey_accel, public testing::WithParamInterface<under_tcg> {};

// A guest that has stopped, whether it halts or spins, is ended once it
// has shown no sign of work for the stall limit, and says where it was.
TEST_P(survey_stuck, is_ended_and_says_where_it_was)
{
	ASSERT_NO_FATAL_FAILURE(use_shared_entry());
	stand_in(GetParam());

	json guest = run_stand_in({"--accel", "tcg", "--guest-stall", "3"}, "exited 3");

	EXPECT_EQ(err_, "");
	EXPECT_EQ(guest["outcome"], "failed");
	EXPECT_EQ(guest["accel"], "tcg");
	EXPECT_FALSE(guest.contains("accel_reason")) << guest;
	EXPECT_EQ(guest["reason"],
	          "the guest made no progress for 3 s as its kernel booted (--guest-stall S waits "
	          "longer); its console's last lines: Linux version 0.0.0 (a stand-in)");
}

INSTANTIATE_TEST_SUITE_P(survey, survey_stuck, testing::Values(under_tcg::halts, under_tcg::spins),
                         [](const testing::TestParamInfo<under_tcg> &info) {
	                         return std::string(info.param == under_tcg::halts ? "halts"
	                                                                           : "spins");
                         });

// A kernel that dies as it boots, before any row, is booted again, once.
TEST_F(survey_accel, boots_again_a_guest_whose_kernel_died_before_its_rows)
{
	ASSERT_NO_FATAL_FAILURE(use_shared_entry());
	stand_in(under_tcg::dies_once);

	const std::string note =
	    "booted again, as its kernel died before any row began: Oops: int3: 0000 [#1] "
	    "PREEMPT SMP NOPTI";
	json guest = run_stand_in({"--accel", "tcg"}, "exited 0");

	EXPECT_EQ(guest["outcome"], "ran") << guest;
	EXPECT_EQ(guest["note"], note);
	EXPECT_EQ(err_,
	          "link_dir_probe_survey: " + guest.value("release", "") + ": " + note + "\n");
	EXPECT_EQ(guest["rows"][0]["runs"][0]["stdout"], expected_report(EEXIST));
}

// A guest whose kernel has oopsed by the time it is ready runs its rows,
// with a note, and is not saved for the next survey to start from. (Cut
// short by the silence allowed after an oops as it boots, it is booted
// again, and that note comes first.)
TEST_F(survey_accel, saves_no_guest_whose_kernel_has_oopsed)
{
	ASSERT_NO_FATAL_FAILURE(use_shared_entry());
	stand_in(under_tcg::oopsed);

	json guest = run_stand_in({"--accel", "tcg"}, "exited 0");

	EXPECT_EQ(guest["outcome"], "ran") << guest;
	const std::string note = guest.value("note", "");
	EXPECT_TRUE(note.ends_with("its kernel oopsed: Oops: int3: 0000 [#1] PREEMPT SMP NOPTI"))
	    << note;
	EXPECT_EQ(guest["rows"][0]["runs"][0]["stdout"], expected_report(EEXIST));
	for (const std::string &entry : entries_below(cache_))
		EXPECT_EQ(("/" + entry).find("/snapshot"), std::string::npos) << entry;
}

// --- Killed midway ----------------------------------------------------------------

// Killed while it unpacks the kernel, or with the guest booted: no qemu,
// no unpacked kernel and nothing half built in the cache stays.
struct guest_kill {
	const char *name;
	int signal_number;
	bool booted;  // else while the package is unpacked
};

class survey_guest_killed : public survey_guest, public testing::WithParamInterface<guest_kill> {};

TEST_P(survey_guest_killed, leaves_nothing_behind)
{
	const guest_kill &when = GetParam();
	if (when.booted) {
		ASSERT_NO_FATAL_FAILURE(use_shared_cache());
	}
	const pid_t pid =
	    start_in_own_group({"--kernel", kernel_, "tmpfs"}, {{"XDG_CACHE_HOME", cache_}});
	ASSERT_GT(pid, 0);

	const bool reached = poll_until(milliseconds(240'000), [&] {
		if (when.booted) {
			const std::vector<process> below = descendants_of(pid);
			return std::any_of(below.begin(), below.end(), [](const process &p) {
				return p.name.rfind("qemu-system", 0) == 0;
			});
		}
		const std::vector<std::string> below = entries_below(tmp_);
		return std::any_of(below.begin(), below.end(), [](const std::string &entry) {
			return ("/" + entry).find("/unpacked/boot/") != std::string::npos;
		});
	});
	kill(-pid, when.signal_number);
	int status = 0;
	ASSERT_EQ(wait_child(pid, &status), pid);
	ASSERT_TRUE(reached) << "the survey never got so far";
	EXPECT_EQ(describe_status(status),
	          "killed by signal " + std::to_string(when.signal_number));

	const std::string kernels = cache_ + "/link_dir_probe_survey/kernels";
	const auto half_built = [&] {
		const std::vector<std::string> cached = entries_below(kernels);
		return std::any_of(cached.begin(), cached.end(), [&](const std::string &entry) {
			return entry.starts_with(".");
		});
	};
	EXPECT_TRUE(poll_until(milliseconds(15'000), [&] {
		return processes_started_under(tmp_).empty() && entries_below(tmp_).empty() &&
		       !half_built();
	}));
	expect_nothing_left();
	EXPECT_FALSE(half_built()) << testing::PrintToString(entries_below(kernels));
}

INSTANTIATE_TEST_SUITE_P(survey, survey_guest_killed,
                         testing::Values(guest_kill{"unpacking_by_sigkill", SIGKILL, false},
                                         guest_kill{"booted_by_sigkill", SIGKILL, true},
                                         guest_kill{"booted_by_sigint", SIGINT, true}),
                         [](const testing::TestParamInfo<guest_kill> &info) {
	                         return std::string(info.param.name);
                         });

// A stop that reaches the survey alone is passed on to its guest as the
// same signal, and the column that the guest's process makes names it.
TEST_F(survey_guest, names_in_its_column_the_stop_that_reached_the_survey_alone)
{
	ASSERT_NO_FATAL_FAILURE(use_shared_cache());
	const std::string out = base_ + "/out.json";
	const pid_t pid = start_in_own_group({"--json", "--kernel", kernel_, "tmpfs"},
	                                     {{"XDG_CACHE_HOME", cache_}}, out);
	ASSERT_GT(pid, 0);
	const bool booted = poll_until(milliseconds(240'000), [&] {
		const std::vector<process> below = descendants_of(pid);
		return std::any_of(below.begin(), below.end(), [](const process &p) {
			return p.name.rfind("qemu-system", 0) == 0;
		});
	});
	kill(pid, SIGHUP);
	int status = 0;
	ASSERT_EQ(wait_child(pid, &status), pid);
	ASSERT_TRUE(booted) << "the guest never booted";
	EXPECT_EQ(describe_status(status), "killed by signal " + std::to_string(SIGHUP));

	run_result got;
	ASSERT_TRUE(read_file(out, got.out));
	const json guest = guest_of(json_of(got));
	// Stopped before it answered, or with some of its rows answered.
	if (guest.value("outcome", "") == "ran") {
		EXPECT_EQ(guest["cut_short"]["signal"], "SIGHUP") << guest;
	} else {
		EXPECT_EQ(guest["outcome"], "not run") << guest;
		EXPECT_EQ(guest["reason"], "cut short by SIGHUP before it answered") << guest;
	}
	expect_nothing_left();
}

}  // namespace

#endif
