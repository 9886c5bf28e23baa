// SPDX-License-Identifier: ISC
// Process and descriptor helpers that the tests and the survey share.

#pragma once

#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace probe_lab {

using std::chrono::milliseconds;

std::string error_text(int errnum);

// A row's, a whole kernel's, or a step's of one: not run says why this
// machine could not, failed says what broke.
enum class outcome { ran, not_run, failed };

// An outcome with its reason, where it did not run.
struct told_outcome {
	outcome result = outcome::ran;
	std::string reason;
};

// As one process tells another on a line: "ran", or "not_run: " or
// "failed: " with the reason.
std::string outcome_line(outcome result, const std::string &reason = {});

// A line that outcome_line wrote; any other is a failure that it names.
told_outcome read_outcome(const std::string &line);

// Whole lines through write(2), so that children share no stdio buffer.
bool write_line(int fd, const std::string &line);

// All of it, however many writes it takes; false, with errno, where not.
bool write_all(int fd, const char *bytes, size_t size);

// One line, without its newline; empty at end of file or once the limit
// has passed.
std::string read_line(int fd, milliseconds limit = milliseconds(-1));

// What fd holds from here to its end, after text; false, with errno, if
// a read failed, what came before it kept.
bool read_to_end(int fd, std::string &text);

// The file's bytes; false, with *reason saying why, if it cannot be read.
bool read_file(const std::string &path, std::string &text, std::string *reason = nullptr);

// How lines_of cuts text: "a\nb\n" and "a\nb" are two lines, a and b,
// but for every_part, which makes "a\n" a and "", and "" one empty line.
enum class cut {
	lines,       // at each newline, a last line without one a line too
	every_part,  // and what follows the last newline, even if empty
	non_empty,   // as lines, without the empty ones
};

// The text's lines, without their newlines.
std::vector<std::string> lines_of(const std::string &text, cut how);

// The last line of a program's output that is not blank, to name why it failed.
std::string last_line(const std::string &text);

// The program's path as PATH finds it, or empty.
std::string find_program(const std::string &name);

// "exited N" or "killed by signal N".
std::string describe_status(int wait_status);

using clock_type = std::chrono::steady_clock;

// Sleeps for the time, or less should a signal come.
inline void pause_for(milliseconds time)
{
	const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time);
	struct timespec pause = {static_cast<time_t>(seconds.count()),
	                         static_cast<long>((time - seconds).count()) * 1'000'000};
	nanosleep(&pause, nullptr);
}

// Asks done() every pause until it says yes or the deadline has passed.
template <typename condition>
bool poll_until(clock_type::time_point deadline, condition done,
                milliseconds pause = milliseconds(10))
{
	while (!done()) {
		if (clock_type::now() >= deadline)
			return false;
		pause_for(pause);
	}
	return true;
}

// As long as the limit, from now.
template <typename condition>
bool poll_until(milliseconds limit, condition done, milliseconds pause = milliseconds(10))
{
	return poll_until(clock_type::now() + limit, done, pause);
}

// A process as /proc/PID/stat has it.
struct process_entry {
	pid_t parent = 0;
	std::string name;              // as the kernel cuts it, to 15 characters
	unsigned long long ticks = 0;  // processor time, its reaped children's too
};

// Every process that /proc shows, by pid.
std::map<pid_t, process_entry> process_table();

// Whether pid is ancestor or lies below it, by the table's parents.
bool lies_below(pid_t pid, pid_t ancestor, const std::map<pid_t, process_entry> &table);

// The processor time, in clock ticks, that pid and every process below it
// have used so far, and that of their children already reaped: 0 where
// pid is gone.
unsigned long long work_of(pid_t pid);

// As poll_until, but as long as pid or what it started goes on working:
// false once it has used no processor time for idle, or the limit has
// passed, with idled saying which.
template <typename condition>
bool poll_while_working(pid_t pid, milliseconds idle, milliseconds limit, bool &idled,
                        condition done)
{
	const auto deadline = clock_type::now() + limit;
	auto last_work = clock_type::now();
	auto last_look = last_work;
	unsigned long long work = work_of(pid);
	idled = false;
	while (!done()) {
		const auto now = clock_type::now();
		// A look through /proc a second is enough to tell work from none.
		if (now - last_look >= milliseconds(1000)) {
			last_look = now;
			if (const unsigned long long more = work_of(pid); more != work) {
				work = more;
				last_work = now;
			}
		}
		if (now >= deadline || now - last_work >= idle) {
			idled = now < deadline;
			return false;
		}
		pause_for(milliseconds(10));
	}
	return true;
}

// waitpid(2), asked again when a signal cuts it short.
pid_t wait_child(pid_t pid, int *status = nullptr, int options = 0);

