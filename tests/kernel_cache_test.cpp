// SPDX-License-Identifier: ISC
// Tests of the kernel cache: an entry goes in whole, and a cache that cannot
// take one leaves the guest uncached, with a note, and nothing half written.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "boot.h"
#include "boot_retry.h"
#include "cache.h"
#include "console.h"
#include "file_systems.h"
#include "guest_column.h"
#include "guest_protocol.h"
#include "json.h"
#include "kernels.h"
#include "qemu.h"
#include "row_order.h"
#include "skip.h"
#include "snapshot.h"
#include "support.h"
#include "system.h"

namespace {

using namespace probe_lab;

constexpr const char *release = "6.12.0-test-amd64";
constexpr const char *identity = "package linux-image-6.12.0-test-amd64 1";

// What body returns, as run in a child of its own: there it may mount in a
// namespace of its own, or give up root, and none of it outlives it.
std::string in_child(const std::function<std::string()> &body)
{
	int ends[2];
	if (pipe(ends) != 0)
		return "error: pipe: " + error_text(errno);
	const pid_t pid = fork();
	if (pid == 0) {
		close(ends[0]);
		const std::string said = body();
		for (size_t sent = 0; sent < said.size();) {
			const ssize_t wrote =
			    write(ends[1], said.data() + sent, said.size() - sent);
			if (wrote <= 0)
				_exit(1);
			sent += static_cast<size_t>(wrote);
		}
		_exit(0);
	}
	close(ends[1]);
	std::string said;
	char buffer[4096];
	for (ssize_t got = 0; (got = read(ends[0], buffer, sizeof buffer)) != 0;) {
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			break;
		said.append(buffer, static_cast<size_t>(got));
	}
	close(ends[0]);
	int status = 0;
	if (pid > 0)
		wait_child(pid, &status);
	return pid < 0 ? "error: fork: " + error_text(errno) : said;
}

// A mount namespace of this process's own, with a tmpfs of these options at dir.
std::string mount_own_tmpfs(const std::string &dir, const std::string &options, bool read_only)
{
	if (unshare(CLONE_NEWNS) != 0 ||
	    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return "error: a mount namespace: " + error_text(errno);
	if (mount("tmpfs", dir.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, options.c_str()) != 0)
		return "error: tmpfs on " + dir + ": " + error_text(errno);
	return {};
}

class kernel_cache : public scratch {
protected:
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(scratch::SetUp());
		home_ = base_ + "/home";
		cache_ = home_ + "/link_dir_probe_survey/kernels";
		built_ = base_ + "/built";
		ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
		ASSERT_EQ(mkdir(built_.c_str(), 0755), 0);
	}

	// An entry as build_entry leaves it, with a kernel of that size.
	void build_entry(size_t kernel_bytes, const std::vector<std::string> &modules = {})
	{
		std::ofstream(built_ + "/initramfs") << "070701";
		std::ofstream(built_ + "/kernel") << std::string(kernel_bytes, 'k');
		ASSERT_EQ(seal_entry(built_, identity, modules), "");
	}

	std::string home_;   // as XDG_CACHE_HOME
	std::string cache_;  // the kernel cache below it
	std::string built_;
};

// An entry serves only the kernel, the format and the module names that it
// was made for: one from before the table gained a row lacks that row's
// module. None of those is damage.
TEST_F(kernel_cache, serves_only_the_modules_it_was_made_for)
{
	const std::vector<std::string> modules = {"9p", "vfat", "nls_cp437"};
	build_entry(4096, modules);
	EXPECT_TRUE(check_entry(built_, identity, modules).usable);
	EXPECT_EQ(identity_of_entry(built_), identity);
	for (const auto &[other_identity, other_modules] :
	     std::vector<std::pair<std::string, std::vector<std::string>>>{
	         {identity, {"9p", "vfat"}},
	         {identity, {"9p", "vfat", "nls_cp437", "ntfs3"}},
	         {"package linux-image-6.12.0-test-amd64 2", modules}}) {
		const entry_check check = check_entry(built_, other_identity, other_modules);
		EXPECT_FALSE(check.usable) << other_identity;
		EXPECT_EQ(check.damage, "") << other_identity;
	}
	std::ofstream(built_ + "/source") << "link_dir_probe_survey kernel cache 2\n"
	                                  << identity << "\n";
	EXPECT_EQ(check_entry(built_, identity, modules).damage, "");
	EXPECT_FALSE(check_entry(built_, identity, modules).usable);
	EXPECT_FALSE(check_entry(base_ + "/none", identity, modules).usable);
}

// What a kept file may come to, and what the check then says of it.
struct damage_case {
	const char *name;
	const char *file;  // of the entry, or the saved guest
	void (*damage)(const std::string &path);
	const char *says;
};

void PrintTo(const damage_case &c, std::ostream *os)
{
	*os << c.name;
}

void cut_to_half(const std::string &path)
{
	std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
}

void flip_a_byte(const std::string &path)
{
	std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
	file.seekp(1);
	file.put('!');
}

void remove_it(const std::string &path)
{
	std::filesystem::remove(path);
}

const damage_case damage_cases[] = {
    {"kernel_cut", "kernel", cut_to_half, "kernel: 2048 bytes, not 4096"},
    {"kernel_changed", "kernel", flip_a_byte, "kernel: not the bytes it was made with"},
    {"initramfs_gone", "initramfs", remove_it, "initramfs: No such file or directory"},
    {"source_cut", "source", cut_to_half, "source: not whole"},
    {"snapshot_cut", "snapshot", cut_to_half, "snapshot: 1000 bytes, not 2000"},
    {"snapshot_changed", "snapshot", flip_a_byte, "snapshot: not the bytes it was made with"},
    {"snapshot_id_cut", "snapshot.id",
     [](const std::string &path) {
	     std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3);
     },
     "snapshot.id: not whole"},
};

