// SPDX-License-Identifier: ISC
// The guests under --kernel, each run by a process of its own beside the
// rows, which shares its phase as it changes and sends its answer when done.

#pragma once

#include <cstddef>
#include <list>

#include <sys/types.h>

#include "kernels.h"
#include "progress.h"

namespace probe_lab {

// Each guest is run by a process of its own, not a thread: the rows'
// holders are forked from this process and go on without exec, and a lock
// that another thread held at the fork would stay held in them for good.
class guest_runners {
public:
	guest_runners(std::list<guest> &guests, const guest_plan &plan);
	guest_runners(const guest_runners &) = delete;
	guest_runners &operator=(const guest_runners &) = delete;
	~guest_runners();

	bool all_ended();
	// A stop that reached us alone, not our process group, is passed on.
	void stop();
	// Each guest's answer, from its process, into its guest; waits for them.
	void collect();
	// The guests still working: their phases, for how long, and in their
	// rows' phase how many have answered.
	void describe(progress_state &state) const;

private:
	struct runner {
		guest *g = nullptr;
		pid_t pid = -1;
		int fd = -1;
		int status = 0;
		bool reaped = false;
	};

	static void fail(runner &r, const std::string &why);
	static void start(runner &r, const guest_plan &plan);
	static void read_answer(runner &r);

	std::list<runner> runners_;
	void *shared_;
	size_t shared_size_ = 0;
	size_t rows_total_;  // that each guest runs
	bool stopped_ = false;
};

}  // namespace probe_lab
