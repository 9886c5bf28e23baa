// SPDX-License-Identifier: ISC
// Running the probe: in a given working directory, with a given umask,
// its standard output and standard error captured apart, many runs at once.

#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/types.h>

#include "box.h"
#include "system.h"

namespace probe_lab {

constexpr const char *target_path = "quarvel/home/tests/new_dir";
constexpr const char *link_path = "quarvel/home/test/new_dir_link";

struct run_setting {
	std::vector<std::string> args;  // after the program's name
	mode_t umask = 022;
	// The last thing the child does before it becomes the probe, once its
	// standard streams, working directory and umask are set, such as giving
	// up privileges; it reports its failures through child_failed.
	std::function<void()> before_exec;
	milliseconds time_limit = milliseconds(30'000);
	// Standard output and standard error together; past it the run is cut.
	std::size_t output_limit = std::size_t{4} << 20;
	// Where given, the run's box: the probe, and all that it starts, in
	// the row's namespaces, gone when the run ends.
	box_place box;
};

// How a run ended; only `answered` is the probe's own answer.
enum class run_end {
	answered,        // it ended by itself: by exit, or by a signal not ours
	timed_out,       // killed at the time limit
	output_cut,      // killed at the output limit
	harness_failed,  // the child could not become the probe
	not_started,     // no pipe or no fork
};

struct run_result {
	std::string out;
	std::string err;  // what the probe wrote there, never the harness
	int wait_status = -1;
	std::string status;  // "exited N" or "killed by signal N"
	std::string reason;  // one line on why, for every end but answered
	run_end end = run_end::not_started;
};

// The probe to run (or, for the survey's tests, the survey): a descriptor
// opened earlier, so that it still runs once a hook has given up the right
// to reach it by path, or else a path, which may name a script.
struct probe_program {
	int fd = -1;
	std::string path;
};

// A run under way: started at construction, never blocking after. The
// probe leads a process group of its own, and whatever of the group is left
// when the run ends (at the probe's exit, its time limit or its output
// limit) is killed with it.
class probe_run {
public:
	probe_run(const probe_program &probe, const std::string &work, const run_setting &setting);
	// Not finished: its group is killed and reaped.
	~probe_run();
	probe_run(const probe_run &) = delete;
	probe_run &operator=(const probe_run &) = delete;
	probe_run(probe_run &&) = delete;
	probe_run &operator=(probe_run &&) = delete;

	// What to poll (POLLIN) for it to go on: its pipes and its process.
	void add_poll_fds(std::vector<pollfd> &fds) const;
	// Reads what is ready, without blocking; ends the run at its limit, its
	// cap or its end. Safe to call at any time.
	void step();
	bool finished() const { return finished_; }
	// How long the caller's poll may wait before the next step(): until the
	// time limit, and no more than a moment where nothing can be polled for.
	milliseconds time_left() const;
	// Complete once finished().
	const run_result &result() const { return result_; }

private:
	void start(const probe_program &probe, const std::string &work, const run_setting &setting);
	bool read_pipes();
	void ended();
	void end_group(run_end end, const std::string &reason);
	void kill_group() const;
	void reap(bool wait);
	void close_all();

	run_result result_;
	std::chrono::steady_clock::time_point deadline_;
	milliseconds time_limit_;
	std::size_t output_limit_;
	pid_t pid_ = -1;
	int pidfd_ = -1;
	int out_fd_ = -1;
	int err_fd_ = -1;
	int harness_fd_ = -1;  // the child's own failure, if it could not become the probe
	std::string harness_said_;
	bool ending_ = false;  // the group is killed; the probe is yet to be reaped
	bool boxed_ = false;   // pid_ is the launcher of the probe's box
	int told_status_ = -1;
	bool finished_ = false;
};

// For a before_exec hook that failed: in a run's child, its reason for the
// run's result, then out; elsewhere a line on standard error, then out.
// The reason is what, then errnum's text unless it is 0.
[[noreturn]] void child_failed(const std::string &what, int errnum = errno);

}  // namespace probe_lab