class kernel_cache_damage : public kernel_cache, public testing::WithParamInterface<damage_case> {};

// A file cut short or changed is told before it is used, and says how.
TEST_P(kernel_cache_damage, is_told_before_the_entry_is_used)
{
	const damage_case &c = GetParam();
	const std::vector<std::string> modules = {"9p"};
	build_entry(4096, modules);
	std::ofstream(built_ + "/snapshot") << std::string(2000, 's');
	const std::string saved_for = "link_dir_probe_survey saved guest\nthe same QEMU\n";
	ASSERT_TRUE(seal_saved_guest(built_ + "/snapshot", saved_for, nullptr));
	ASSERT_TRUE(check_entry(built_, identity, modules).usable);
	ASSERT_TRUE(check_saved_guest(built_ + "/snapshot", saved_for).usable);

	c.damage(built_ + "/" + c.file);

	const entry_check entry = check_entry(built_, identity, modules);
	const saved_guest_check saved = check_saved_guest(built_ + "/snapshot", saved_for);
	const bool of_the_entry = std::string(c.file).rfind("snapshot", 0) != 0;
	EXPECT_EQ(entry.usable, !of_the_entry);
	EXPECT_EQ(saved.usable, of_the_entry);
	EXPECT_EQ(of_the_entry ? entry.damage : saved.damage, c.says);
	// Saved for another guest, it is no damage, only another's.
	EXPECT_FALSE(check_saved_guest(built_ + "/snapshot", "another\n").usable);
	EXPECT_EQ(check_saved_guest(built_ + "/snapshot", "another\n").damage, "");
}

INSTANTIATE_TEST_SUITE_P(kernel_cache, kernel_cache_damage, testing::ValuesIn(damage_cases),
                         [](const testing::TestParamInfo<damage_case> &info) {
	                         return std::string(info.param.name);
                         });

TEST_F(kernel_cache, puts_a_built_entry_in_place_whole_over_the_old_one)
{
	build_entry(4096);
	const std::string old = cache_ + "/" + release;
	std::filesystem::create_directories(old);
	std::ofstream(old + "/source") << entry_source("package linux-image-6.12.0-test-amd64 0");
	std::ofstream(old + "/snapshot") << "saved from the old kernel";

	const entry_place place = keep_entry(built_, cache_, release, nullptr);

	EXPECT_EQ(place.dir, old);
	EXPECT_TRUE(place.cached);
	EXPECT_EQ(place.reason, "");
	EXPECT_EQ(identity_of_entry(old), identity);
	const std::string r = release;
	EXPECT_EQ(entries_below(cache_), (std::vector<std::string>{r + "/", r + "/initramfs",
	                                                           r + "/kernel", r + "/source"}));
	const std::vector<cached_kernel> listed = cached_kernels(cache_);
	ASSERT_EQ(listed.size(), 1U);
	EXPECT_EQ(listed[0].release, release);
	EXPECT_EQ(listed[0].source, "linux-image-6.12.0-test-amd64 1");
}

// Made again from the very same files, as after one of them was damaged,
// an entry keeps the guests saved from it.
TEST_F(kernel_cache, keeps_the_saved_guests_of_an_entry_made_again_as_it_was)
{
	build_entry(4096);
	const std::string old = cache_ + "/" + release;
	std::filesystem::create_directories(old);
	for (const char *file : {"initramfs", "kernel", "source"})
		std::filesystem::copy_file(built_ + "/" + file, old + "/" + file);
	std::ofstream(old + "/snapshot") << "saved from these files";
	ASSERT_TRUE(seal_saved_guest(old + "/snapshot", "saved for\n", nullptr));
	std::ofstream(old + "/kernel") << "cut";

	const entry_place place = keep_entry(built_, cache_, release, nullptr);

	EXPECT_TRUE(place.cached);
	EXPECT_EQ(entry_damage(old), "");
	EXPECT_TRUE(check_saved_guest(old + "/snapshot", "saved for\n").usable);
}

// What the cache's directory is made, and what it then cannot do.
struct cache_fault_case {
	const char *name;
	int errnum;           // what the note says
	bool needs_root;      // to mount
	std::string options;  // a tmpfs at the cache's home, read-only without size
	bool read_only = false;
	size_t kernel_bytes = 4096;
};

