// SPDX-License-Identifier: ISC
// A file system of a row's own, made fresh and mounted by a holder process
// in a mount namespace that no other process sees. The tests reach it
// through the holder's root, /proc/<holder>/root, and a probe's box through
// a copy of the holder's namespace. The holder leads a PID namespace of its
// own: once it has ended, nothing that it started holds its mounts.

#pragma once

#include <string>

#include <sys/types.h>

#include "file_systems.h"
#include "system.h"

namespace probe_lab {

// A shared server's holder, as a row that shares it is made: the row's
// holder joins its network and a copy of its mounts, and finds its scratch
// at dir, "{shared}" in the row's steps. No holder: none.
struct shared_place {
	pid_t holder = -1;
	std::string dir;
};

class private_mount {
public:
	private_mount() = default;
	private_mount(const private_mount &) = delete;
	private_mount &operator=(const private_mount &) = delete;
	~private_mount() { stop(milliseconds(30'000)); }

	// Starts the holder, which mounts its scratch tmpfs on dir (an empty
	// directory) and takes the row's steps there; returns at once, with
	// an error if the holder could not be started. With tell_steps, the
	// holder says on standard error how long each step took, as
	// "ext4: step 2 (mkfs.ext4 -q image): 0.012 s", and its tear-down.
	std::string start(const file_system &fs, const std::string &dir, bool tell_steps = false,
	                  const shared_place &shared = {});

	// The descriptor that the holder's answers arrive on, to poll.
	int answer_fd() const { return from_holder_; }

	// The holder's first answer: ran once the row is made, or not run or
	// failed with why; waits for it up to the limit.
	told_outcome answer(milliseconds limit) const;

	// The mount point, as this process sees it.
	const std::string &view() const { return view_; }

	// The holder, whose namespaces a probe's box copies; -1 before start.
	pid_t pid() const { return pid_; }

	// Ends the holder at once, and with it all that it started and
	// mounted: for a stop that cannot wait for the row's steps.
	void end_now() const;

	// Tells the holder to tear down; collect() then waits for it.
	void release();

	// Waits for the holder to end and its loop devices to go: empty, or
	// what broke or was left.
	std::string collect(milliseconds limit);

	// Whether collect() found the holder stuck, so that its mounts may
	// stand yet.
	bool left_running() const { return left_running_; }

	std::string stop(milliseconds limit)
	{
		release();
		return collect(limit);
	}

private:
	pid_t pid_ = -1;
	bool left_running_ = false;
	int to_holder_ = -1;
	int from_holder_ = -1;
	std::string view_;
};

// Mount points under dir that this process sees, deepest first.
std::vector<std::string> mounts_under(const std::string &dir);

// Loop devices whose backing file lies under dir.
std::vector<std::string> loop_devices_under(const std::string &dir);

}  // namespace probe_lab
