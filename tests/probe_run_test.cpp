// SPDX-License-Identifier: ISC
// How a probe run ends, with stand-in probes written as shell scripts: it
// outlives neither its time limit nor its output limit, leaves no process
// of the probe's behind, tells the harness's failures from the probe's own
// answer, and runs beside others in one poll loop.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "probe.h"
#include "skip.h"
#include "support.h"
#include "system.h"

namespace {

using namespace probe_lab;

// Gone, or a zombie that nobody has reaped yet: either way it runs no more.
bool not_running(pid_t pid)
{
	std::string stat;
	if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat))
		return true;
	const std::size_t paren = stat.rfind(')');
	return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Replaces each '@' by the directory.
std::string in_dir(const std::string &pattern, const std::string &dir)
{
	std::string text;
	for (const char c : pattern)
		text += c == '@' ? dir : std::string(1, c);
	return text;
}

void expect_gone(pid_t pid)
{
	ASSERT_GT(pid, 0);
	EXPECT_TRUE(poll_until(milliseconds(5'000), [pid] { return not_running(pid); }))
	    << "process " << pid << " still runs";
}

class run_ends : public scratch {
protected:
	// A stand-in probe in the scratch directory, run there.
	probe_program script(const std::string &name, const std::string &body, mode_t mode = 0755)
	{
		const std::string path = base_ + "/" + name;
		const std::string text = "#!/bin/sh\n" + body;
		std::string reason;
		EXPECT_TRUE(write_file(path, text, opening::new_file, mode, &reason)) << reason;
		return {-1, path};
	}

	// The pid a script wrote into the file, once it is there.
	pid_t pid_in(const std::string &name)
	{
		std::string text;
		const bool there = poll_until(milliseconds(5'000), [&] {
			return read_file(base_ + "/" + name, text) &&
			       text.find('\n') != std::string::npos;
		});
		EXPECT_TRUE(there) << "no pid in " << name;
		return there ? std::stoi(text) : -1;
	}
};

// --- A probe that leaves a child behind ----------------------------------

struct child_case {
	const char *name;
	const char *last_words;  // after it started `sleep 1000` and said so
	milliseconds time_limit;
	run_end end;
	const char *reason;
	const char *err;
	const char *status;
};

void PrintTo(const child_case &c, std::ostream *os)
{
	*os << c.name;
}

const child_case child_cases[] = {
    {"hung", "wait\n", milliseconds(1'000), run_end::timed_out,
     "the probe was still running after 1000 ms", "", "killed by signal 9"},
    // The child holds the probe's output, but the probe's end is the run's.
    {"exits_at_once", "echo warned >&2\nexit 3\n", milliseconds(30'000), run_end::answered, "",
     "warned\n", "exited 3"},
};

class child_run : public run_ends, public testing::WithParamInterface<child_case> {};

TEST_P(child_run, ends_with_the_child_gone)
{
	const child_case &c = GetParam();
	const probe_program probe = script("probe", std::string("sleep 1000 &\n"
	                                                        "echo $! >sleep_pid\n"
	                                                        "echo started\n") +
	                                                c.last_words);
	run_setting setting;
	setting.time_limit = c.time_limit;
	const auto start = std::chrono::steady_clock::now();

	const run_result got = run_probe(probe, base_, setting);

	EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
	EXPECT_EQ(got.end, c.end);
	EXPECT_EQ(got.reason, c.reason);
	EXPECT_EQ(got.out, "started\n");
	EXPECT_EQ(got.err, c.err);
	EXPECT_EQ(got.status, c.status);
	expect_gone(pid_in("sleep_pid"));
}

INSTANTIATE_TEST_SUITE_P(probe, child_run, testing::ValuesIn(child_cases),
                         [](const testing::TestParamInfo<child_case> &info) {
	                         return std::string(info.param.name);
                         });

TEST_F(run_ends, when_destroyed_unfinished_with_its_children)
{
	const probe_program probe = script("hang", "sleep 1000 &\n"
	                                           "echo $! >sleep_pid\n"
	                                           "wait\n");
	pid_t sleep_pid = -1;
	{
		const probe_run run(probe, base_, {});
		sleep_pid = pid_in("sleep_pid");
		EXPECT_FALSE(run.finished());
	}
	expect_gone(sleep_pid);
}

// The kernel forgets a parent-death signal when the user changes, as the
// hooks that give up privileges change it.
TEST_F(run_ends, a_probe_dies_with_its_owner_though_a_hook_changed_its_user)
{
	if (geteuid() != 0)
		SKIP_FOR_WANT_OF("changing the probe's user needs root");
	ASSERT_EQ(chmod(base_.c_str(), 0777), 0);
	const probe_program probe = script("hang", "echo $$ >probe_pid\nexec sleep 1000\n");
	const pid_t owner = fork();
	ASSERT_GE(owner, 0) << std::strerror(errno);
	if (owner == 0) {
		run_setting setting;
		setting.before_exec = [] {
			if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
				child_failed("dropping to uid 65534");
		};
		const probe_run run(probe, base_, setting);
		pause();
		_exit(0);
	}
	const pid_t probe_pid = pid_in("probe_pid");
	kill(owner, SIGKILL);
	wait_child(owner);
	expect_gone(probe_pid);
}

TEST_F(run_ends, keeps_bytes_that_are_no_text)
{
	const std::string bytes("a\377\0b\302", 5);
	const probe_program probe =
	    script("bytes", "printf 'a\\377\\000b\\302'\nprintf 'a\\377\\000b\\302' >&2\n");

	const run_result got = run_probe(probe, base_, {});

	EXPECT_EQ(got.end, run_end::answered);
	EXPECT_EQ(got.out, bytes);
	EXPECT_EQ(got.err, bytes);
}

// --- Output past its limit -----------------------------------------------

struct output_case {
	const char *name;
	const char *body;
	std::size_t output_limit;
	run_end end;
	std::size_t out_size;
	const char *out_begins;
	std::size_t err_size;
};

void PrintTo(const output_case &c, std::ostream *os)
{
	*os << c.name;
}

constexpr std::size_t default_limit = std::size_t{4} << 20;

const output_case output_cases[] = {
    {"endless", "exec yes\n", default_limit, run_end::output_cut, default_limit, "y\ny\n", 0},
    {"both_outputs_together", "printf 123\nprintf 456 >&2\nsleep 1000\n", 5, run_end::output_cut, 3,
     "123", 2},
    {"up_to_the_limit", "printf 123\nprintf 45 >&2\n", 5, run_end::answered, 3, "123", 2},
};

class output_run : public run_ends, public testing::WithParamInterface<output_case> {};

TEST_P(output_run, ends)
{
	const output_case &c = GetParam();
	run_setting setting;
	setting.output_limit = c.output_limit;

	const run_result got = run_probe(script("write", c.body), base_, setting);

	EXPECT_EQ(got.end, c.end);
	EXPECT_EQ(got.out.size(), c.out_size);
	EXPECT_EQ(got.err.size(), c.err_size);
	EXPECT_EQ(got.out.substr(0, std::strlen(c.out_begins)), c.out_begins);
	EXPECT_EQ(got.reason,
	          c.end == run_end::output_cut
	              ? "the probe wrote more than " + std::to_string(c.output_limit) + " bytes"
	              : "");
}

INSTANTIATE_TEST_SUITE_P(probe, output_run, testing::ValuesIn(output_cases),
                         [](const testing::TestParamInfo<output_case> &info) {
	                         return std::string(info.param.name);
                         });

// --- The harness's failures, told from the probe's own -------------------

struct harness_case {
	const char *name;
	const char *work;  // '@' is the scratch directory
	void (*before_exec)();
	mode_t probe_mode;
	run_end end;
	const char *reason;  // '@' is the scratch directory
	const char *err;
};

void PrintTo(const harness_case &c, std::ostream *os)
{
	*os << c.name;
}

void hook_fails()
{
	errno = EPERM;
	child_failed("giving up privileges");
}

const harness_case harness_cases[] = {
    {"work_dir_missing", "@/missing", nullptr, 0755, run_end::harness_failed,
     "chdir @/missing: No such file or directory", ""},
    {"before_exec_failed", "@", hook_fails, 0755, run_end::harness_failed,
     "giving up privileges: Operation not permitted", ""},
    {"probe_not_executable", "@", nullptr, 0644, run_end::harness_failed,
     "exec @/probe: Permission denied", ""},
    // Exit 127 and a line on standard error, as the harness once said it.
    {"probe_exits_127", "@", nullptr, 0755, run_end::answered, "", "probe harness: no\n"},
};

class harness_run : public run_ends, public testing::WithParamInterface<harness_case> {};

TEST_P(harness_run, ends)
{
	const harness_case &c = GetParam();
	const probe_program probe =
	    script("probe", "echo 'probe harness: no' >&2\nexit 127\n", c.probe_mode);
	run_setting setting;
	setting.before_exec = c.before_exec;

	const run_result got = run_probe(probe, in_dir(c.work, base_), setting);

	EXPECT_EQ(got.end, c.end);
	EXPECT_EQ(got.reason, in_dir(c.reason, base_));
	EXPECT_EQ(got.out, "");
	EXPECT_EQ(got.err, c.err);
	EXPECT_EQ(got.status, "exited 127");
}

INSTANTIATE_TEST_SUITE_P(probe, harness_run, testing::ValuesIn(harness_cases),
                         [](const testing::TestParamInfo<harness_case> &info) {
	                         return std::string(info.param.name);
                         });

// --- Runs side by side ---------------------------------------------------

// Each run waits for the other's mark, so both answer only if they overlap.
TEST_F(run_ends, side_by_side_in_one_poll_loop)
{
	const probe_program probe = script("meet", "touch \"$1\"\n"
	                                           "i=0\n"
	                                           "until [ -e \"$2\" ]; do\n"
	                                           "  i=$((i + 1))\n"
	                                           "  [ $i -lt 400 ] || exit 1\n"
	                                           "  sleep 0.05\n"
	                                           "done\n"
	                                           "echo \"$1 met $2\"\n");
	run_setting first_setting;
	first_setting.args = {"first", "second"};
	run_setting second_setting;
	second_setting.args = {"second", "first"};
	probe_run first(probe, base_, first_setting);
	probe_run second(probe, base_, second_setting);

	std::vector<pollfd> fds;
	while (!first.finished() || !second.finished()) {
		fds.clear();
		first.add_poll_fds(fds);
		second.add_poll_fds(fds);
		const milliseconds wait = std::min(first.time_left(), second.time_left());
		ASSERT_GE(poll(fds.data(), fds.size(), static_cast<int>(wait.count())), 0)
		    << std::strerror(errno);
		first.step();
		second.step();
	}

	EXPECT_EQ(first.result().end, run_end::answered);
	EXPECT_EQ(first.result().out, "first met second\n");
	EXPECT_EQ(first.result().status, "exited 0");
	EXPECT_EQ(second.result().end, run_end::answered);
	EXPECT_EQ(second.result().out, "second met first\n");
	EXPECT_EQ(second.result().status, "exited 0");
}

// Every descriptor of a run is close-on-exec: a probe started while
// another run is under way holds none of its pipes or its pidfd.
TEST_F(run_ends, passes_no_descriptor_of_another_run)
{
	const std::map<int, std::string> before = open_descriptors();
	const probe_run hung(script("hang", "sleep 1000\n"), base_, {});
	std::set<std::string> of_the_run;
	for (const auto &[fd, target] : open_descriptors())
		if (!before.contains(fd) && target.find(':') != std::string::npos)
			of_the_run.insert(target);
	ASSERT_FALSE(of_the_run.empty());
	const probe_program probe = script("list", "for fd in /proc/$$/fd/*; do\n"
	                                           "  readlink \"$fd\"\n"
	                                           "done\n");

	const run_result got = run_probe(probe, base_, {});

	EXPECT_EQ(got.end, run_end::answered);
	for (const std::string &target : of_the_run)
		EXPECT_EQ(got.out.find(target + "\n"), std::string::npos) << got.out;
}

}  // namespace
