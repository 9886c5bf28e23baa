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
#include "initramfs.h"
#include "qemu.h"
#include "snapshot.h"
#include "tools.h"
#include "virtiofs.h"

namespace probe_lab {

namespace {

namespace protocol = guest_protocol;

// Room for the rows' images in the guest's tmpfs, and no more.
constexpr int guest_mib = 384;
// A kernel under KVM that has printed nothing by then never will.
constexpr milliseconds first_line_limit(2'000);
// A guest silent this long, on its console and its answer port, is stuck.
constexpr milliseconds stall_limit(60'000);
// Sooner, once its kernel has oopsed: it will hardly come back.
constexpr milliseconds oops_stall_limit(15'000);
// Sooner still where the only row left is one that runs alone: the oops is its.
constexpr milliseconds lone_oops_limit(3'000);
constexpr const char *qboot = "/usr/share/qemu/qboot.rom";
// The rows' writable shares, and how QEMU keeps what the guest writes to each.
constexpr std::pair<const char *, const char *> writable_shares[] = {
    {protocol::mapped_xattr_tag, "mapped-xattr"}, {protocol::passthrough_tag, "passthrough"}};
// Time for a guest to take its virtiofs share once it is plugged in.
constexpr milliseconds plug_limit(20'000);

protocol::answers read_answers(const std::string &path)
{
	std::string text;
	read_file(path, text);
	return protocol::decode_answers(text);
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
	const protocol::answers got = read_answers(work + "/answers");
	std::string log;
	read_file(work + "/qemu.log", log);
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
		g.reason = "qemu " + describe_status(status) +
		           (last_line(log).empty() ? "" : ": " + last_line(log)) +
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
	std::string snapshot_id;       // what it was saved from
	std::string identity;          // what it must have been saved from; empty: none is used
	bool save = false;             // saved once it waits for its plan
	std::string virtiofs_socket;   // its virtiofsd's; empty: no virtiofs share
	milliseconds stalled_after{};  // how long it was silent, once ended for it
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
			keep_file(run.snapshot_id, run.identity, run.leftovers);
	}
	// Without it the row says why it did not run, and the note what broke.
	if (!run.virtiofs_socket.empty())
		run.plug_failure = plug_virtiofs(run.qp.qmp, run.virtiofs_socket, plug_limit);
	const std::string &text = run.plan_text;
	return write(plan_fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// What a guest not yet powered off has come to: it is still going
// (powered_off, for now), or is to be ended, and why.
struct guest_clock {
	clock_type::time_point started = clock_type::now();
	clock_type::time_point last_progress = started;
	off_t seen = 0;  // bytes of console and answers so far
};

// Whether every row of the plan has answered but one that runs alone.
bool only_a_lone_row_left(const guest_plan &plan, const boot_run &run)
{
	const std::set<std::string> names(plan.names.begin(), plan.names.end());
	const bool lone = std::any_of(names.begin(), names.end(), [](const std::string &name) {
		const file_system *fs = find_file_system(name);
		return fs != nullptr && fs->machine_wide;
	});
	return lone && read_answers(run.qp.answers).row_lines.size() + 1 == names.size();
}

// How long a guest may be silent: a while, and less once its kernel has oopsed.
milliseconds stall_allowed(const guest_plan &plan, const boot_run &run)
{
	if (first_oops(console_text(run.qp.console)).empty())
		return stall_limit;
	return only_a_lone_row_left(plan, run) ? lone_oops_limit : oops_stall_limit;
}

boot_end verdict(guest_clock &clock, const guest_plan &plan, boot_run &run,
                 const volatile std::sig_atomic_t &stop)
{
	const auto now = clock_type::now();
	if (const off_t size = size_of(run.qp.console) + size_of(run.qp.answers);
	    size != clock.seen) {
		clock.seen = size;
		clock.last_progress = now;
	}
	if (stop != 0)
		return boot_end::stopped;
	if (now > clock.started + plan.limit)
		return boot_end::late;
	if (run.qp.with == accel::kvm && clock.seen == 0 && now - clock.started > first_line_limit)
		return boot_end::silent;
	if (const auto silent = now - clock.last_progress; silent > lone_oops_limit) {
		if (const milliseconds allowed = stall_allowed(plan, run); silent > allowed) {
			run.stalled_after = allowed;
			return boot_end::stalled;
		}
	}
	return boot_end::powered_off;
}

// The guest's answers so far: its plan once it is ready, and its phase. A
// guest started as saved has said it was ready before it was saved; one
// that boots must say so first, as the kernel drops what reaches a port
// before the guest has opened it.
bool follow(guest &g, boot_run &run, int plan_fd, bool &plan_sent, clock_type::time_point &since)
{
	const protocol::answers so_far = read_answers(run.qp.answers);
	if (!plan_sent && (so_far.ready || !run.qp.incoming.empty())) {
		plan_sent = true;
		if (!send_plan(run, plan_fd)) {
			g.failed = true;
			g.reason = "sending the guest its plan: " + error_text(errno);
			return false;
		}
	}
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
		boot_end end = verdict(clock, plan, run, stop);
		if (end == boot_end::powered_off && !follow(g, run, plan_fd, plan_sent, since))
			end = boot_end::stopped;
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
	        : start_virtiofsd(run.virtiofs_socket, work + "/share." + protocol::virtiofs_tag,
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

// Under TCG, a guest of this kernel saved as it waited for its plan, where
// there is one of the same identity; else this boot saves one, where the
// entry is the cache's. Under KVM a boot is quick and nothing is saved.
void choose_start(boot_run &run, const std::string &entry, const std::string &init,
                  const std::string &work, bool cached)
{
	run.qp.incoming.clear();
	run.save = false;
	// The virtiofs share is plugged in through QMP once the guest runs.
	run.qp.qmp = run.virtiofs_socket.empty() ? "" : work + "/qmp";
	if (run.qp.with != accel::tcg)
		return;
	const std::string version = qemu_version(run.qp.qemu);
	if (version.empty())
		return;
	// Saved apart, as QEMU restores a guest into memory of the same kind.
	run.snapshot = entry + (run.qp.shared_memory ? "/snapshot.shared" : "/snapshot");
	run.snapshot_id = run.snapshot + ".id";
	run.identity = snapshot_identity(run.qp, version, init);
	std::string saved;
	if (read_file(run.snapshot_id, saved) && saved == run.identity &&
	    access(run.snapshot.c_str(), R_OK) == 0)
		run.qp.incoming = run.snapshot;
	else if (cached) {
		run.save = true;
		run.qp.qmp = work + "/qmp";
	}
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
	qp.mib = guest_mib;
	qp.cpus = guest_cpus();
	qp.bios = access(qboot, R_OK) == 0 ? qboot : "";
	qp.kernel = entry + "/kernel";
	qp.initramfs = initramfs;
	qp.console = work + "/console";
	qp.answers = work + "/answers";
	qp.plan_port = work + "/plan";
	qp.host_root.assign(1, '/');
	// Under KVM the kernel speaks from its first line, so that one that
	// cannot run there shows it at once; under TCG that costs boot time.
	qp.quiet = qp.with == accel::tcg;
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
		       return fs != nullptr && fs->share == protocol::virtiofs_tag;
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
	g.row_lines = read_answers(run.qp.answers).row_lines;
	g.oops = first_oops(console_text(run.qp.console));
	if (end == boot_end::stopped)
		g.reason = "stopped";
	else if (end == boot_end::silent)
		g.reason = silent_reason();
	else if (end == boot_end::stalled)
		g.reason = "the guest made no progress for " +
		           std::to_string(run.stalled_after.count() / 1000) + " s" +
		           (g.oops.empty() ? "; its console's last lines: " +
		                                 console_tail(console_text(run.qp.console))
		                           : std::string(" after its kernel ") +
		                                 (is_panic(g.oops) ? "panicked" : "oopsed"));
	else
		take_answers(g, plan, end == boot_end::late, status, work);
}

// The first lines of the oops of a kernel that died at boot, before any
// row began, which under TCG now and then happens as it patches its own
// code on several processors; empty otherwise.
std::string died_before_its_rows(const boot_run &run, boot_end end)
{
	if ((end != boot_end::powered_off && end != boot_end::stalled) ||
	    read_answers(run.qp.answers).rows)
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
	choose_start(run, entry, init, work, cached);
	int status = 0;
	boot_end end = boot_once(g, plan, run, status, stop, since, work);
	if (end == boot_end::silent && plan.accel == accel_request::automatic) {
		g.accel_why = silent_reason();
		qp.with = accel::tcg;
		qp.quiet = true;
		choose_start(run, entry, init, work, cached);
		end = boot_once(g, plan, run, status, stop, since, work);
	}
	if (end == boot_end::powered_off && !qp.incoming.empty() &&
	    !read_answers(qp.answers).rows) {
		unlink(run.snapshot_id.c_str());
		unlink(run.snapshot.c_str());
		qp.incoming.clear();
		end = boot_once(g, plan, run, status, stop, since, work);
	}
	if (const std::string oops = died_before_its_rows(run, end); !oops.empty()) {
		g.note += (g.note.empty() ? "" : "; ") +
		          std::string("booted again, as its kernel died before any row began: ") +
		          oops;
		end = boot_once(g, plan, run, status, stop, since, work);
	}
	g.accel = accel_name(qp.with);
	g.from_snapshot = !qp.incoming.empty();
	if (!run.plug_failure.empty())
		g.note += (g.note.empty() ? "" : "; ") + run.plug_failure;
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
