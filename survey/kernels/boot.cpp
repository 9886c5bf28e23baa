// SPDX-License-Identifier: ISC
// One guest booted in QEMU and followed to its end: its plan sent once it is
// ready, its answers and phases read as they come, and QEMU ended when the
// survey stops, the guest is late, silent at first under KVM, or stalled; a
// guest silent under KVM boots again under TCG, and under TCG it starts
// from, or is saved as, the guest waiting for its plan.
#include "boot.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cache.h"
#include "console.h"
#include "file_systems.h"
#include "guest_protocol.h"
#include "host_programs.h"
#include "initramfs.h"
#include "qemu.h"
#include "row_order.h"
#include "snapshot.h"
#include "virtiofs.h"

namespace probe_lab {

namespace {

namespace protocol = guest_protocol;

// A kernel under KVM that has printed nothing by then never will.
constexpr milliseconds first_line_limit(2'000);
// Once its kernel has oopsed, a guest whose console and answers stay
// silent, its first process's keep-alive aside, will hardly come back.
constexpr milliseconds oops_stall_limit(15'000);
// Sooner still where the only row left is one that runs alone: the oops is its.
constexpr milliseconds lone_oops_limit(3'000);
constexpr const char *qboot = "/usr/share/qemu/qboot.rom";
// The rows' writable shares, and how QEMU keeps what the guest writes to each.
constexpr std::pair<const char *, const char *> writable_shares[] = {
    {share_tags::mapped_xattr, "mapped-xattr"}, {share_tags::passthrough, "passthrough"}};
// Time for a guest to take its virtiofs share once it is plugged in.
constexpr milliseconds plug_limit(protocol::share_wait_ms);

// The answers file as it grows, each byte read and decoded once.
class answers_file {
public:
	explicit answers_file(std::string path) : path_(std::move(path)) {}

	// Afresh, for another boot.
	void restart()
	{
		unlink(path_.c_str());
		offset_ = 0;
		decoder_ = {};
	}

	// What the guest has answered so far, with what came since the last look.
	const protocol::answer_decoder &update()
	{
		const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return decoder_;
		std::string more;
		// What a failed read left out is read at the next look.
		if (lseek(fd, offset_, SEEK_SET) == offset_)
			(void)read_to_end(fd, more);
		close(fd);
		offset_ += static_cast<off_t>(more.size());
		decoder_.feed(more);
		return decoder_;
	}

	const protocol::answers &got() { return update().got(); }

private:
	std::string path_;
	off_t offset_ = 0;
	protocol::answer_decoder decoder_;
};

// Why QEMU ended as it did, by its status and the last line of its log.
std::string qemu_said(const std::string &log_path, int status)
{
	std::string log;
	read_file(log_path, log);
	const std::string line = last_line(log);
	return "qemu " + describe_status(status) + (line.empty() ? "" : ": " + line);
}

// Up to six, so that the rows go side by side as on the host: under TCG
// the rows of a guest ran a fifth quicker on six than on four. Ten made all
// the rows of 6.12 a quarter quicker again, but its kernel oopsed in about
// one guest in forty (a double fault, a NULL pointer in the scheduler's
// balancing), where on six none did in 29.
int guest_cpus()
{
	return static_cast<int>(std::clamp(sysconf(_SC_NPROCESSORS_ONLN), 1L, 6L));
}

// How one boot of QEMU ended, before its answers are read.
enum class boot_end { powered_off, stopped, late, stalled, silent };

// One guest's boot: QEMU's plan, the files it writes, and what the guest
// is told once it is ready.
struct boot_run {
	boot_run(guest_run &guest, entry_place entry, std::string init)
	    : guest(guest), entry(std::move(entry)), init(std::move(init))
	{
	}

	guest_run &guest;
	entry_place entry;  // the kernel and initramfs it boots from
	std::string init;   // the guest's first process, as its initramfs holds it
	qemu_plan qp;
	std::string log;
	std::vector<std::string> survey;  // the guest's survey's argv
	std::string snapshot;             // where this kernel's saved guest lies
	std::string identity;             // what it must have been saved from; empty: none is used
	bool save = false;                // saved once it waits for its plan
	std::string virtiofs_socket;      // its virtiofsd's; empty: no virtiofs share
	milliseconds stalled_after{};     // how long it was silent, once ended for it
	std::string stalled_while;        // and where it was then: "as its kernel booted"
	std::string plug_reason;          // why its virtiofs share is not there
	answers_file answers{""};
};

// What the guest's survey wrote on standard error, its steps' seconds
// among it, each line named by the guest's kernel.
void tell_step_seconds(const guest &g, const std::string &said)
{
	const std::string &name = g.kernel.release.empty() ? g.to_run.source : g.kernel.release;
	std::string lines;
	for (const std::string &line : lines_of(said, cut::non_empty))
		lines.append(name).append(": ").append(line).append("\n");
	(void)write_all(STDERR_FILENO, lines.data(), lines.size());
}

// What the guest sent back, or why it sent nothing.
void take_answers(boot_run &run, bool late, int status)
{
	guest_answer &answer = run.guest.g.answer;
	const std::string &console = run.qp.console;
	const protocol::answers &got = run.answers.got();
	std::string &reason = answer.reason;
	if (run.guest.plan.step_seconds)
		tell_step_seconds(run.guest.g, got.survey_error);
	answer.result = outcome::failed;
	if (late) {
		reason = "the guest did not power off within " +
		         std::to_string(run.guest.plan.limit.count() / 1000) +
		         " s; its console's last lines: " + console_tail(console_text(console));
	} else if (!got.error.empty()) {
		reason = "in the guest: " + got.error;
	} else if (got.done && got.json.empty()) {
		reason =
		    "the survey in the guest " + got.survey_status +
		    (last_line(got.survey_error).empty() ? "" : ": " + last_line(got.survey_error));
	} else if (!got.done && !answer.oops.empty()) {
		reason = std::string("its kernel ") +
		         (is_panic(answer.oops) ? "panicked" : "oopsed") + ", and qemu " +
		         describe_status(status);
	} else if (!got.done) {
		reason = qemu_said(run.log, status) +
		         "; the console's last lines: " + console_tail(console_text(console));
	} else {
		answer.result = outcome::ran;
		answer.json = got.json;
		keep_row_seconds(got.row_lines, run.entry.dir);
	}
}

off_t size_of(const std::string &path)
{
	struct stat st {};
	return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Once the guest waits for its plan: saved first, where it is to be, then
// given its virtiofs share, where it has one, and its plan. False where the
// plan could not be sent.
bool send_plan(boot_run &run, int plan_fd)
{
	// An oopsed kernel goes on, but is not one for every later survey to start from.
	if (run.save && first_oops(console_text(run.qp.console)).empty()) {
		// A name of its own: another survey may be saving the same guest.
		const std::string part = run.snapshot + ".part." + std::to_string(getpid());
		const sweeper *leftovers = run.guest.plan.leftovers;
		if (leftovers != nullptr)
			leftovers->add(part);
		// A cache we cannot write to costs the next survey a boot, no more.
		if (save_guest(run.qp.qmp, part, run.snapshot, milliseconds(120'000)).empty())
			seal_saved_guest(run.snapshot, run.identity, leftovers);
	}
	// Without it the row says why it did not run, and the note what broke.
	// Once the device is in, the guest mounts its root and starts its
	// survey while its driver takes the share; the share's row waits for it.
	protocol::plan plan = {run.survey, {}, {}};
	std::optional<virtiofs_plug> plug;
	if (!run.virtiofs_socket.empty()) {
		plug.emplace(run.qp.qmp, plug_limit);
		run.plug_reason = plug->add(run.virtiofs_socket);
		if (run.plug_reason.empty())
			plan.awaited.emplace_back(share_tags::virtiofs);
	}
	timespec now{};
	clock_gettime(CLOCK_REALTIME, &now);
	plan.clock = protocol::clock_text(now);
	const std::string text = protocol::encode_plan(plan);
	const bool sent =
	    write(plan_fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	if (plug && run.plug_reason.empty())
		run.plug_reason = plug->taken();
	return sent;
}

// What a guest not yet powered off has come to: it is still going, or is
// to be ended, and why. Its work is what its kernel prints and what its
// first process answers; its first process's keep-alive shows it is not
// stuck, though a row may be.
struct guest_clock {
	clock_type::time_point started = clock_type::now();
	clock_type::time_point last_sign = started;  // of work, or of life
	clock_type::time_point last_work = started;
	off_t console = 0;  // bytes so far
	size_t work = 0;    // answer bytes but the keep-alive's
	size_t beats = 0;   // keep-alive lines
};

void take_signs(guest_clock &clock, const boot_run &run, const protocol::answer_decoder &so_far)
{
	const auto now = clock_type::now();
	const off_t console = size_of(run.qp.console);
	const size_t work = so_far.bytes() - so_far.got().heartbeat_bytes;
	if (console != clock.console || work != clock.work) {
		clock.console = console;
		clock.work = work;
		clock.last_work = now;
		clock.last_sign = now;
	}
	if (so_far.got().heartbeats != clock.beats) {
		clock.beats = so_far.got().heartbeats;
		clock.last_sign = now;
	}
}

// Whether every row of the plan has answered but one that runs alone.
bool only_a_lone_row_left(const guest_plan &plan, const protocol::answers &got)
{
	const std::set<std::string> names(plan.names.begin(), plan.names.end());
	const bool lone = std::any_of(names.begin(), names.end(), [](const std::string &name) {
		const file_system *fs = find_file_system(name);
		return fs != nullptr && fs->machine_wide;
	});
	return lone && got.row_lines.size() + 1 == names.size();
}

// Where a guest was when it stalled, by what it last said.
std::string stalled_while(const protocol::answers &got, bool restored)
{
	if (got.done)
		return "as it powered off";
	if (got.doing == protocol::running_rows || got.rows)
		return "as it ran its rows";
	if (got.doing == protocol::waiting_for_plan || got.ready)
		return "as it waited for its plan";
	if (got.doing == protocol::loading_modules)
		return "as it loaded its kernel's modules";
	return restored ? "as it started where it was saved" : "as its kernel booted";
}

// Why the guest is to be ended now, or nothing while it goes on.
std::optional<boot_end> reason_to_end(guest_clock &clock, boot_run &run,
                                      const protocol::answer_decoder &so_far)
{
	const guest_plan &plan = run.guest.plan;
	const auto now = clock_type::now();
	take_signs(clock, run, so_far);
	if (run.guest.stop != 0)
		return boot_end::stopped;
	if (now > clock.started + plan.limit)
		return boot_end::late;
	if (run.qp.with == accel::kvm && clock.console == 0 && clock.work == 0 &&
	    now - clock.started > first_line_limit)
		return boot_end::silent;
	if (now - clock.last_sign > plan.stall_limit) {
		run.stalled_after = plan.stall_limit;
		run.stalled_while = stalled_while(so_far.got(), !run.qp.incoming.empty());
		return boot_end::stalled;
	}
	// Its first process may go on, but the oops is a row's, which will not.
	if (const auto quiet = now - clock.last_work;
	    quiet > lone_oops_limit && !first_oops(console_text(run.qp.console)).empty()) {
		const milliseconds allowed =
		    only_a_lone_row_left(plan, so_far.got()) ? lone_oops_limit : oops_stall_limit;
		if (quiet > allowed) {
			run.stalled_after = allowed;
			run.stalled_while.clear();
			return boot_end::stalled;
		}
	}
	return std::nullopt;
}

// The guest's answers so far: its plan once it is ready, its phase, and
// how many rows have answered. A guest started as saved has said it was
// ready before it was saved; one that boots must say so first, as the
// kernel drops what reaches a port before the guest has opened it.
bool follow(boot_run &run, const protocol::answers &so_far, int plan_fd, bool &plan_sent)
{
	guest &g = run.guest.g;
	if (!plan_sent && (so_far.ready || !run.qp.incoming.empty())) {
		plan_sent = true;
		if (!send_plan(run, plan_fd)) {
			g.answer.fail("sending the guest its plan: " + error_text(errno));
			return false;
		}
	}
	if (g.live.shared != nullptr)
		g.live.shared->rows_answered.store(so_far.row_lines.size());
	if (so_far.done && g.live.now != guest_phase::poweroff)
		run.guest.set_phase(guest_phase::poweroff);
	else if (so_far.rows && g.live.now == guest_phase::boot)
		run.guest.set_phase(guest_phase::rows);
	return true;
}

// Waits for the guest to power off, following its answers; ends it when
// stopped, past its limit, silent at first under KVM, or making no progress.
// Once its first process has said its last, the rest of its power-off is
// no one's business: QEMU is ended then, rather than waited on.
boot_end watch(boot_run &run, pid_t pid, int plan_fd, int &status)
{
	guest_clock clock;
	bool plan_sent = false;
	std::optional<boot_end> end;
	const auto ended_or_to_end = [&] {
		if (wait_child(pid, &status, WNOHANG) == pid)
			return true;
		const protocol::answer_decoder &so_far = run.answers.update();
		end = reason_to_end(clock, run, so_far);
		const bool sent_before = plan_sent;
		if (!end && !follow(run, so_far.got(), plan_fd, plan_sent))
			end = boot_end::stopped;
		// Saving it and plugging its share in were our time, not the guest's.
		if (plan_sent != sent_before)
			clock.last_sign = clock.last_work = clock_type::now();
		if (!end && so_far.got().done)
			end = boot_end::powered_off;
		return end.has_value();
	};
	(void)poll_until(clock_type::time_point::max(), ended_or_to_end, milliseconds(20));
	if (!end)
		return boot_end::powered_off;
	kill(pid, SIGKILL);
	wait_child(pid, &status);
	if (*end == boot_end::powered_off)
		status = 0;
	return *end;
}

// The initramfs that QEMU loads. A boot's is the entry's with the first
// process added, written once a run boots. A saved guest holds its own in
// its memory already, and never reads what QEMU loads: it is given the
// entry's as it is, without 40 MB written for each survey. Empty, or why
// the boot's could not be written.
std::string choose_initramfs(boot_run &run)
{
	const std::string entry_own = run.entry.dir + "/initramfs";
	const std::string booted = run.guest.work + "/initramfs";
	if (!run.qp.incoming.empty()) {
		run.qp.initramfs = entry_own;
		return {};
	}
	if (run.qp.initramfs == booted)
		return {};
	run.qp.initramfs = booted;
	return write_guest_initramfs(entry_own, run.init, run.guest.work, booted);
}

// One boot under the accelerator that the plan names, to its end.
boot_end boot_once(boot_run &run, int &status)
{
	const std::string &work = run.guest.work;
	unlink(run.qp.console.c_str());
	run.answers.restart();
	run.plug_reason.clear();
	const std::string plan_in = run.qp.plan_port + ".in";
	const std::string plan_out = run.qp.plan_port + ".out";
	unlink(plan_in.c_str());
	unlink(plan_out.c_str());
	// Read and written both by us, the FIFO never blocks an open; QEMU
	// reads what we write, and the guest never writes.
	const int plan_fd =
	    mkfifo(plan_in.c_str(), 0600) == 0 && mkfifo(plan_out.c_str(), 0600) == 0
	        ? open(plan_in.c_str(), O_RDWR | O_CLOEXEC)
	        : -1;
	// Should we die, by SIGKILL too, virtiofsd and the guest die with us.
	std::string reason = choose_initramfs(run);
	const pid_t server =
	    !reason.empty() || run.virtiofs_socket.empty() || plan_fd < 0
	        ? -1
	        : start_virtiofsd(run.virtiofs_socket, work + "/share." + share_tags::virtiofs,
	                          work + "/virtiofsd.log", reason);
	const int log_fd =
	    !reason.empty() ? -1
	                    : open(run.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	// One that cannot be read fails to load, as one cut short does.
	const int saved_fd =
	    run.qp.incoming.empty() ? -1 : open(run.qp.incoming.c_str(), O_RDONLY | O_CLOEXEC);
	const pid_t pid = log_fd < 0 || plan_fd < 0 ? -1
	                                            : spawn(run.qp.qemu, qemu_argv(run.qp), log_fd,
	                                                    SIGKILL, false, saved_fd);
	const int started_errno = errno;
	if (log_fd >= 0)
		close(log_fd);
	if (saved_fd >= 0)
		close(saved_fd);
	if (pid < 0) {
		if (plan_fd >= 0)
			close(plan_fd);
		if (server > 0)
			end_process(server, milliseconds(1000));
		run.guest.g.answer.fail(
		    reason.empty() ? "starting qemu: " + error_text(started_errno) : reason);
		return boot_end::stopped;
	}
	const boot_end end = watch(run, pid, plan_fd, status);
	close(plan_fd);
	// It ends by itself once QEMU has gone; one that does not is ended.
	if (server > 0)
		end_process(server, milliseconds(2000));
	return end;
}

// KVM, unless the user or this host says otherwise; and why not.
accel first_accel(guest_run &run)
{
	const guest_plan &plan = run.plan;
	if (plan.accel == accel_request::tcg)
		return accel::tcg;
	if (plan.accel == accel_request::automatic && !plan.why_not_kvm.empty()) {
		run.g.answer.accel_reason = "kvm cannot run it: " + plan.why_not_kvm;
		return accel::tcg;
	}
	return accel::kvm;
}

// The first line that QEMU prints of its version.
std::string qemu_version(const std::string &qemu)
{
	const command_result said = run_command({qemu, "--version"}, milliseconds(30'000));
	return said.succeeded() ? said.output.substr(0, said.output.find('\n')) : "";
}

// A boot from the kernel, saved as it waits for its plan where the entry
// is the cache's and QEMU can tell us apart from another.
void start_afresh(boot_run &run)
{
	run.qp.incoming.clear();
	run.save = run.entry.cached && !run.identity.empty();
	if (run.save)
		run.qp.qmp = run.guest.work + "/qmp";
}

// Under TCG, a guest of this kernel saved as it waited for its plan, where
// there is one of the same identity; else this boot saves one, where the
// entry is the cache's. Under KVM a boot is quick and nothing is saved.
// Empty, or why a guest saved for this one would not do.
std::string choose_start(boot_run &run)
{
	run.qp.incoming.clear();
	run.save = false;
	// The virtiofs share is plugged in through QMP once the guest runs.
	run.qp.qmp = run.virtiofs_socket.empty() ? "" : run.guest.work + "/qmp";
	run.identity.clear();
	if (run.qp.with != accel::tcg)
		return {};
	const std::string version = qemu_version(run.qp.qemu);
	if (version.empty())
		return {};
	run.snapshot = run.entry.dir + "/" + saved_guest_names[run.qp.shared_memory ? 1 : 0];
	run.identity = snapshot_identity(run.qp, version, run.init);
	const saved_guest_check check = check_saved_guest(run.snapshot, run.identity);
	if (check.usable) {
		run.qp.incoming = run.snapshot;
		return {};
	}
	start_afresh(run);
	return check.damage;
}

// A row of the plan mounts the virtiofs share, and this machine can serve it.
bool wants_virtiofs(const guest_plan &plan)
{
	return can_serve_virtiofs() &&
	       std::any_of(plan.names.begin(), plan.names.end(), [](const std::string &name) {
		       const file_system *fs = find_file_system(name);
		       return fs != nullptr && fs->share == share_tags::virtiofs;
	       });
}

// What the guest's survey is to run: the plan's rows, those that took
// longest last time first, as many at once as the processors and memory
// that QEMU gives it allow.
std::vector<std::string> survey_argv(const guest_plan &plan, const qemu_plan &qp,
                                     const std::string &cache_dir)
{
	std::vector<std::string> argv = {
	    plan.survey,     "--json",
	    "--jobs",        std::to_string(guest_jobs(qp.cpus, qp.mib, plan.jobs_asked)),
	    "--rows-to",     std::to_string(protocol::rows_fd),
	    "--probe",       plan.probe,
	    "--probe-limit", std::to_string(plan.probe_limit.count() / 1000)};
	if (plan.step_seconds)
		argv.emplace_back("--step-seconds");
	argv.emplace_back("--");
	const std::vector<std::string> names = longest_first(plan.names, cache_dir);
	argv.insert(argv.end(), names.begin(), names.end());
	return argv;
}

// QEMU's plan for this guest, to boot it from its entry, and its survey's.
boot_run plan_boot(guest_run &guest, const entry_place &entry, std::string init)
{
	const std::string &work = guest.work;
	boot_run run(guest, entry, std::move(init));
	run.log = work + "/qemu.log";
	qemu_plan &qp = run.qp;
	qp.qemu = qemu_program();
	qp.with = first_accel(guest);
	qp.mib = guest.plan.memory_mib;
	qp.cpus = guest_cpus();
	qp.bios = access(qboot, R_OK) == 0 ? qboot : "";
	qp.kernel = entry.dir + "/kernel";
	qp.console = work + "/console";
	qp.answers = work + "/answers";
	run.answers = answers_file(qp.answers);
	qp.plan_port = work + "/plan";
	qp.host_root.assign(1, '/');
	// Memory that virtiofsd can map wherever it could serve, whether or not
	// a row of this choice mounts the share: a saved guest restores only
	// into memory of the kind it was saved from, and one of them then
	// serves every choice of rows.
	qp.shared_memory = can_serve_virtiofs();
	if (wants_virtiofs(guest.plan))
		run.virtiofs_socket = work + "/virtiofs.sock";
	run.survey = survey_argv(guest.plan, qp, run.entry.dir);
	return run;
}

// Each share a directory of its own in the guest's work directory, which
// goes with it, whatever happens: every guest starts from empty ones.
std::string make_shares(qemu_plan &qp, const std::string &work)
{
	for (const auto &[tag, model] : writable_shares) {
		const std::string path = work + "/share." + tag;
		if (mkdir(path.c_str(), 0755) != 0)
			return "making the share " + path + ": " + error_text(errno);
		qp.shares.push_back({tag, path, model});
	}
	return {};
}

std::string silent_reason()
{
	return "kvm cannot run it: the kernel printed nothing in " +
	       std::to_string(first_line_limit.count() / 1000) + " s";
}

// What the guest came to, in its answer: what it said, or why it said nothing.
void record_end(boot_run &run, boot_end end, int status)
{
	guest_answer &answer = run.guest.g.answer;
	answer.result = outcome::failed;
	// However it ended, what the guest sent as it went is kept.
	answer.row_lines = run.answers.got().row_lines;
	answer.oops = first_oops(console_text(run.qp.console));
	if (end == boot_end::stopped)
		answer.stopped();
	else if (end == boot_end::silent)
		answer.reason = silent_reason();
	else if (end == boot_end::stalled)
		answer.reason =
		    "the guest made no progress for " +
		    std::to_string(run.stalled_after.count() / 1000) + " s" +
		    (run.stalled_while.empty()
		         ? std::string(" after its kernel ") +
		               (is_panic(answer.oops) ? "panicked" : "oopsed")
		         : " " + run.stalled_while +
		               " (--guest-stall S waits longer); its console's last lines: " +
		               console_tail(console_text(run.qp.console)));
	else
		take_answers(run, end == boot_end::late, status);
}

// The first lines of the oops of a kernel that died at boot, before any
// row began, which under TCG now and then happens as it patches its own
// code on several processors; empty otherwise.
std::string died_before_its_rows(boot_run &run, boot_end end)
{
	if ((end != boot_end::powered_off && end != boot_end::stalled) || run.answers.got().rows)
		return {};
	return first_oops(console_text(run.qp.console));
}

void remove_run_files(const boot_run &run)
{
	const qemu_plan &qp = run.qp;
	const std::string &work = run.guest.work;
	for (const std::string &file :
	     {qp.console, qp.answers, run.log, qp.plan_port + ".in", qp.plan_port + ".out",
	      work + "/qmp", work + "/virtiofsd.log", run.virtiofs_socket})
		unlink(file.c_str());
}

// Under TCG from a saved guest where there is one that will do, or afresh,
// saying why one would not.
void choose_start_and_say(boot_run &run)
{
	if (const std::string damage = choose_start(run); !damage.empty())
		add_note(run.guest.g.answer.note,
		         "its saved guest was damaged (" + damage + "), so it was booted afresh");
}

// Silent under KVM, where the user did not ask for it: booted under TCG.
std::string silent_under_kvm(boot_run &run, boot_end end, int /*status*/)
{
	return end == boot_end::silent && run.guest.plan.accel == accel_request::automatic
	           ? silent_reason()
	           : std::string();
}

void under_tcg(boot_run &run, const std::string &reason)
{
	run.guest.g.answer.accel_reason = reason;
	run.qp.with = accel::tcg;
	choose_start_and_say(run);
}

// A saved guest that would not start is forgotten, and the guest booted
// afresh; what its first process said of it, if anything, is what broke.
std::string saved_guest_would_not_start(boot_run &run, boot_end end, int status)
{
	const protocol::answers &got = run.answers.got();
	if (end != boot_end::powered_off || run.qp.incoming.empty() || got.rows)
		return {};
	return "its saved guest would not start (" +
	       (got.error.empty() ? qemu_said(run.log, status) + "; the console's last lines: " +
	                                console_tail(console_text(run.qp.console))
	                          : "in the guest: " + got.error) +
	       "), so it was booted afresh";
}

void afresh(boot_run &run, const std::string &reason)
{
	add_note(run.guest.g.answer.note, reason);
	unlink((run.snapshot + ".id").c_str());
	start_afresh(run);
}

std::string died_before_any_row(boot_run &run, boot_end end, int /*status*/)
{
	const std::string oops = died_before_its_rows(run, end);
	return oops.empty() ? oops
	                    : "booted again, as its kernel died before any row began: " + oops;
}

void as_before(boot_run &run, const std::string &reason)
{
	add_note(run.guest.g.answer.note, reason);
}

// A boot that ended one way is booted again, once, another way, in this
// order: each retry says why it is wanted (empty: it is not), then readies
// the next boot.
struct retry {
	std::string (*wanted)(boot_run &run, boot_end end, int status);
	void (*ready)(boot_run &run, const std::string &reason);
};

constexpr retry retries[] = {
    {silent_under_kvm, under_tcg},
    {saved_guest_would_not_start, afresh},
    {died_before_any_row, as_before},
};

// Boots the guest and waits for it to power off, and again as the retries
// say; fills in the guest's answer, or why there is none.
void boot(boot_run &run)
{
	guest_answer &answer = run.guest.g.answer;
	if (const std::string reason = make_shares(run.qp, run.guest.work); !reason.empty()) {
		answer.fail(reason);
		return;
	}
	choose_start_and_say(run);
	int status = 0;
	boot_end end = boot_once(run, status);
	for (const retry &r : retries)
		if (const std::string reason = r.wanted(run, end, status); !reason.empty()) {
			r.ready(run, reason);
			end = boot_once(run, status);
		}
	answer.accel = accel_name(run.qp.with);
	answer.from_snapshot = !run.qp.incoming.empty();
	if (!run.plug_reason.empty())
		add_note(answer.note, run.plug_reason);
	if (answer.going())
		record_end(run, end, status);
	remove_run_files(run);
}

}  // namespace

// How many rows a guest makes at once: twice its processors, as a row
// that starts servers spends most of its time waiting on them (all the
// rows of 6.12 under TCG took 15-16 s on twelve against 17-23 s on six,
// and no less on 24), while each row past the processors has 32 MiB of
// the guest's memory (twelve left 100 MiB or more of 512 free). No more
// than the user asked for, where --jobs did.
unsigned guest_jobs(int cpus, int mib, unsigned asked)
{
	const auto fit = static_cast<unsigned>(std::clamp(mib / 32, cpus, 2 * cpus));
	return asked > 0 ? std::min(fit, asked) : fit;
}

std::string qemu_program()
{
	return find_program("qemu-system-x86_64");
}

void start_guest(guest_run &run, const entry_place &entry)
{
	run.set_phase(guest_phase::boot);
	const guest_plan &plan = run.plan;
	std::string init;
	std::string reason;
	if (!read_file(plan.init, init, &reason)) {
		run.g.answer.fail(reason);
		return;
	}
	boot_run boot_of_it = plan_boot(run, entry, std::move(init));
	boot(boot_of_it);
}

}  // namespace probe_lab