// True, with its status, if pid ends within the limit.
bool ended_within(pid_t pid, int &status, milliseconds limit);

// Ends pid: SIGTERM, then SIGKILL if it has not gone after the grace time.
int end_process(pid_t pid, milliseconds grace);

// Starts the program at path with standard input from in_fd (-1: from
// /dev/null) and its output to out_fd, with the NAME=VALUE words of
// environment added to ours; should we die first, it gets death_signal. In
// a process group of its own, it gets no signal sent to ours.
pid_t spawn(const std::string &path, const std::vector<std::string> &argv, int out_fd,
            int death_signal, bool own_group = false, int in_fd = -1,
            const std::vector<std::string> &environment = {});

// A child of ours that runs a function and answers on a pipe.
struct answering_child {
	pid_t pid = -1;
	int fd = -1;  // the pipe's end that the answer comes from
};

// How an answering child starts.
struct child_setting {
	int death_signal = SIGKILL;    // what it gets should we die first
	unsigned long namespaces = 0;  // the CLONE_NEW* flags of those it starts in
	bool signals_blocked = false;  // so that none of our handlers runs in it
};

// Forks a child that runs answer(fd), fd the pipe's end to write on, and
// exits with what it returns; one whose parent died before it could ask
// for the death signal ends at once. A pid of -1, with errno, where no
// child could be started.
answering_child fork_answering(const std::function<int(int fd)> &answer,
                               const child_setting &setting = {});

// Every descriptor is closed but those named.
void close_all_but(std::vector<int> kept);

// Whether the process at the far end of fd, a pipe or socket on which it
// writes nothing, has gone: how a child born into a PID namespace of its
// own, where getppid() says 0 whatever became of its parent, tells that
// the parent died before it asked for PR_SET_PDEATHSIG.
bool far_end_gone(int fd);

// How write_file opens its file.
enum class opening {
	standing,  // one that stands already, such as /proc's
	new_file,  // made for it: none may stand there yet
	emptied,   // made for it, or emptied where it stands
};

// The text written whole to the file, with the mode where it is made;
// false, with errno, and *reason saying why, where not.
bool write_file(const std::string &path, const std::string &text, opening how, mode_t mode = 0666,
                std::string *reason = nullptr);

// In a user namespace just made, one user and one group, the only ids it
// maps, and no setgroups; false, with errno, where the kernel refuses.
bool map_one_id(uid_t inside, uid_t outside, gid_t group_inside, gid_t group_outside);

// Removes the paths it is given once its owner has gone, however it went:
// a process in a group of its own, so that a kill of the owner's group
// spares it. Paths go with all they hold, never across a mount point.
class sweeper {
public:
	sweeper() = default;
	sweeper(const sweeper &) = delete;
	sweeper &operator=(const sweeper &) = delete;
	~sweeper() { finish(); }

	// Before any thread is started: the sweeper is forked.
	bool start();
	// A directory made from a mkdtemp(3) template by the sweeper itself,
	// so that no moment passes when it stands unknown to it; empty, with
	// errno, if none could be made.
	std::string make_temp_dir(const std::string &pattern) const;
	// Safe from any thread.
	void add(const std::string &path) const;
	// Swept only once pid (a child of the owner's, not yet reaped) has
	// ended: what it mounted on the path in a namespace of its own would
	// be cut loose by a removal from outside, not unmounted.
	void add_after(const std::string &path, pid_t pid) const;
	// Sweeps what is left of the paths now, and waits for it.
	void finish();

private:
	int fd_ = -1;
	pid_t pid_ = -1;
};

// A program run to its end with standard input from /dev/null and its
// output captured; a run past the limit is killed.
struct command_result {
	int wait_status = -1;
	std::string output;  // standard output and standard error, interleaved
	std::string reason;  // why it could not be started or waited for
	bool timed_out = false;
	bool succeeded() const { return reason.empty() && !timed_out && wait_status == 0; }
};
// in_fd, where given, is its standard input, else /dev/null.
command_result run_command(const std::vector<std::string> &argv, milliseconds limit, int in_fd = -1,
                           const std::vector<std::string> &environment = {});

// Why a command run to the limit failed, in one line: why it could not be
// started, or how it ended or that it ran on, and the last line it wrote.
std::string failed_command_reason(const std::vector<std::string> &argv, const command_result &said,
                                  milliseconds limit);

// Each command as run_command runs it, up to jobs of them at once; the
// results in the order of the commands.
std::vector<command_result> run_commands(const std::vector<std::vector<std::string>> &argvs,
                                         milliseconds limit, unsigned jobs);

}  // namespace probe_lab
