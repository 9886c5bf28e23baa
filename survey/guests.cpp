// SPDX-License-Identifier: ISC
// The guests under --kernel, each run by a process of its own beside the
// rows, which shares its phase as it changes and sends its column when done.

#include "guests.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "guest_column.h"
#include "json.h"
#include "stop.h"

namespace probe_lab {

namespace {

// Shared with the guests' processes, which write to it as they go.
static_assert(std::atomic<guest_phase>::is_always_lock_free &&
              std::atomic<std::chrono::steady_clock::rep>::is_always_lock_free &&
              std::atomic<size_t>::is_always_lock_free);

// The shared phase counts while the guest's process may still change it. After read_answer() or
// fail() the pointer is null and the local copy, then done, is used.
guest_phase phase_of(const guest &g)
{
	return g.live.shared != nullptr ? g.live.shared->now.load() : g.live.now;
}

long seconds_in_phase(const guest &g)
{
	if (g.live.shared == nullptr)
		return 0;
	// The start is kept as a bare steady_clock count, since an atomic has to hold it; it is turned
	// back into a duration here. Whole seconds are cut, not rounded: 10.9 shows as 10.
	const std::chrono::steady_clock::duration since(g.live.shared->since.load());
	const auto now = std::chrono::steady_clock::now().time_since_epoch();
	return std::max(0L,
	                static_cast<long>(
	                    std::chrono::duration_cast<std::chrono::seconds>(now - since).count()));
}

// What the guest's process sends, once: its column, with a stop named
// where one came.
std::string answer_of(const guest &g, const guest_plan &plan)
{
	return kernel_json_line(column_of(g, plan.names, stop_signal_name()));
}

}  // namespace

// shared_ starts as MAP_FAILED, so that the destructor unmaps nothing when there were no guests.
guest_runners::guest_runners(std::list<guest> &guests, const guest_plan &plan)
    : shared_(MAP_FAILED), plan_(plan)
{
	if (guests.empty())
		return;
	// Their progress, where this process reads it as it changes.
	shared_size_ = guests.size() * sizeof(guest_progress);
	// Mapped before any process is started: only a mapping that exists at the fork is shared with
	// the child.
	shared_ =
	    mmap(nullptr, shared_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	auto *progress = static_cast<guest_progress *>(shared_);
	for (guest &g : guests) {
		runner &r = runners_.emplace_back();
		r.g = &g;
		if (shared_ == MAP_FAILED) {
			fail(r, "mmap: " + error_text(errno));
			continue;
		}
		// Each guest gets one slot of the mapping, and it must be constructed before start()
		// forks, so that both sides see the same object.
		g.live.shared = new (progress++) guest_progress;
		start(r, plan);
	}
}

guest_runners::~guest_runners()
{
	// Waits for the processes not collected yet and clears their pointers into the mapping, which
	// may only then be unmapped.
	collect();
	if (shared_ != MAP_FAILED)
		munmap(shared_, shared_size_);
}

bool guest_runners::all_ended()
{
	return std::all_of(runners_.begin(), runners_.end(), [](runner &r) {
		// A process is reaped once and its status kept for read_answer(). The done phase also
		// counts as ended, though the column may still be on its way; collect() reads it.
		if (r.pid > 0 && !r.reaped && waitpid(r.pid, &r.status, WNOHANG) == r.pid)
			r.reaped = true;
		return r.pid <= 0 || r.reaped || phase_of(*r.g) == guest_phase::done;
	});
}

void guest_runners::stop()
{
	if (stopped_)
		return;
	stopped_ = true;
	// A reaped process is passed over, since its number may by now belong to another.
	for (const runner &r : runners_)
		if (r.pid > 0 && !r.reaped)
			kill(r.pid, stop_signal != 0 ? stop_signal : SIGTERM);
}

std::vector<kernel_column> guest_runners::collect()
{
	std::vector<kernel_column> columns;
	for (runner &r : runners_) {
		// read_answer() sets pid to -1, so a second call, as from the destructor, returns the kept
		// columns without reading again.
		if (r.pid > 0)
			read_answer(r);
		columns.push_back(r.column);
	}
	return columns;
}

void guest_runners::describe(progress_state &state) const
{
	state.guests_total = runners_.size();
	for (const runner &r : runners_) {
		const guest &g = *r.g;
		const guest_phase now = phase_of(g);
		if (now == guest_phase::done) {
			// Counted up from what state holds, so the caller has to pass a fresh one.
			++state.guests_done;
			continue;
		}
		guest_status &shown = state.guests.emplace_back();
		shown.name = g.kernel.release.empty() ? g.to_run.source : g.kernel.release;
		shown.phase = phase_name(now);
		shown.seconds = seconds_in_phase(g);
		if (now == guest_phase::rows && g.live.shared != nullptr) {
			shown.rows_answered = g.live.shared->rows_answered.load();
			shown.rows_total = plan_.names.size();
		}
	}
}

void guest_runners::read_answer(runner &r) const
{
	// Read to the end before waiting: a process blocked on sending a long column could not exit
	// while nobody read it.
	std::string said;
	(void)read_to_end(r.fd, said);
	close(r.fd);
	if (!r.reaped)
		wait_child(r.pid, &r.status);
	r.pid = -1;
	guest &g = *r.g;
	g.live = {guest_phase::done, nullptr};
	try {
		r.column = kernel_from_json_line(said);
	} catch (const bad_json &) {
		// A process that died early leaves an empty or broken line, which the parser refuses. The
		// column is then made from this process's own copy of the guest, with the way the child
		// ended as its reason.
		g.answer.fail("its process " + describe_status(r.status) + " before it answered");
		r.column = column_of(g, plan_.names, stop_signal_name());
	}
}

void guest_runners::fail(runner &r, const std::string &reason)
{
	r.g->answer.fail(reason);
	r.g->live = {guest_phase::done, nullptr};
	r.column = column_of(*r.g, {}, "");
}

void guest_runners::start(runner &r, const guest_plan &plan)
{
	// Should we die, by SIGKILL too, the guest's process and its QEMU go with us.
	const answering_child started = fork_answering([&](int fd) {
		// This runs in the child, so what run_guest() changes in g stays in the child's copy. Only
		// the shared progress and the column written to fd reach the parent.
		guest &g = *r.g;
		run_guest(g, plan, stop_signal);
		const std::string text = answer_of(g, plan);
		return write_all(fd, text.data(), text.size()) ? 0 : 1;
	});
	if (started.pid < 0) {
		fail(r, "starting its process: " + error_text(errno));
		return;
	}
	r.pid = started.pid;
	r.fd = started.fd;
}

}  // namespace probe_lab
