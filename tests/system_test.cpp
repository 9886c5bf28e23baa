// SPDX-License-Identifier: ISC
// Tests of the process helpers that the survey's guests and holders lean
// on: a program started as asked, commands side by side and why one failed, a wait that lasts while
// its process works, a child that answers on a pipe, text cut into lines,
// files written, and an outcome told on a line.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"
#include "system.h"

namespace {

using namespace probe_lab;

// Each result in the order of its command, whatever order they end in, and
// each failure its own.
TEST(run_commands, gives_each_result_in_the_order_asked)
{
	const std::vector<std::vector<std::string>> commands = {
	    {"sh", "-c", "sleep 0.3; echo first"},
	    {"sh", "-c", "echo second; exit 3"},
	    {"no-such-program-here"},
	    {"sh", "-c", "echo fourth"},
	    {"sh", "-c", "sleep 5"},
	};

	const std::vector<command_result> got = run_commands(commands, milliseconds(2'000), 2);

	ASSERT_EQ(got.size(), commands.size());
	EXPECT_EQ(got[0].output, "first\n");
	EXPECT_TRUE(got[0].succeeded());
	EXPECT_EQ(got[1].output, "second\n");
	EXPECT_EQ(describe_status(got[1].wait_status), "exited 3");
	EXPECT_EQ(got[2].reason, "no-such-program-here: not found");
	EXPECT_EQ(got[3].output, "fourth\n");
	EXPECT_TRUE(got[4].timed_out);
	EXPECT_FALSE(got[4].succeeded());
	EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a command left unreaped";
}

// A failed command in one line: how it ended and the last line it wrote,
// that it ran past the limit, or why it could not start.
TEST(failed_command_reason, says_how_in_one_line)
{
	const std::vector<std::vector<std::string>> commands = {
	    {"sh", "-c", "echo first; echo 'last line'; echo; exit 3"},
	    {"sh", "-c", "sleep 5"},
	    {"no-such-program-here"},
	};
	const char *const said[] = {"sh exited 3: last line", "sh was still running after 1 s",
	                            "no-such-program-here: not found"};

	const std::vector<command_result> got = run_commands(commands, milliseconds(1'000), 3);

	ASSERT_EQ(got.size(), std::size(said));
	for (size_t i = 0; i < got.size(); ++i)
		EXPECT_EQ(failed_command_reason(commands[i], got[i], milliseconds(1'000)), said[i]);
}

// What a spawned program is given: its input, our environment with the
// words added (one of them replacing ours), and default signals, whatever
// we handle, ignore or block; and why a program could not be run, on its
// output.
struct spawn_case {
	const char *name;
	std::vector<std::string> argv;
	const char *input;  // nullptr: none given
	std::vector<std::string> environment;
	const char *output;
	int exit_status;  // -1: killed by SIGTERM
};

void PrintTo(const spawn_case &c, std::ostream *os)
{
	*os << c.name;
}

const spawn_case spawn_cases[] = {
    {"reads_the_input_given", {"/bin/sh", "-c", "cat"}, "given\n", {}, "given\n", 0},
    {"reads_nothing_without_input", {"/bin/sh", "-c", "cat; echo end"}, nullptr, {}, "end\n", 0},
    {"has_our_environment_and_the_words_added",
     {"/bin/sh", "-c", "echo \"$SPAWN_ADDED $SPAWN_OURS ${PATH:+path}\""},
     nullptr,
     {"SPAWN_ADDED=added", "SPAWN_OURS=replaced"},
     "added replaced path\n",
     0},
    {"has_default_signals", {"/bin/sh", "-c", "kill -TERM $$; echo survived"}, nullptr, {}, "", -1},
    {"says_why_it_could_not_run",
     {"/nonexistent/program"},
     nullptr,
     {},
     "/nonexistent/program: No such file or directory\n",
     127},
};

class spawned : public testing::TestWithParam<spawn_case> {};

TEST_P(spawned, runs_as_told)
{
	const spawn_case &c = GetParam();
	setenv("SPAWN_OURS", "ours", 1);
	struct sigaction handled = {};
	handled.sa_handler = [](int) {};
	struct sigaction before_term = {};
	sigaction(SIGTERM, &handled, &before_term);
	sigset_t blocked;
	sigset_t before_mask;
	sigemptyset(&blocked);
	sigaddset(&blocked, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &blocked, &before_mask);
	int out[2];
	int in[2];
	ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
	if (c.input != nullptr) {
		ASSERT_TRUE(write_all(in[1], c.input, std::strlen(c.input)));
	}
	close(in[1]);

	const pid_t pid = spawn(c.argv[0], c.argv, out[1], SIGKILL, false,
	                        c.input != nullptr ? in[0] : -1, c.environment);

	pthread_sigmask(SIG_SETMASK, &before_mask, nullptr);
	sigaction(SIGTERM, &before_term, nullptr);
	unsetenv("SPAWN_OURS");
	close(out[1]);
	close(in[0]);
	ASSERT_GT(pid, 0);
	std::string output;
	EXPECT_TRUE(read_to_end(out[0], output));
	close(out[0]);
	int status = 0;
	ASSERT_EQ(wait_child(pid, &status), pid);
	EXPECT_EQ(output, c.output);
	if (c.exit_status < 0)
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
		    << describe_status(status);
	else
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_status)
		    << describe_status(status);
}

INSTANTIATE_TEST_SUITE_P(system, spawned, testing::ValuesIn(spawn_cases),
                         [](const testing::TestParamInfo<spawn_case> &info) {
	                         return std::string(info.param.name);
                         });

// A child that goes on working is waited for past the idle limit; one that
// sleeps is given up at it, and says it idled.
struct work_case {
	const char *name;
	const char *script;
	bool waited;  // to the child's end
	bool idled;
};

void PrintTo(const work_case &c, std::ostream *os)
{
	*os << c.name;
}

const work_case work_cases[] = {
    {"working", "end=$(($(date +%s) + 4)); while [ $(date +%s) -lt $end ]; do :; done", true,
     false},
    {"sleeping", "exec sleep 60", false, true},
    {"working_past_the_limit", "while :; do :; done", false, false},
};

class work_wait : public testing::TestWithParam<work_case> {};

TEST_P(work_wait, lasts_while_the_process_works)
{
	const work_case &c = GetParam();
	const pid_t pid = spawn("/bin/sh", {"sh", "-c", c.script}, STDERR_FILENO, SIGKILL);
	ASSERT_GT(pid, 0);
	int status = 0;
	bool idled = false;

	const bool done = poll_while_working(pid, milliseconds(2'000), milliseconds(8'000), idled,
	                                     [&] { return waitpid(pid, &status, WNOHANG) == pid; });

	EXPECT_EQ(done, c.waited);
	EXPECT_EQ(idled, c.idled);
	if (!done) {
		kill(pid, SIGKILL);
		wait_child(pid, &status);
	}
}

INSTANTIATE_TEST_SUITE_P(system, work_wait, testing::ValuesIn(work_cases),
                         [](const testing::TestParamInfo<work_case> &info) {
	                         return std::string(info.param.name);
                         });

// Each way of cutting on the texts where they differ: a text's end with and
// without a newline, empty lines, and no text at all.
struct cut_case {
	const char *name;
	const char *text;
	cut how;
	std::vector<std::string> lines;
};

void PrintTo(const cut_case &c, std::ostream *os)
{
	*os << c.name;
}

const cut_case cut_cases[] = {
    {"lines_end_with_a_newline", "a\n\nb\n", cut::lines, {"a", "", "b"}},
    {"lines_end_without_one", "a\n\nb", cut::lines, {"a", "", "b"}},
    {"lines_of_nothing", "", cut::lines, {}},
    {"every_part_after_a_newline", "a\n\nb\n", cut::every_part, {"a", "", "b", ""}},
    {"every_part_without_one", "a\n\nb", cut::every_part, {"a", "", "b"}},
    {"every_part_of_nothing", "", cut::every_part, {""}},
    {"non_empty", "\na\n\nb\n\n", cut::non_empty, {"a", "b"}},
    {"non_empty_of_newlines", "\n\n", cut::non_empty, {}},
};

class lines_cut : public testing::TestWithParam<cut_case> {};

TEST_P(lines_cut, as_asked)
{
	EXPECT_EQ(lines_of(GetParam().text, GetParam().how), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(system, lines_cut, testing::ValuesIn(cut_cases),
                         [](const testing::TestParamInfo<cut_case> &info) {
	                         return std::string(info.param.name);
                         });

// The child's answer comes whole on the pipe, which closes at its end, and
// its exit status is what the function returned; with signals blocked, it
// runs with every one blocked, and ours are as they were.
TEST(fork_answering, answers_on_the_pipe_and_exits_as_told)
{
	sigset_t before;
	sigset_t after;
	sigprocmask(SIG_SETMASK, nullptr, &before);

	const answering_child child = fork_answering(
	    [](int fd) {
		    sigset_t mask;
		    sigprocmask(SIG_SETMASK, nullptr, &mask);
		    const bool all =
		        sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1;
		    write_line(fd, all ? "blocked" : "not blocked");
		    return 7;
	    },
	    {.signals_blocked = true});

	ASSERT_GT(child.pid, 0) << error_text(errno);
	sigprocmask(SIG_SETMASK, nullptr, &after);
	EXPECT_EQ(read_line(child.fd, milliseconds(10'000)), "blocked");
	struct pollfd end = {child.fd, POLLIN, 0};
	ASSERT_EQ(poll(&end, 1, 10'000), 1) << "the pipe left open";
	char more = 0;
	EXPECT_EQ(read(child.fd, &more, 1), 0);
	close(child.fd);
	int status = 0;
	ASSERT_EQ(wait_child(child.pid, &status), child.pid);
	EXPECT_EQ(describe_status(status), "exited 7");
	EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
}

// Each outcome and its reason, read back as told, a reason with ": " in it
// too; a line that tells no outcome is a failure that names it.
TEST(outcome_line, reads_back_as_told)
{
	for (const outcome each : {outcome::ran, outcome::not_run, outcome::failed}) {
		const std::string reason = each == outcome::ran ? "" : "mkdir mnt: File exists";
		const told_outcome told = read_outcome(outcome_line(each, reason));
		EXPECT_EQ(told.result, each) << outcome_line(each, reason);
		EXPECT_EQ(told.reason, reason);
	}
	const told_outcome odd = read_outcome("ranting");
	EXPECT_EQ(odd.result, outcome::failed);
	EXPECT_EQ(odd.reason, "ranting");
}

// Each opening on a file that stands and on one that does not: what it
// wrote, or the reason and errno, and never a byte lost where it refused.
struct opening_case {
	const char *name;
	opening how;
	bool standing;      // a file holds "before" there already
	const char *after;  // what it holds then; nullptr: none stands
	int refused_with;   // errno where it refused, else 0
};

void PrintTo(const opening_case &c, std::ostream *os)
{
	*os << c.name;
}

const opening_case opening_cases[] = {
    {"standing_where_none", opening::standing, false, nullptr, ENOENT},
    {"new_file_where_none", opening::new_file, false, "text", 0},
    {"new_file_over_one", opening::new_file, true, "before", EEXIST},
    {"emptied_over_one", opening::emptied, true, "text", 0},
    {"emptied_where_none", opening::emptied, false, "text", 0},
};

class file_written : public scratch, public testing::WithParamInterface<opening_case> {};

TEST_P(file_written, as_its_opening_says)
{
	const opening_case &c = GetParam();
	const std::string path = base_ + "/file";
	if (c.standing) {
		ASSERT_TRUE(write_file(path, "before", opening::new_file, 0600))
		    << error_text(errno);
	}

	std::string reason;
	errno = 0;
	const bool written = write_file(path, "text", c.how, 0600, &reason);
	const int write_errno = errno;

	EXPECT_EQ(written, c.refused_with == 0);
	std::string held;
	EXPECT_EQ(read_file(path, held), c.after != nullptr);
	if (c.after != nullptr) {
		EXPECT_EQ(held, c.after);
	}
	if (c.refused_with != 0) {
		EXPECT_EQ(write_errno, c.refused_with);
		EXPECT_NE(reason.find(path + ": " + error_text(c.refused_with)), std::string::npos)
		    << reason;
	}
}

INSTANTIATE_TEST_SUITE_P(system, file_written, testing::ValuesIn(opening_cases),
                         [](const testing::TestParamInfo<opening_case> &info) {
	                         return std::string(info.param.name);
                         });

}  // namespace
