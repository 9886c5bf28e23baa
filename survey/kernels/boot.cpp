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
#include <set>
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
constexpr milliseconds plug_limit(20'000);

// What the guest has answered so far, and the size of it.
struct answers_so_far {
	protocol::answers got;
	size_t bytes = 0;
};

answers_so_far read_answers(const std::string &path)
{
	std::string text;
	read_file(path, text);
	return {protocol::decode_answers(text), text.size()};
}

// Why QEMU ended as it did, by its status and the last line of its log.
std::string qemu_said(const std::string &log_path, int status)
{
	std::string log;
	read_file(log_path, log);
	const std::string line = last_line(log);
	return "qemu " + describe_status(status) + (line.empty() ? "" : ": " + line);
}

// Up to six, so that the rows go side by side as on the host: under TCG
// the rows of a guest ran a fifth quicker on six than on four, and no
// quicker on eight.
int guest_cpus()
{
	return static_cast<int>(std::clamp(sysconf(_SC_NPROCESSORS_ONLN), 1L, 6L));
}

// What the guest sent back, or why it sent nothing.
void take_answers(guest &g, const guest_plan &plan, bool late, int status, const std::string &work)
{
	const std::string console = work + "/console";
	const protocol::answers got = read_answers(work + "/answers").got;
	g.failed = true;
	if (late) {
		g.reason = "the guest did not power off within " +
		           std::to_string(plan.limit.count() / 1000) +
		           " s; its console's last lines: " + console_tail(console_text(console));
	} else if (!got.error.empty()) {
		g.reason = "in the guest: " + got.error;
	} else if (got.done && got.json.empty()) {
		g.reason =
		    "the survey in the guest " + got.survey_status +
		    (last_line(got.survey_error).empty() ? "" : ": " + last_line(got.survey_error));
	} else if (!got.done && !g.oops.empty()) {
		g.reason = std::string("its kernel ") + (is_panic(g.oops) ? "panicked" : "oopsed") +
		           ", and qemu " + describe_status(status);
	} else if (!got.done) {
		g.reason = qemu_said(work + "/qemu.log", status) +
		           "; the console's last lines: " + console_tail(console_text(console));
	} else {
		g.failed = false;
		g.ran = true;
		g.json = got.json;
	}
}

// How one boot of QEMU ended, before its answers are read.
enum class boot_end { powered_off, stopped, late, stalled, silent };

// One guest's boot: QEMU's plan, the files it writes, and what the guest
// is told once it is ready.
struct boot_run {
	qemu_plan qp;
	std::string log;
	std::string plan_text;         // the survey's argv, a line a word, then a blank line
	std::string snapshot;          // where this kernel's saved guest lies
	std::string identity;          // what it must have been saved from; empty: none is used
	bool save = false;             // saved once it waits for its plan
	std::string virtiofs_socket;   // its virtiofsd's; empty: no virtiofs share
	milliseconds stalled_after{};  // how long it was silent, once ended for it
	std::string stalled_while;     // and where it was then: "as its kernel booted"
	std::string plug_failure;      // why its virtiofs share is not there
	const sweeper *leftovers = nullptr;
};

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
		if (run.leftovers != nullptr)
			run.leftovers->add(part);
		// A cache we cannot write to costs the next survey a boot, no more.
		if (save_guest(run.qp.qmp, part, run.snapshot, milliseconds(120'000)).empty())
			seal_saved_guest(run.snapshot, run.identity, run.leftovers);
	}
	// Without it the row says why it did not run, and the note what broke.
	if (!run.virtiofs_socket.empty())
		run.plug_failure = plug_virtiofs(run.qp.qmp, run.virtiofs_socket, plug_limit);
	const std::string &text = run.plan_text;
	return write(plan_fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// What a guest not yet powered off has come to: it is still going
// (powered_off, for now), or is to be ended, and why. Its work is what its
// kernel prints and what its first process answers; its first process's
// keep-alive shows it is not stuck, though a row may be.
struct guest_clock {
	clock_type::time_point started = clock_type::now();
	clock_type::time_point last_sign = started;  // of work, or of life
	clock_type::time_point last_work = started;
	off_t console = 0;  // bytes so far
	size_t work = 0;    // answer bytes but the keep-alive's
	size_t beats = 0;   // keep-alive lines
};

void take_signs(guest_clock &clock, const boot_run &run, const answers_so_far &so_far)
{
	const auto now = clock_type::now();
	const off_t console = size_of(run.qp.console);
	const size_t work = so_far.bytes - so_far.got.heartbeat_bytes;
	if (console != clock.console || work != clock.work) {
		clock.console = console;
		clock.work = work;
		clock.last_work = now;
		clock.last_sign = now;
	}
	if (so_far.got.heartbeats != clock.beats) {
		clock.beats = so_far.got.heartbeats;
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

boot_end verdict(guest_clock &clock, const guest_plan &plan, boot_run &run,
                 const answers_so_far &so_far, const volatile std::sig_atomic_t &stop)
{
	const auto now = clock_type::now();
	take_signs(clock, run, so_far);
	if (stop != 0)
		return boot_end::stopped;
	if (now > clock.started + plan.limit)
		return boot_end::late;
	if (run.qp.with == accel::kvm && clock.console == 0 && clock.work == 0 &&
	    now - clock.started > first_line_limit)
		return boot_end::silent;
	if (now - clock.last_sign > plan.stall_limit) {
		run.stalled_after = plan.stall_limit;
		run.stalled_while = stalled_while(so_far.got, !run.qp.incoming.empty());
		return boot_end::stalled;
	}
	// Its first process may go on, but the oops is a row's, which will not.
	if (const auto quiet = now - clock.last_work;
	    quiet > lone_oops_limit && !first_oops(console_text(run.qp.console)).empty()) {
		const milliseconds allowed =
		    only_a_lone_row_left(plan, so_far.got) ? lone_oops_limit : oops_stall_limit;
		if (quiet > allowed) {
			run.stalled_after = allowed;
			run.stalled_while.clear();
			return boot_end::stalled;
		}
	}
	return boot_end::powered_off;
}

// The guest's answers so far: its plan once it is ready, its phase, and
// how many rows have answered. A guest started as saved has said it was
// ready before it was saved; one that boots must say so first, as the
// kernel drops what reaches a port before the guest has opened it.
bool follow(guest &g, boot_run &run, const protocol::answers &so_far, int plan_fd, bool &plan_sent,
            clock_type::time_point &since)
{
	if (!plan_sent && (so_far.ready || !run.qp.incoming.empty())) {
		plan_sent = true;
		if (!send_plan(run, plan_fd)) {
			g.failed = true;
			g.reason = "sending the guest its plan: " + error_text(errno);
			return false;
		}
	}
	if (g.shared != nullptr)
		g.shared->rows_answered.store(so_far.row_lines.size());
	if (so_far.done && g.now != guest_phase::poweroff)
		set_phase(g, guest_phase::poweroff, since);
	else if (so_far.rows && g.now == guest_phase::boot)
		set_phase(g, guest_phase::rows, since);
	return true;
}

// Waits for the guest to power off, following its answers; ends it when
// stopped, past its limit, silent at first under KVM, or making no progress.
boot_end watch(guest &g, const guest_plan &plan, boot_run &run, pid_t pid, int plan_fd, int &status,
               const volatile std::sig_atomic_t &stop, clock_type::time_point &since)
{
	guest_clock clock;
	bool plan_sent = false;
	while (waitpid(pid, &status, WNOHANG) != pid) {
		const answers_so_far so_far = read_answers(run.qp.answers);
		boot_end end = verdict(clock, plan, run, so_far, stop);
		const bool sent_before = plan_sent;
		if (end == boot_end::powered_off &&
		    !follow(g, run, so_far.got, plan_fd, plan_sent, since))
			end = boot_end::stopped;
		// Saving it and plugging its share in were our time, not the guest's.
		if (plan_sent != sent_before)
			clock.last_sign = clock.last_work = clock_type::now();
		if (end != boot_end::powered_off) {
			kill(pid, SIGKILL);
			while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
			}
			return end;
		}
		struct timespec pause = {0, 20'000'000};
		nanosleep(&pause, nullptr);
	}
	return boot_end::powered_off;
}

// One boot under the accelerator that the plan names, to its end.
boot_end boot_once(guest &g, const guest_plan &plan, boot_run &run, int &status,
                   const volatile std::sig_atomic_t &stop, clock_type::time_point &since,
                   const std::string &work)
{
	for (const std::string &file : {run.qp.console, run.qp.answers})
		unlink(file.c_str());
	run.plug_failure.clear();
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
	std::string failure;
	const pid_t server =
	    run.virtiofs_socket.empty() || plan_fd < 0
	        ? -1
	        : start_virtiofsd(run.virtiofs_socket, work + "/share." + share_tags::virtiofs,
	                          work + "/virtiofsd.log", failure);
	const int log_fd = !failure.empty() ? -1
	                                    : open(run.log.c_str(),
	                                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	const pid_t pid =
	    log_fd < 0 || plan_fd < 0 ? -1 : spawn(run.qp.qemu, qemu_argv(run.qp), log_fd, SIGKILL);
	const int started_errno = errno;
	if (log_fd >= 0)
		close(log_fd);
	if (pid < 0) {
		if (plan_fd >= 0)
			close(plan_fd);
		if (server > 0)
			end_process(server, milliseconds(1000));
		g.failed = true;
		g.reason =
		    failure.empty() ? "starting qemu: " + error_text(started_errno) : failure;
		return boot_end::stopped;
	}
	const boot_end end = watch(g, plan, run, pid, plan_fd, status, stop, since);
	close(plan_fd);
	// It ends by itself once QEMU has gone; one that does not is ended.
	if (server > 0)
		end_process(server, milliseconds(2000));
	return end;
}

// KVM, unless the user or this host says otherwise; and why not.
accel first_accel(guest &g, const guest_plan &plan)
{
	if (plan.accel == accel_request::tcg)
		return accel::tcg;
	if (plan.accel == accel_request::automatic && !plan.why_not_kvm.empty()) {
		g.accel_why = "kvm cannot run it: " + plan.why_not_kvm;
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
void start_afresh(boot_run &run, const std::string &work, bool cached)
{
	run.qp.incoming.clear();
	run.save = cached && !run.identity.empty();
	if (run.save)
		run.qp.qmp = work + "/qmp";
}

// Under TCG, a guest of this kernel saved as it waited for its plan, where
// there is one of the same identity; else this boot saves one, where the
// entry is the cache's. Under KVM a boot is quick and nothing is saved.
// Empty, or why a guest saved for this one would not do.
std::string choose_start(boot_run &run, const std::string &entry, const std::string &init,
                         const std::string &work, bool cached)
{
	run.qp.incoming.clear();
	run.save = false;
	// The virtiofs share is plugged in through QMP once the guest runs.
	run.qp.qmp = run.virtiofs_socket.empty() ? "" : work + "/qmp";
	run.identity.clear();
	if (run.qp.with != accel::tcg)
		return {};
	const std::string version = qemu_version(run.qp.qemu);
	if (version.empty())
		return {};
	run.snapshot = entry + "/" + saved_guest_names[run.qp.shared_memory ? 1 : 0];
	run.identity = snapshot_identity(run.qp, version, init);
	const saved_guest_check check = check_saved_guest(run.snapshot, run.identity);
	if (check.usable) {
		run.qp.incoming = run.snapshot;
		return {};
	}
	start_afresh(run, work, cached);
	return check.damage;
}

// QEMU's plan for this guest, to boot it from its entry.
boot_run plan_boot(guest &g, const guest_plan &plan, const std::string &entry,
                   const std::string &initramfs, const std::string &plan_text,
                   const std::string &work)
{
	boot_run run;
	run.log = work + "/qemu.log";
	run.plan_text = plan_text;
	run.leftovers = plan.leftovers;
	qemu_plan &qp = run.qp;
	qp.qemu = qemu_program();
	qp.with = first_accel(g, plan);
	qp.mib = plan.memory_mib;
	qp.cpus = guest_cpus();
	qp.bios = access(qboot, R_OK) == 0 ? qboot : "";
	qp.kernel = entry + "/kernel";
	qp.initramfs = initramfs;
	qp.console = work + "/console";
	qp.answers = work + "/answers";
	qp.plan_port = work + "/plan";
	qp.host_root.assign(1, '/');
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

// A row of the plan mounts the virtiofs share, and this machine can serve it.
bool wants_virtiofs(const guest_plan &plan)
{
	return can_serve_virtiofs() &&
	       std::any_of(plan.names.begin(), plan.names.end(), [](const std::string &name) {
		       const file_system *fs = find_file_system(name);
		       return fs != nullptr && fs->share == share_tags::virtiofs;
	       });
}

std::string silent_reason()
{
	return "kvm cannot run it: the kernel printed nothing in " +
	       std::to_string(first_line_limit.count() / 1000) + " s";
}

// What the guest came to, in g: its answers, or why there are none.
void record_end(guest &g, const guest_plan &plan, const boot_run &run, boot_end end, int status,
                const std::string &work)
{
	g.failed = true;
	// However it ended, what the guest sent as it went is kept.
	g.row_lines = read_answers(run.qp.answers).got.row_lines;
	g.oops = first_oops(console_text(run.qp.console));
	if (end == boot_end::stopped)
		g.reason = "stopped";
	else if (end == boot_end::silent)
		g.reason = silent_reason();
	else if (end == boot_end::stalled)
		g.reason =
		    "the guest made no progress for " +
		    std::to_string(run.stalled_after.count() / 1000) + " s" +
		    (run.stalled_while.empty()
		         ? std::string(" after its kernel ") +
		               (is_panic(g.oops) ? "panicked" : "oopsed")
		         : " " + run.stalled_while +
		               " (--guest-stall S waits longer); its console's last lines: " +
		               console_tail(console_text(run.qp.console)));
	else
		take_answers(g, plan, end == boot_end::late, status, work);
}

// The first lines of the oops of a kernel that died at boot, before any
// row began, which under TCG now and then happens as it patches its own
// code on several processors; empty otherwise.
std::string died_before_its_rows(const boot_run &run, boot_end end)
{
	if ((end != boot_end::powered_off && end != boot_end::stalled) ||
	    read_answers(run.qp.answers).got.rows)
		return {};
	return first_oops(console_text(run.qp.console));
}

void remove_run_files(const boot_run &run, const std::string &work)
{
	const qemu_plan &qp = run.qp;
	for (const std::string &file :
	     {qp.console, qp.answers, run.log, qp.plan_port + ".in", qp.plan_port + ".out",
	      work + "/qmp", work + "/virtiofsd.log", run.virtiofs_socket})
		unlink(file.c_str());
}

// Boots the guest and waits for it to power off; fills in the guest's
// answer, or why there is none. A guest silent under KVM is booted again
// under TCG, once, unless KVM was asked for; a saved guest that does not
// start is forgotten, and the guest booted afresh.
void boot(guest &g, const guest_plan &plan, const std::string &entry, bool cached,
          const std::string &initramfs, const std::string &init, const std::string &plan_text,
          const std::string &work, const volatile std::sig_atomic_t &stop,
          clock_type::time_point &since)
{
	boot_run run = plan_boot(g, plan, entry, initramfs, plan_text, work);
	qemu_plan &qp = run.qp;
	if (wants_virtiofs(plan)) {
		run.virtiofs_socket = work + "/virtiofs.sock";
		qp.shared_memory = true;
	}
	if (const std::string failure = make_shares(qp, work); !failure.empty()) {
		g.failed = true;
		g.reason = failure;
		return;
	}
	const auto start = [&] {
		if (const std::string damage = choose_start(run, entry, init, work, cached);
		    !damage.empty())
			add_note(g, "its saved guest was damaged (" + damage +
			                "), so it was booted afresh");
	};
	start();
	int status = 0;
	boot_end end = boot_once(g, plan, run, status, stop, since, work);
	if (end == boot_end::silent && plan.accel == accel_request::automatic) {
		g.accel_why = silent_reason();
		qp.with = accel::tcg;
		start();
		end = boot_once(g, plan, run, status, stop, since, work);
	}
	if (end == boot_end::powered_off && !qp.incoming.empty() &&
	    !read_answers(qp.answers).got.rows) {
		add_note(g, "its saved guest would not start (" + qemu_said(run.log, status) +
		                "), so it was booted afresh");
		unlink((run.snapshot + ".id").c_str());
		start_afresh(run, work, cached);
		end = boot_once(g, plan, run, status, stop, since, work);
	}
	if (const std::string oops = died_before_its_rows(run, end); !oops.empty()) {
		add_note(g, "booted again, as its kernel died before any row began: " + oops);
		end = boot_once(g, plan, run, status, stop, since, work);
	}
	g.accel = accel_name(qp.with);
	g.from_snapshot = !qp.incoming.empty();
	if (!run.plug_failure.empty())
		add_note(g, run.plug_failure);
	if (!g.failed)
		record_end(g, plan, run, end, status, work);
	remove_run_files(run, work);
}

}  // namespace

std::string qemu_program()
{
	return find_program("qemu-system-x86_64");
}

void start_guest(guest &g, const guest_plan &plan, const std::string &entry, bool cached,
                 const std::string &work, const volatile std::sig_atomic_t &stop,
                 clock_type::time_point &since)
{
	set_phase(g, guest_phase::boot, since);
	const std::string initramfs = work + "/initramfs";
	std::string init;
	std::string failure;
	if (!read_file(plan.init, init, &failure) ||
	    !(failure = write_guest_initramfs(entry + "/initramfs", init, work, initramfs))
	         .empty()) {
		g.failed = true;
		g.reason = failure;
		return;
	}
	std::vector<std::string> argv = {plan.survey,
	                                 "--json",
	                                 "--rows-to",
	                                 std::to_string(protocol::rows_fd),
	                                 "--probe",
	                                 plan.probe,
	                                 "--probe-limit",
	                                 std::to_string(plan.probe_limit.count() / 1000),
	                                 "--"};
	argv.insert(argv.end(), plan.names.begin(), plan.names.end());
	boot(g, plan, entry, cached, initramfs, init, protocol::encode_plan(argv), work, stop,
	     since);
}

}  // namespace probe_lab