void PrintTo(const cache_fault_case &c, std::ostream *os)
{
	*os << c.name;
}

const cache_fault_case cache_fault_cases[] = {
    {"home_is_a_file", ENOTDIR, false, ""},
    {"not_writable", EACCES, false, ""},
    {"read_only_file_system", EROFS, true, "size=1m", true},
    {"no_room", ENOSPC, true, "size=256k", false, 1 << 20},
};

class kernel_cache_fault : public kernel_cache,
                           public testing::WithParamInterface<cache_fault_case> {
protected:
	// In the child: the cache's home made as the case has it. Empty, or
	// "error: ...".
	std::string make_fault(const cache_fault_case &c) const
	{
		if (c.errnum == ENOTDIR) {
			std::filesystem::remove(home_);
			std::ofstream(home_) << "a file\n";
			return {};
		}
		if (c.errnum == EACCES) {
			// Root writes anywhere: give it up, for nobody, who may read the rest.
			if (chmod(home_.c_str(), 0555) != 0 || chmod(base_.c_str(), 0755) != 0 ||
			    (geteuid() == 0 && setuid(65534) != 0))
				return "error: " + error_text(errno);
			return {};
		}
		return mount_own_tmpfs(home_, c.options, c.read_only);
	}
};

TEST_P(kernel_cache_fault, leaves_the_entry_where_it_was_built_and_says_why)
{
	const cache_fault_case &c = GetParam();
	if (c.needs_root && geteuid() != 0)
		SKIP_FOR_WANT_OF("root, to mount a tmpfs for the cache");
	build_entry(c.kernel_bytes);

	const std::string said = in_child([&] {
		if (std::string failure = make_fault(c); !failure.empty())
			return failure;
		const entry_place place = keep_entry(built_, cache_, release, nullptr);
		std::string lines = place.dir + "\n" + (place.cached ? "cached" : "uncached") +
		                    "\n" + place.reason + "\n";
		// Nothing of it stays in the cache, not even out of sight.
		for (const std::string &entry : entries_below(cache_))
			lines += entry + "\n";
		return lines;
	});

	ASSERT_EQ(said.rfind("error: ", 0), std::string::npos) << said;
	EXPECT_EQ(said, built_ + "\nuncached\n" + cache_ + ": " + std::strerror(c.errnum) + "\n");
	EXPECT_EQ(identity_of_entry(built_), identity);
}

INSTANTIATE_TEST_SUITE_P(kernel_cache, kernel_cache_fault, testing::ValuesIn(cache_fault_cases),
                         [](const testing::TestParamInfo<cache_fault_case> &info) {
	                         return std::string(info.param.name);
                         });

class kernel_cache_file : public scratch {};

TEST_F(kernel_cache_file, is_written_whole_or_not_at_all)
{
	EXPECT_TRUE(keep_file(base_ + "/snapshot.id", "identity\n", nullptr));
	EXPECT_FALSE(keep_file(base_ + "/gone/snapshot.id", "identity\n", nullptr));

	std::string text;
	EXPECT_TRUE(read_file(base_ + "/snapshot.id", text));
	EXPECT_EQ(text, "identity\n");
	EXPECT_EQ(entries_below(base_), std::vector<std::string>{"snapshot.id"});
}

// --- The format that the guest and the survey share ----------------------------

// A plan is whole only with all its lists: the survey's argv alone, as
// the port may give it at first, ends with a blank line too.
TEST(guest_protocol, plan_and_module_lists_read_back_as_written)
{
	const std::vector<std::string> argv = {"/usr/bin/link_dir_probe_survey", "--json", "--",
	                                       "tmpfs"};
	const std::string clock = guest_protocol::clock_text({1766222400, 5});
	EXPECT_EQ(clock, "1766222400.000000005");
	for (const std::vector<std::string> &awaited :
	     {std::vector<std::string>{}, std::vector<std::string>{"virtiofs"}}) {
		const std::string plan = guest_protocol::encode_plan({argv, awaited, clock});
		EXPECT_TRUE(guest_protocol::plan_complete(plan));
		EXPECT_FALSE(guest_protocol::plan_complete(plan.substr(0, plan.size() - 1)));
		EXPECT_FALSE(guest_protocol::plan_complete(guest_protocol::encode_lists({argv})));
		EXPECT_FALSE(
		    guest_protocol::plan_complete(guest_protocol::encode_lists({argv, {"await"}})));
		const guest_protocol::plan read = guest_protocol::decode_plan(plan);
		EXPECT_EQ(read.argv, argv);
		EXPECT_EQ(read.awaited, awaited);
		EXPECT_EQ(read.clock, clock);
	}
	const std::vector<std::vector<std::string>> lists = {{"/a.ko", "/b.ko"}, {"/c.ko"}};
	EXPECT_EQ(guest_protocol::decode_lists(guest_protocol::encode_lists(lists)), lists);
}

