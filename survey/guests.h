// SPDX-License-Identifier: ISC
// The guests under --kernel, each run by a process of its own beside the
// rows, which shares its phase as it changes and sends its column when done.

#pragma once

#include <cstddef>
#include <list>
#include <vector>

#include <sys/types.h>

#include "kernels.h"
#include "progress.h"
#include "results.h"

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
	// A stop that reached us alone, not our process group, is passed on as
	// the same signal, which each guest's column names.
	void stop();
	// Each guest's column, from its process, in the guests' order; waits for them.
	std::vector<kernel_column> collect();
	// The guests still working: their phases, for how long, and in their
	// rows' phase how many have answered.
	void describe(progress_state &state) const;

private:
	struct runner {
		guest *g = nullptr;
		kernel_column column;  // once its process has answered
		pid_t pid = -1;
		int fd = -1;
		int status = 0;
		bool reaped = false;
	};

	static void fail(runner &r, const std::string &reason);
	static void start(runner &r, const guest_plan &plan);
	void read_answer(runner &r) const;

	std::list<runner> runners_;
	void *shared_;
	size_t shared_size_ = 0;
	const guest_plan &plan_;
	bool stopped_ = false;
};

}  // namespace probe_lab
