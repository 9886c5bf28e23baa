// SPDX-License-Identifier: ISC
// The rows made side by side: each one's file system made fresh by a
// holder of its own, the probe run on it twice, then torn down; every
// holder and every probe run goes on at once, in one poll loop.

#include "rows.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <list>
#include <memory>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "holder.h"
#include "stop.h"

namespace probe_lab {

namespace {

constexpr milliseconds make_limit(300'000);
// What the survey keeps of all its runs' output together, an equal share a
// run, and of any one run: past its share a run is cut. A probe that writes
// without end costs the survey no more, however many rows there are.
constexpr std::size_t output_budget = std::size_t{16} << 20;
constexpr std::size_t run_output_limit = std::size_t{4} << 20;
constexpr milliseconds tear_down_limit(30'000);
constexpr int runs_a_row = 2;

// waiting: for the server that the row shares to be ready.
enum class stage { waiting, making, probing, tearing_down, done };

double seconds_since(clock_type::time_point start)
{
	return std::chrono::duration<double>(clock_type::now() - start).count();
}

run_record record_of(const run_result &got)
{
	run_record record;
	record.out = got.out;
	record.err = got.err;
	if (got.wait_status >= 0 && WIFEXITED(got.wait_status))
		record.exit_status = WEXITSTATUS(got.wait_status);
	if (got.wait_status >= 0 && WIFSIGNALED(got.wait_status))
		record.signal = WTERMSIG(got.wait_status);
	record.end = got.end;
	record.reason = got.reason;
	return record;
}

// A server that rows share, from the first of them that begins until the
// last is torn down.
struct active_shared {
	explicit active_shared(const shared_server &server) : server(&server) {}
	const shared_server *server;
	std::vector<std::string> rows;  // the rows that share it
	size_t rows_left = 0;           // of those, the ones not yet done
	std::string dir;                // its scratch, while it stands; else empty
	clock_type::time_point start;
	bool answered = false;
	told_outcome said;  // once answered
	private_mount holder;
};

struct active_row {
	active_row(row &r, const file_system &fs, std::string dir)
	    : r(&r), fs(&fs), dir(std::move(dir)), stage_start(clock_type::now())
	{
	}
	row *r;
	const file_system *fs;
	std::string dir;
	stage now = stage::making;
	clock_type::time_point stage_start;
	clock_type::time_point runs_start;
	private_mount holder;
	std::unique_ptr<probe_run> run;   // the one under way while probing
	active_shared *shared = nullptr;  // the server that it shares, if any
};

class scheduler {
public:
	scheduler(const rows_setting &setting, const std::function<void(progress_state &)> &tick)
	    : setting_(setting), probe_{-1, setting.probe}, tick_(tick)
	{
	}

	void run(const std::vector<row_work> &work)
	{
		std::vector<row_work> pending;
		for (const row_work &w : work)
			if (w.r->result == outcome::ran)
				pending.push_back(w);
			else if (setting_.answered)
				setting_.answered(*w.r);
		total_ = work.size();
		done_ = total_ - pending.size();
		if (!pending.empty())
			output_share_ = std::min(run_output_limit,
			                         output_budget / (pending.size() * runs_a_row));
		// The rows that start servers first, those with the most first: under
		// TCG each takes seconds to make where most rows take a fraction of
		// one, and the others then fill the processors around them.
		std::stable_sort(pending.begin(), pending.end(),
		                 [](const row_work &a, const row_work &b) {
			                 return a.fs->servers.size() > b.fs->servers.size();
		                 });
		// A row whose server is the whole machine's comes last, alone: should
		// it bring the kernel down, every other row has its answer.
		std::stable_partition(pending.begin(), pending.end(),
		                      [](const row_work &w) { return !w.fs->machine_wide; });
		std::reverse(pending.begin(), pending.end());
		for (const row_work &w : pending)
			if (active_shared *shared = shared_of(*w.fs); shared != nullptr) {
				shared->rows.push_back(w.fs->name);
				++shared->rows_left;
			}
		while (stop_signal == 0 && (!pending.empty() || !active_.empty())) {
			resume_waiting();
			while (stop_signal == 0 && busy() < setting_.jobs && !pending.empty() &&
			       !alone_now(pending.back())) {
				begin(pending.back());
				pending.pop_back();
			}
			show();
			wait_and_step();
		}
		come_down();
	}

private:
	// The jobs taken. A row waiting for its shared server holds no process
	// and takes none; the server takes one until it is ready. Rows that
	// start servers begin first, and would otherwise hold every job while
	// their servers start, with the quick rows waiting behind them.
	size_t busy() const
	{
		const auto rows =
		    std::count_if(active_.begin(), active_.end(),
		                  [](const active_row &a) { return a.now != stage::waiting; });
		const auto servers = std::count_if(shared_.begin(), shared_.end(), starting);
		return static_cast<size_t>(rows + servers);
	}

	static bool starting(const active_shared &s) { return !s.dir.empty() && !s.answered; }

	// Rows whose shared server is ready take the jobs that come free
	// before any row yet to begin.
	void resume_waiting()
	{
		for (active_row &a : active_)
			if (a.now == stage::waiting && a.shared->answered && busy() < setting_.jobs)
				start_holder(a);
	}

	bool alone_now(const row_work &next) const
	{
		return (next.fs->machine_wide && !active_.empty()) ||
		       std::any_of(active_.begin(), active_.end(),
		                   [](const active_row &a) { return a.fs->machine_wide; });
	}

	// The entry of the server that the row shares, made as first asked
	// for; none where it shares none.
	active_shared *shared_of(const file_system &fs)
	{
		const shared_server *server = find_shared_server(fs.shared);
		if (server == nullptr)
			return nullptr;
		for (active_shared &s : shared_)
			if (s.server == server)
				return &s;
		return &shared_.emplace_back(*server);
	}

	// Step 1: a directory for the row, then a holder, once the server that
	// it shares is ready.
	void begin(const row_work &w)
	{
		const std::string dir = setting_.temp_dir + "/" + w.fs->name;
		active_row &a = active_.emplace_back(*w.r, *w.fs, dir);
		a.shared = shared_of(*w.fs);
		if (mkdir(dir.c_str(), 0700) != 0) {
			drop(a, outcome::failed, "mkdir " + dir + ": " + error_text(errno));
			return;
		}
		if (a.shared != nullptr && !a.shared->answered && a.shared->dir.empty())
			start_shared(*a.shared);
		// One that could not be started has answered already, and the row fails with it.
		if (a.shared == nullptr || a.shared->answered)
			start_holder(a);
		else
			a.now = stage::waiting;
	}

	void start_holder(active_row &a)
	{
		shared_place place;
		if (a.shared != nullptr) {
			const told_outcome &said = a.shared->said;
			if (said.result != outcome::ran) {
				drop(a, said.result, shared_reason(*a.shared, said.reason));
				return;
			}
			place = {a.shared->holder.pid(), a.shared->dir};
		}
		// Its seconds of making count from its beginning, waiting included.
		a.now = stage::making;
		const std::string reason =
		    a.holder.start(*a.fs, a.dir, setting_.step_seconds, place);
		if (!reason.empty())
			drop(a, outcome::failed, reason);
		else if (setting_.leftovers != nullptr)
			setting_.leftovers->add_after(a.dir, a.holder.pid());
	}

	// A row that ends before a holder of its own has made anything.
	void drop(active_row &a, outcome result, const std::string &reason)
	{
		a.r->result = result;
		a.r->reason = reason;
		rmdir(a.dir.c_str());
		a.now = stage::done;
		leave_shared(a);
		finish(*a.r);
	}

	static std::string shared_reason(const active_shared &s, const std::string &reason)
	{
		return s.server->name + ", the server that it shares: " + reason;
	}

	// The shared server's holder, in a directory of its own beside the rows'.
	// Where it cannot be started it has answered at once, and a directory
	// that stood there already is not taken for its own.
	void start_shared(active_shared &s)
	{
		const std::string dir = setting_.temp_dir + "/" + s.server->name;
		s.start = clock_type::now();
		std::string reason;
		if (mkdir(dir.c_str(), 0700) != 0) {
			reason = "mkdir " + dir + ": " + error_text(errno);
		} else {
			s.dir = dir;
			reason =
			    s.holder.start(s.server->holding(s.rows), s.dir, setting_.step_seconds);
		}
		if (reason.empty() && setting_.leftovers != nullptr)
			setting_.leftovers->add_after(s.dir, s.holder.pid());
		if (!reason.empty()) {
			s.answered = true;
			s.said = {outcome::failed, reason};
		}
	}

	// The shared server has said whether it stands: its rows go on.
	void shared_answered(active_shared &s)
	{
		s.answered = true;
		s.said = clock_type::now() - s.start > make_limit
		             ? told_outcome{outcome::failed,
		                            "still not made after " +
		                                std::to_string(make_limit.count() / 1000) + " s"}
		             : s.holder.answer(milliseconds(1000));
		// Where it failed, its rows fail with it at once; else they wait for jobs.
		if (s.said.result != outcome::ran)
			for (active_row &a : active_)
				if (a.shared == &s && a.now == stage::waiting)
					start_holder(a);
	}

	// Once its last row is done, the shared server is stopped; what that
	// broke is the last row's to tell.
	static void leave_shared(active_row &a)
	{
		if (a.shared == nullptr || --a.shared->rows_left > 0)
			return;
		const std::string reason = stop_shared(*a.shared);
		if (!reason.empty()) {
			a.r->result = outcome::failed;
			a.r->reason +=
			    (a.r->reason.empty() ? "" : "; ") + shared_reason(*a.shared, reason);
		}
	}

	static std::string stop_shared(active_shared &s)
	{
		if (s.dir.empty())
			return {};
		if (!s.answered)
			s.holder.end_now();
		std::string reason = s.holder.stop(tear_down_limit);
		if (!s.holder.left_running() && rmdir(s.dir.c_str()) != 0 && errno != ENOENT &&
		    reason.empty())
			reason = "rmdir " + s.dir + ": " + error_text(errno);
		s.dir.clear();
		return reason;
	}

	// What each row waits on, for as long as the nearest limit allows.
	void wait_and_step()
	{
		std::vector<pollfd> fds;
		milliseconds wait(250);
		for (const active_row &a : active_) {
			if (a.now == stage::probing) {
				a.run->add_poll_fds(fds);
				wait = std::min(wait, a.run->time_left());
			} else if (a.now != stage::waiting) {
				fds.push_back({a.holder.answer_fd(), POLLIN, 0});
			}
		}
		for (const active_shared &s : shared_)
			if (starting(s))
				fds.push_back({s.holder.answer_fd(), POLLIN, 0});
		if (poll(fds.data(), fds.size(),
		         static_cast<int>(std::max<long>(wait.count(), 0))) < 0 &&
		    errno != EINTR)
			return;
		// Each row looks for itself whether its turn has come: a step that
		// finds nothing ready does nothing.
		for (active_shared &s : shared_)
			if (starting(s) && (ready(s.holder.answer_fd()) ||
			                    clock_type::now() - s.start > make_limit))
				shared_answered(s);
		for (active_row &a : active_)
			step(a);
		active_.remove_if([](const active_row &a) { return a.now == stage::done; });
	}

	void step(active_row &a)
	{
		switch (a.now) {
		case stage::waiting:
			break;
		case stage::making:
			if (ready(a.holder.answer_fd()) || late(a, make_limit))
				made(a);
			break;
		case stage::probing:
			a.run->step();
			if (a.run->finished())
				probed(a);
			break;
		case stage::tearing_down:
			if (ready(a.holder.answer_fd()) || late(a, tear_down_limit))
				torn_down(a);
			break;
		case stage::done:
			break;
		}
	}

	static bool ready(int fd)
	{
		pollfd one = {fd, POLLIN, 0};
		return poll(&one, 1, 0) > 0;
	}

	static bool late(const active_row &a, milliseconds limit)
	{
		return clock_type::now() - a.stage_start > limit;
	}

	// Step 2: the holder has said whether the file system stands.
	void made(active_row &a)
	{
		row &r = *a.r;
		const told_outcome said =
		    late(a, make_limit)
		        ? told_outcome{outcome::failed,
		                       "still not made after " +
		                           std::to_string(make_limit.count() / 1000) + " s"}
		        : a.holder.answer(milliseconds(1000));
		r.make_seconds = seconds_since(a.stage_start);
		if (said.result == outcome::ran) {
			a.runs_start = clock_type::now();
			start_run(a);
			return;
		}
		r.result = said.result;
		r.reason = said.reason;
		tear_down(a);
	}

	// Step 3: the probe, run on what the holder made, twice.
	void start_run(active_row &a)
	{
		run_setting setting;
		setting.umask = 022;
		setting.time_limit = setting_.probe_limit;
		setting.box = {a.holder.pid(), setting_.temp_dir, a.dir, getuid(), getgid()};
		setting.output_limit = output_share_;
		a.run = std::make_unique<probe_run>(probe_, a.dir + "/mnt", setting);
		a.now = stage::probing;
	}

	void probed(active_row &a)
	{
		row &r = *a.r;
		run_record record = record_of(a.run->result());
		a.run.reset();
		if (record.end == run_end::output_cut && output_share_ < run_output_limit)
			record.reason += ", its share of the " +
			                 std::to_string(output_budget >> 20) +
			                 " MiB that the survey keeps of all its runs' output";
		std::string reason;
		record.left = node_at(a.holder.view() + "/" + link_path, &reason);
		const bool answered = record.end == run_end::answered && reason.empty();
		if (!answered) {
			r.result = outcome::failed;
			r.reason = record.end != run_end::answered ? record.reason : reason;
		}
		r.runs.push_back(std::move(record));
		// A run that did not answer would take the next one as long.
		if (answered && r.runs.size() < runs_a_row && stop_signal == 0) {
			start_run(a);
			return;
		}
		r.run_seconds = seconds_since(a.runs_start);
		tear_down(a);
	}

	// Step 4: the holder takes it all down.
	static void tear_down(active_row &a)
	{
		a.holder.release();
		a.now = stage::tearing_down;
		a.stage_start = clock_type::now();
	}

	void torn_down(active_row &a)
	{
		const std::string reason = a.holder.collect(tear_down_limit);
		row &r = *a.r;
		r.tear_down_seconds = seconds_since(a.stage_start);
		// Where the holder would not end, its mounts stand on the directory:
		// removed from here, they would be cut loose, not unmounted.
		if (!a.holder.left_running() && rmdir(a.dir.c_str()) != 0 && errno != ENOENT &&
		    reason.empty()) {
			r.result = outcome::failed;
			r.reason = "rmdir " + a.dir + ": " + error_text(errno);
		}
		if (!reason.empty()) {
			r.result = outcome::failed;
			r.reason += (r.reason.empty() ? "" : "; ") + reason;
		}
		a.now = stage::done;
		leave_shared(a);
		finish(r);
	}

	void finish(const row &r)
	{
		++done_;
		if (setting_.answered)
			setting_.answered(r);
	}

	// Stopped: whatever is up comes down before we go.
	void come_down()
	{
		// A row still being made is ended at once, its steps with it; one
		// made is taken down as usual, which takes a moment.
		for (active_row &a : active_) {
			a.run.reset();
			if (a.now == stage::making)
				a.holder.end_now();
			a.holder.release();
		}
		for (active_row &a : active_)
			if (a.now != stage::done)
				torn_down(a);
		active_.clear();
		for (active_shared &s : shared_)
			(void)stop_shared(s);
	}

	void show()
	{
		progress_state state;
		state.rows_done = done_;
		state.rows_total = total_;
		for (const active_row &a : active_) {
			std::vector<std::string> &list =
			    a.now == stage::waiting || a.now == stage::making ? state.making
			    : a.now == stage::probing                         ? state.probing
			                                                      : state.clearing;
			list.push_back(a.fs->name);
		}
		tick_(state);
	}

	const rows_setting &setting_;
	probe_program probe_;
	const std::function<void(progress_state &)> &tick_;
	size_t total_ = 0;
	size_t done_ = 0;
	std::size_t output_share_ = run_output_limit;
	// Lists: a holder stays where it was made.
	std::list<active_row> active_;
	std::list<active_shared> shared_;
};

}  // namespace

void make_rows(const std::vector<row_work> &work, const rows_setting &setting,
               const std::function<void(progress_state &)> &tick)
{
	scheduler(setting, tick).run(work);
}

}  // namespace probe_lab