TEST(guest_protocol, reads_a_clock_as_written_and_nothing_else)
{
	timespec read{};
	ASSERT_TRUE(guest_protocol::clock_from_text("1766222400.123456789", read));
	EXPECT_EQ(read.tv_sec, 1766222400);
	EXPECT_EQ(read.tv_nsec, 123456789);
	for (const char *bad : {"", ".123456789", "1766222400", "1766222400.",
	                        "1766222400.12345678", "1766222400.1234567890", "-1.123456789",
	                        "17x.123456789", "1.12345678x", "1.1234.5678"})
		EXPECT_FALSE(guest_protocol::clock_from_text(bad, read)) << bad;
}

TEST(guest_protocol, answers_read_back_up_to_what_has_come_whole)
{
	const std::string json = "{\"rows\": []}\n";
	const std::string text =
	    guest_protocol::answer_line(guest_protocol::ready_line) +
	    guest_protocol::answer_line(guest_protocol::rows_line) +
	    guest_protocol::answer_block(guest_protocol::row_tag, "{\"name\": \"tmpfs\"}") +
	    guest_protocol::answer_block(guest_protocol::row_tag, "{\"name\": \"ext4\"}") +
	    guest_protocol::answer_block(guest_protocol::json_tag, json) +
	    guest_protocol::answer_block(guest_protocol::stderr_tag, "a warning\n") +
	    guest_protocol::answer_line(std::string(guest_protocol::poweroff_lead) + "exited 0");

	const guest_protocol::answers all = guest_protocol::decode_answers(text);
	EXPECT_TRUE(all.ready && all.rows && all.done);
	EXPECT_EQ(all.json, json);
	EXPECT_EQ(all.row_lines,
	          (std::vector<std::string>{"{\"name\": \"tmpfs\"}", "{\"name\": \"ext4\"}"}));
	EXPECT_EQ(all.survey_error, "a warning\n");
	EXPECT_EQ(all.survey_status, "exited 0");

	// Cut inside the JSON: what came before it, and no more.
	const guest_protocol::answers cut =
	    guest_protocol::decode_answers(text.substr(0, text.find("rows\":")));
	EXPECT_TRUE(cut.rows);
	EXPECT_EQ(cut.row_lines.size(), 2U);
	EXPECT_EQ(cut.json, "");
	// Cut inside the second row: the first alone came whole.
	EXPECT_EQ(guest_protocol::decode_answers(text.substr(0, text.find("ext4"))).row_lines,
	          std::vector<std::string>{"{\"name\": \"tmpfs\"}"});
	EXPECT_FALSE(cut.done);
	// A size that is no number is no block, and no crash.
	EXPECT_EQ(guest_protocol::decode_answers("json 1x\n{}\nerror: mount\n").error, "mount");
}

// Where a growing answers file is cut between one look and the next.
struct feeding_case {
	const char *name;
	std::vector<std::string> pieces_of;  // texts that each cut falls in, before their last byte
};

std::string answers_text()
{
	return guest_protocol::answer_line("alive modules") +
	       guest_protocol::answer_line(guest_protocol::ready_line) +
	       guest_protocol::answer_line(guest_protocol::rows_line) +
	       guest_protocol::answer_block(guest_protocol::row_tag, "{\"name\": \"tmpfs\"}") +
	       guest_protocol::answer_line("alive rows") +
	       guest_protocol::answer_block(guest_protocol::row_tag, "") +
	       guest_protocol::answer_block(guest_protocol::json_tag, "{\"rows\": [\n]}\n") +
	       guest_protocol::answer_block(guest_protocol::stderr_tag, "a warning\n") +
	       guest_protocol::answer_line(std::string(guest_protocol::poweroff_lead) + "exited 0");
}

class answers_fed : public ::testing::TestWithParam<feeding_case> {};

TEST_P(answers_fed, in_pieces_read_as_whole)
{
	const std::string text = answers_text();
	std::vector<size_t> cuts;
	for (const std::string &piece : GetParam().pieces_of)
		cuts.push_back(text.find(piece) + piece.size() - 1);
	if (GetParam().pieces_of.empty())
		for (size_t at = 1; at < text.size(); ++at)
			cuts.push_back(at);
	cuts.push_back(text.size());

	guest_protocol::answer_decoder decoder;
	size_t from = 0;
	for (const size_t cut : cuts) {
		const std::string_view piece(text.data() + from, cut - from);
		decoder.feed(piece);
		from = cut;
		// What has come whole so far, as a decoder of all of it would say.
		const guest_protocol::answers whole =
		    guest_protocol::decode_answers(text.substr(0, cut));
		const guest_protocol::answers &got = decoder.got();
		ASSERT_EQ(got.row_lines, whole.row_lines) << "cut at " << cut;
		ASSERT_EQ(got.json, whole.json) << "cut at " << cut;
		ASSERT_EQ(std::tie(got.ready, got.rows, got.done, got.heartbeats,
		                   got.heartbeat_bytes, got.doing, got.survey_error,
		                   got.survey_status),
		          std::tie(whole.ready, whole.rows, whole.done, whole.heartbeats,
		                   whole.heartbeat_bytes, whole.doing, whole.survey_error,
		                   whole.survey_status))
		    << "cut at " << cut;
		ASSERT_EQ(decoder.bytes(), cut);
	}
	const guest_protocol::answers &all = decoder.got();
	EXPECT_TRUE(all.done);
	EXPECT_EQ(all.row_lines, (std::vector<std::string>{"{\"name\": \"tmpfs\"}", ""}));
	EXPECT_EQ(all.json, "{\"rows\": [\n]}\n");
	EXPECT_EQ(all.heartbeats, 2U);
}

const feeding_case feeding_cases[] = {
    {"a_byte_at_a_time", {}},
    {"in_a_line", {"phase ready", "alive rows", "phase poweroff"}},
    {"in_a_block_and_its_size", {"\"tmpfs\"", "json 14", "[\n]", "a warning"}},
};

INSTANTIATE_TEST_SUITE_P(guest_protocol, answers_fed, ::testing::ValuesIn(feeding_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- A guest's answer as its column ----------------------------------------------

row row_that(const char *name, outcome result)
{
	row r;
	r.name = name;
	r.result = result;
	r.reason = result == outcome::ran ? "" : "mount: no such device";
	if (result == outcome::ran) {
		run_record &run = r.runs.emplace_back();
		run.out = "mkdir: File exists\n";
		run.exit_status = 1;
	}
	return r;
}

// What the guest's own survey prints, of these rows.
std::string guest_survey_json(std::vector<row> rows)
{
	survey_result said;
	said.host.kernel = {"Linux", "6.12.0-test", "#1", "x86_64"};
	said.host.rows = std::move(rows);
	return survey_json_text(said);
}

constexpr const char *an_oops = "BUG: kernel NULL pointer dereference";

struct column_case {
	const char *name;
	guest_answer answer;
	std::string stopped_by;
	outcome result;
	std::string reason;
	std::string note;               // what the column's note holds, among what else it says
	std::vector<std::string> rows;  // "name: outcome", and " (the kernel's)" for its fault
	std::vector<std::string> not_reached;
};

guest_answer answer_that(outcome result, std::string reason)
{
	guest_answer answer;
	answer.result = result;
	answer.reason = std::move(reason);
	answer.seconds = {{"rows", 2.5}, {"boot", 1.25}};
	answer.accel = "tcg";
	return answer;
}

guest_answer ran_with(std::vector<row> rows, std::string oops = "")
{
	guest_answer answer = answer_that(outcome::ran, "");
	answer.json = guest_survey_json(std::move(rows));
	answer.oops = std::move(oops);
	return answer;
}

guest_answer ended_after_tmpfs(std::string reason, std::string oops = "")
{
	guest_answer answer = answer_that(outcome::failed, std::move(reason));
	answer.row_lines = {row_json_line(row_that("tmpfs", outcome::ran)), "{\"name\": \"ex"};
	answer.oops = std::move(oops);
	return answer;
}

void PrintTo(const column_case &c, std::ostream *out)
{
	*out << c.name;
}

class guest_column : public ::testing::TestWithParam<column_case> {};

// Made by the guest's process, the column crosses to the survey whole.
TEST_P(guest_column, says_what_the_guest_answered_and_crosses_whole)
{
	const column_case &c = GetParam();
	guest g;
	g.to_run.source = "/var/cache/linux-image-6.12.0-test-amd64.deb";
	g.kernel.release = "6.12.0-test-amd64";
	g.answer = c.answer;

	const kernel_column made = column_of(g, {"tmpfs", "ext4"}, c.stopped_by);
	const std::string sent = kernel_json_line(made);
	const kernel_column column = kernel_from_json_line(sent);

	EXPECT_EQ(kernel_json_line(column), sent);
	EXPECT_EQ(outcome_text(column.result), std::string(outcome_text(c.result)));
	EXPECT_EQ(column.reason, c.reason);
	EXPECT_NE(column.note.find(c.note), std::string::npos) << column.note;
	EXPECT_EQ(column.release, "6.12.0-test-amd64");
	EXPECT_EQ(column.seconds,
	          (std::vector<std::pair<std::string, double>>{{"boot", 1.25}, {"rows", 2.5}}));
	std::vector<std::string> rows;
	for (const row &r : column.found.rows)
		rows.push_back(r.name + ": " + outcome_text(r.result) +
		               (r.kernel_fault ? " (the kernel's)" : ""));
	EXPECT_EQ(rows, c.rows);
	EXPECT_EQ(column.found.not_reached, c.not_reached);
	EXPECT_EQ(column.found.cut_short_by, c.not_reached.empty() ? "" : c.stopped_by);
}

const column_case column_cases[] = {
    {"ran",
     ran_with({row_that("tmpfs", outcome::ran), row_that("ext4", outcome::failed)}),
     "",
     outcome::ran,
     "",
     "",
     {"tmpfs: ran", "ext4: failed"},
     {}},
    // In the plan's order, whichever the guest began first.
    {"ran_in_an_order_of_its_own",
     ran_with({row_that("ext4", outcome::failed), row_that("tmpfs", outcome::ran)}),
     "",
     outcome::ran,
     "",
     "",
     {"tmpfs: ran", "ext4: failed"},
     {}},
    {"ran_though_its_kernel_oopsed",
     ran_with({row_that("tmpfs", outcome::ran), row_that("ext4", outcome::failed)}, an_oops),
     "",
     outcome::ran,
     "",
     std::string("its kernel oopsed: ") + an_oops,
     {"tmpfs: ran", "ext4: failed (the kernel's)"},
     {}},
    {"with_json_that_is_none",
     [] {
	     guest_answer answer = answer_that(outcome::ran, "");
	     answer.json = "{\"rows\": ";
	     return answer;
     }(),
     "",
     outcome::failed,
     "the guest's JSON: not JSON: a syntax error at byte 10",
     "",
     {},
     {}},
    {"ended_after_a_row",
     ended_after_tmpfs("the guest made no progress for 60 s"),
     "",
     outcome::ran,
     "",
     "it ended before all its rows answered: the guest made no progress for 60 s",
     {"tmpfs: ran", "ext4: failed"},
     {}},
    {"ended_after_a_row_as_its_kernel_panicked",
     ended_after_tmpfs("its kernel panicked, and qemu exited 0", "Kernel panic - not syncing"),
     "",
     outcome::ran,
     "",
     "it ended before all its rows answered: its kernel panicked",
     {"tmpfs: ran", "ext4: failed (the kernel's)"},
     {}},
    {"stopped_after_a_row",
     ended_after_tmpfs("stopped"),
     "SIGINT",
     outcome::ran,
     "",
     "it ended before all its rows answered: stopped",
     {"tmpfs: ran"},
     {"ext4"}},
    {"stopped_before_it_answered",
     answer_that(outcome::failed, "stopped"),
     "SIGHUP",
     outcome::not_run,
     "cut short by SIGHUP before it answered",
     "",
     {},
     {}},
    {"not_run_here",
     answer_that(outcome::not_run, "no 9p in this kernel"),
     "",
     outcome::not_run,
     "no 9p in this kernel",
     "",
     {},
     {}},
};

INSTANTIATE_TEST_SUITE_P(guests, guest_column, ::testing::ValuesIn(column_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A guest begins first the rows that took longest when its kernel's guests
// last ran them; a row of no seconds, or a line that does not read, keeps its
// place after them.
class row_seconds : public scratch {};

TEST_F(row_seconds, put_the_longest_of_the_last_guest_first)
{
	const std::vector<std::string> names = {"a", "b", "c", "d"};
	EXPECT_EQ(longest_first(names, base_), names);

	row slow = row_that("b", outcome::ran);
	slow.make_seconds = 2.5;
	row quick = row_that("c", outcome::ran);
	quick.make_seconds = 0.5;
	quick.run_seconds = 0.25;
	keep_row_seconds({row_json_line(quick), row_json_line(slow), "{\"name\": \"cut"}, base_);
	std::ofstream(base_ + "/row_seconds", std::ios::app) << "nonsense\n";

	EXPECT_EQ(longest_first(names, base_), (std::vector<std::string>{"b", "c", "a", "d"}));

	// A guest of one row alone leaves the others' seconds as they were.
	row slower = row_that("d", outcome::ran);
	slower.tear_down_seconds = 1;
	keep_row_seconds({row_json_line(slower)}, base_);
	EXPECT_EQ(longest_first(names, base_), (std::vector<std::string>{"b", "d", "c", "a"}));
}

// --- What a guest's console tells ----------------------------------------------

struct console_case {
	const char *name;
	const char *console;
	const char *oops;  // what first_oops finds
};

// Shaped as Debian's 6.1 printed it when ksmbd dereferenced NULL.
constexpr const char *ksmbd_oops =
    "[   14.5] ksmbd: running\r\n"
    "[   14.6] BUG: kernel NULL pointer dereference, address: 0000000000000044\r\n"
    "[   14.6] #PF: supervisor write access in kernel mode\r\n"
    "[   14.6] PGD 15ed2067 P4D 15ed2067 PUD 15ed1067 PMD 0 \r\n"
    "[   14.6] Oops: 0002 [#1] PREEMPT SMP NOPTI\r\n"
    "[   14.6] CPU: 5 PID: 104 Comm: kworker/5:1 Tainted: G E 6.1.0-59-amd64 #1\r\n"
    "[   14.6] Hardware name: QEMU Standard PC (i440FX + PIIX, 1996)\r\n"
    "[   14.6] Workqueue: ksmbd-io handle_ksmbd_work [ksmbd]\r\n"
    "[   14.6] RIP: 0010:opinfo_put+0x11/0x70 [ksmbd]\r\n"
    "[   14.6] Code: 90 90 90\r\n"
    "[   14.7] BUG: a second one\r\n";

const console_case console_cases[] = {
    {"quiet", "[    0.1] Linux version 6.12\r\n\033[0mlink_dir_probe_guest_init: ok\r\n", ""},
    {"ksmbd_oops", ksmbd_oops,
     "BUG: kernel NULL pointer dereference, address: 0000000000000044 / Oops: 0002 [#1] "
     "PREEMPT SMP NOPTI / CPU: 5 PID: 104 Comm: kworker/5:1 Tainted: G E 6.1.0-59-amd64 #1 / "
     "Workqueue: ksmbd-io handle_ksmbd_work [ksmbd] / RIP: 0010:opinfo_put+0x11/0x70 [ksmbd]"},
    {"panic",
     "[   20.0] sysrq: Trigger a crash\n[   20.0] Kernel panic - not syncing: sysrq "
     "triggered crash\n[   20.0] CPU: 1 PID: 300 Comm: sh\n",
     "Kernel panic - not syncing: sysrq triggered crash / CPU: 1 PID: 300 Comm: sh"},
    // Said by a program, not at the start of a kernel line: no oops.
    {"quoted", "[    5.0] link_dir_probe_guest_init: grep 'BUG: ' found nothing\n", ""},
};

class guest_console : public testing::TestWithParam<console_case> {};

TEST_P(guest_console, finds_the_first_oops_and_what_it_names)
{
	EXPECT_EQ(first_oops(GetParam().console), GetParam().oops);
}

INSTANTIATE_TEST_SUITE_P(, guest_console, testing::ValuesIn(console_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(guest_console_tail, shows_its_last_lines_without_escapes)
{
	EXPECT_EQ(console_tail("a\r\n\033[1;31mb\033[0m\r\n\r\n c \n"), "a / b /  c ");
	EXPECT_EQ(console_tail(""), "(nothing)");
	EXPECT_TRUE(is_panic(first_oops(console_cases[2].console)));
	EXPECT_FALSE(is_panic(first_oops(ksmbd_oops)));
}

// --- A guest under a read-only cache -------------------------------------------

#ifdef LINK_DIR_PROBE_SURVEY_PATH

std::string beside_the_survey(const std::string &name)
{
	return std::filesystem::path(LINK_DIR_PROBE_SURVEY_PATH).parent_path() / name;
}

TEST_F(kernel_cache, read_only_runs_the_guest_uncached_with_a_note)
{
	if (geteuid() != 0)
		SKIP_FOR_WANT_OF("root, for the rows in the guest and a read-only cache");
	if (find_program("qemu-system-x86_64").empty())
		SKIP_FOR_WANT_OF("qemu-system-x86_64 (qemu-system-x86)");
	const char *kernel = std::getenv("LINK_DIR_PROBE_TEST_KERNEL");
	if (kernel == nullptr || access(kernel, R_OK) != 0)
		SKIP_FOR_WANT_OF("a kernel package in LINK_DIR_PROBE_TEST_KERNEL");
	const std::string tmp = base_ + "/tmp";
	ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);

	const std::string said = in_child([&] {
		if (std::string failure = mount_own_tmpfs(home_, "size=1m", true); !failure.empty())
			return failure;
		guest g;
		g.to_run.source = g.to_run.file = kernel;
		if (!identify_guest(g))
			return "error: " + g.answer.reason;
		guest_plan plan;
		plan.survey = LINK_DIR_PROBE_SURVEY_PATH;
		plan.probe = beside_the_survey("link_dir_probe");
		plan.init = beside_the_survey("link_dir_probe_guest_init");
		plan.names = {"tmpfs"};
		plan.temp_dir = tmp;
		plan.cache_dir = cache_;
		plan.accel = accel_request::tcg;
		const volatile std::sig_atomic_t stop = 0;
		run_guest(g, plan, stop);
		// Should its kernel die, what it said shows in the failure.
		const guest_answer &answer = g.answer;
		return std::string(answer.result == outcome::ran
		                       ? "ran"
		                       : "not run: " + answer.reason + " " + answer.oops) +
		       "\n" + (answer.from_cache ? "from the cache" : "uncached") + "\n" +
		       without_boot_retry(answer.note) + "\n" +
		       (answer.json.find("\"tmpfs\"") != std::string::npos ? "tmpfs"
		                                                           : answer.json) +
		       "\n";
	});

	EXPECT_EQ(said, "ran\nuncached\nnot cached: " + cache_ + ": " + std::strerror(EROFS) +
	                    "\ntmpfs\n");
	EXPECT_EQ(entries_below(tmp), std::vector<std::string>{});
}

#endif

// --- The guest's shares in QEMU's command line and in a saved guest ----------

// The words of argv that follow each occurrence of option.
std::vector<std::string> values_of(const std::vector<std::string> &argv, const std::string &option)
{
	std::vector<std::string> values;
	for (size_t i = 0; i + 1 < argv.size(); ++i)
		if (argv[i] == option)
			values.push_back(argv[i + 1]);
	return values;
}

qemu_plan plan_with_shares()
{
	qemu_plan plan;
	plan.qemu = "qemu-system-x86_64";
	plan.host_root = "/";
	plan.mib = 384;
	plan.shares = {{share_tags::mapped_xattr, "/w/a,b", "mapped-xattr"},
	               {share_tags::passthrough, "/w/p", "passthrough"}};
	return plan;
}

TEST(qemu_argv, shares_each_directory_writable_under_its_model_and_tag)
{
	const std::vector<std::string> argv = qemu_argv(plan_with_shares());
	const std::vector<std::string> expected_fsdevs = {
	    "local,id=host,path=/,security_model=passthrough,readonly=on,multidevs=remap",
	    "local,id=mapped_xattr,path=/w/a,,b,security_model=mapped-xattr",
	    "local,id=passthrough,path=/w/p,security_model=passthrough"};
	EXPECT_EQ(values_of(argv, "-fsdev"), expected_fsdevs);
	const std::vector<std::string> expected_devices = {
	    "virtio-serial-pci,max_ports=2,ioeventfd=off",
	    "virtserialport,chardev=answers,nr=1,name=answers",
	    "virtio-9p-pci,fsdev=host,mount_tag=host",
	    "virtio-9p-pci,fsdev=mapped_xattr,mount_tag=mapped_xattr",
	    "virtio-9p-pci,fsdev=passthrough,mount_tag=passthrough"};
	EXPECT_EQ(values_of(argv, "-device"), expected_devices);
}

// The guest's memory is made whole as QEMU starts, by a thread for each of
// its processors; virtiofsd reaches into it where it is plugged in.
TEST(qemu_argv, makes_the_guest_memory_at_once_and_shares_it_for_virtiofsd)
{
	qemu_plan plan = plan_with_shares();
	plan.cpus = 4;
	std::vector<std::string> argv = qemu_argv(plan);
	EXPECT_EQ(values_of(argv, "-object"),
	          std::vector<std::string>{
	              "memory-backend-ram,id=mem,size=384M,prealloc=on,prealloc-threads=4"});
	EXPECT_EQ(values_of(argv, "-machine"),
	          (std::vector<std::string>{"pc", "memory-backend=mem"}));
	EXPECT_EQ(values_of(argv, "-numa"), std::vector<std::string>{});
	plan.shared_memory = true;
	argv = qemu_argv(plan);
	EXPECT_EQ(values_of(argv, "-object"),
	          std::vector<std::string>{"memory-backend-memfd,id=mem,size=384M,share=on,"
	                                   "prealloc=on,prealloc-threads=4"});
	EXPECT_EQ(values_of(argv, "-numa"), std::vector<std::string>{"node,memdev=mem"});
}

// A guest makes twice as many rows at once as it has processors, where its
// memory has room for them, at least one for each processor, and no more
// than --jobs asked for.
struct jobs_case {
	const char *name;
	int cpus;
	int mib;
	unsigned asked;
	unsigned jobs;
};

void PrintTo(const jobs_case &c, std::ostream *os)
{
	*os << c.name;
}

const jobs_case jobs_cases[] = {
    {"twice_the_processors", 6, 512, 0, 12},
    {"as_many_as_the_memory_has_room_for", 6, 256, 0, 8},
    {"one_for_each_processor_in_little_memory", 6, 128, 0, 6},
    {"no_more_than_asked", 6, 512, 1, 1},
    {"no_more_than_fit_however_many_asked", 6, 512, 40, 12},
};

class guest_jobs_of : public testing::TestWithParam<jobs_case> {};

TEST_P(guest_jobs_of, a_guest)
{
	const jobs_case &c = GetParam();
	EXPECT_EQ(guest_jobs(c.cpus, c.mib, c.asked), c.jobs);
}

INSTANTIATE_TEST_SUITE_P(boot, guest_jobs_of, testing::ValuesIn(jobs_cases),
                         [](const testing::TestParamInfo<jobs_case> &info) {
	                         return std::string(info.param.name);
                         });

// A guest saved with other shares, or none, or other memory, is not one to start from.
TEST(snapshot_identity, differs_with_the_shares_and_the_memory)
{
	const qemu_plan with = plan_with_shares();
	qemu_plan without = with;
	without.shares.clear();
	qemu_plan other_model = with;
	other_model.shares[0].security_model = "mapped-file";
	qemu_plan other_place = with;
	other_place.shares[1].path = "/elsewhere";
	const std::string id = snapshot_identity(with, "QEMU 7.2", "init");
	EXPECT_NE(id, snapshot_identity(without, "QEMU 7.2", "init"));
	EXPECT_NE(id, snapshot_identity(other_model, "QEMU 7.2", "init"));
	qemu_plan shared = with;
	shared.shared_memory = true;
	EXPECT_NE(id, snapshot_identity(shared, "QEMU 7.2", "init"));
	// Each guest's shares are fresh directories: where they lie is no difference.
	EXPECT_EQ(id, snapshot_identity(other_place, "QEMU 7.2", "init"));
}

}  // namespace
