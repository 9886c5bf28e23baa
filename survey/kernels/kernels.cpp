// SPDX-License-Identifier: ISC
#include "kernels.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kernel_fetch.h"
#include "snapshot.h"

namespace probe_lab {

namespace {

using clock_type = std::chrono::steady_clock;

constexpr milliseconds tool_limit(300'000);
// Room for the rows' images in the guest's tmpfs, and no more.
constexpr int guest_mib = 384;
// A kernel under KVM that has printed nothing by then never will.
constexpr milliseconds first_line_limit(2'000);
// A guest silent this long, on its console and its answer port, is stuck.
constexpr milliseconds stall_limit(60'000);
constexpr const char *qboot = "/usr/share/qemu/qboot.rom";
constexpr int console_lines_shown = 6;
// Bumped whenever what the cache holds changes shape.
constexpr const char *cache_format = "link_dir_probe_survey kernel cache 2";
// Needed to mount the host's root at all; without them, no guest.
constexpr const char *nine_p_modules[] = {"9p", "9pnet_virtio", "virtio_pci"};

double seconds_since(clock_type::time_point start)
{
	return std::chrono::duration<double>(clock_type::now() - start).count();
}

// What a command that failed said, in one line.
std::string command_failure(const std::vector<std::string> &argv, const command_result &said)
{
	if (!said.error.empty())
		return said.error;
	const std::string line = last_line(said.output);
	return argv[0] +
	       (said.timed_out
	            ? " was still running after " + std::to_string(tool_limit.count() / 1000) + " s"
	            : " " + describe_status(said.wait_status)) +
	       (line.empty() ? "" : ": " + line);
}

bool write_file(const std::string &path, const std::string &text)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out << text;
	out.close();
	return static_cast<bool>(out);
}

// A program whose standard output goes to a file, such as a decompressor;
// empty, or why it failed.
std::string run_into(const std::vector<std::string> &argv, const std::string &out_path)
{
	const std::string program = find_program(argv[0]);
	if (program.empty())
		return argv[0] + ": not found";
	const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (out < 0)
		return out_path + ": " + error_text(errno);
	// Its complaints would go there too; a failure's output is no use anyway.
	const pid_t pid = spawn(program, argv, out, SIGKILL);
	close(out);
	if (pid < 0)
		return "fork: " + error_text(errno);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	return status == 0 ? "" : argv[0] + " " + describe_status(status);
}

// --- The initramfs: cpio's "newc" format, which the kernel unpacks ------------

class cpio_writer {
public:
	explicit cpio_writer(const std::string &path)
	    : out_(path, std::ios::binary | std::ios::trunc)
	{
	}

	// With its parent directories, each once.
	void add(const std::string &path, const std::string &bytes, unsigned mode)
	{
		for (size_t slash = path.find('/', 1); slash != std::string::npos;
		     slash = path.find('/', slash + 1))
			directory(path.substr(0, slash));
		entry(path, bytes, S_IFREG | mode);
	}

	bool finish()
	{
		entry("TRAILER!!!", "", 0);
		out_.close();
		return static_cast<bool>(out_);
	}

private:
	void directory(const std::string &path)
	{
		if (std::find(dirs_.begin(), dirs_.end(), path) != dirs_.end())
			return;
		dirs_.push_back(path);
		entry(path, "", S_IFDIR | 0755);
	}

	void entry(const std::string &path, const std::string &bytes, unsigned mode)
	{
		// Names are relative, as cpio writes them: "lib/modules/...".
		const std::string name = path[0] == '/' ? path.substr(1) : path;
		char header[111];
		(void)std::snprintf(header, sizeof header,
		                    "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X",
		                    ++ino_, mode, 0U, 0U, 1U, 0U, bytes.size(), 0U, 0U, 0U, 0U,
		                    name.size() + 1, 0U);
		out_.write(header, 110);
		out_.write(name.c_str(), static_cast<std::streamsize>(name.size() + 1));
		pad(110 + name.size() + 1);
		out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
		pad(bytes.size());
	}

	void pad(size_t written)
	{
		static const char zeros[4] = {};
		out_.write(zeros, static_cast<std::streamsize>((4 - written % 4) % 4));
	}

	std::ofstream out_;
	std::vector<std::string> dirs_;
	unsigned ino_ = 0;
};

// --- The kernel ----------------------------------------------------------------

// The field values of a Debian package, or empty when it is none.
std::map<std::string, std::string> package_fields(const std::string &path)
{
	const command_result said =
	    run_command({"dpkg-deb", "-f", path, "Package", "Version"}, tool_limit);
	std::map<std::string, std::string> fields;
	if (!said.succeeded())
		return fields;
	std::istringstream lines(said.output);
	std::string line;
	while (std::getline(lines, line))
		if (const size_t colon = line.find(": "); colon != std::string::npos)
			fields[line.substr(0, colon)] = line.substr(colon + 2);
	return fields;
}

}  // namespace

bool identify_guest(guest &g)
{
	guest &files = g;
	const std::string base = g.file.substr(g.file.rfind('/') + 1);
	if (base.rfind("vmlinuz-", 0) == 0) {
		g.release = base.substr(8);
		files.root = "/";
		files.vmlinuz = g.file;
		struct stat st {};
		stat(g.file.c_str(), &st);
		files.identity = "installed " + g.file + " " + std::to_string(st.st_size) + " " +
		                 std::to_string(st.st_mtime);
		if (access(("/lib/modules/" + g.release).c_str(), F_OK) != 0) {
			g.reason = "no /lib/modules/" + g.release + " beside it";
			return false;
		}
		return true;
	}
	if (find_program("dpkg-deb").empty()) {
		g.reason = "needs dpkg-deb (dpkg) to unpack a kernel package";
		return false;
	}
	auto fields = package_fields(g.file);
	const std::string lead = "linux-image-";
	std::string package = fields["Package"];
	if (package.rfind(lead, 0) != 0 || fields["Version"].empty()) {
		g.reason = "not a kernel package";
		return false;
	}
	// A signed package and its unsigned twin hold the same release.
	std::string release = package.substr(lead.size());
	const std::string unsigned_tail = "-unsigned";
	if (release.size() > unsigned_tail.size() &&
	    release.compare(release.size() - unsigned_tail.size(), unsigned_tail.size(),
	                    unsigned_tail) == 0)
		release.resize(release.size() - unsigned_tail.size());
	g.release = release;
	files.package = true;
	files.identity = "package " + package + " " + fields["Version"];
	return true;
}

namespace {

// A Xen note of type XEN_ELFNOTE_PHYS32_ENTRY marks the PVH entry point.
bool has_pvh_entry(const std::string &elf)
{
	Elf64_Ehdr header{};
	std::memcpy(&header, elf.data(), sizeof header);
	for (unsigned i = 0; i < header.e_phnum; ++i) {
		Elf64_Phdr ph{};
		const size_t at = header.e_phoff + static_cast<size_t>(i) * header.e_phentsize;
		if (at + sizeof ph > elf.size())
			return false;
		std::memcpy(&ph, elf.data() + at, sizeof ph);
		if (ph.p_type != PT_NOTE || ph.p_offset + ph.p_filesz > elf.size())
			continue;
		const size_t end = ph.p_offset + ph.p_filesz;
		for (size_t note = ph.p_offset; note + sizeof(Elf64_Nhdr) <= end;) {
			Elf64_Nhdr n{};
			std::memcpy(&n, elf.data() + note, sizeof n);
			const std::string name(elf.data() + note + sizeof n,
			                       n.n_namesz > 0 ? n.n_namesz - 1 : 0);
			if (name == "Xen" && n.n_type == 18)
				return true;
			note += sizeof n + ((n.n_namesz + 3) & ~3U) + ((n.n_descsz + 3) & ~3U);
		}
	}
	return false;
}

// How the kernel's payload is compressed, by its first bytes: the command
// that unpacks it, or none.
std::vector<std::string> unpacker_of(const std::string &payload)
{
	const std::pair<std::string, std::vector<std::string>> formats[] = {
	    {std::string("\xfd\x37\x7a\x58\x5a\x00", 6), {"xz", "-dcq"}},
	    {"\x28\xb5\x2f\xfd", {"zstd", "-dcq"}},
	    {"\x02\x21\x4c\x18", {"lz4", "-dcq"}},
	    {"\x1f\x8b", {"gzip", "-dcq"}},
	    {"BZh", {"bzip2", "-dcq"}},
	    {std::string("\x5d\x00", 2), {"xz", "--format=lzma", "-dcq"}},
	};
	for (const auto &[magic, argv] : formats)
		if (payload.compare(0, magic.size(), magic) == 0)
			return argv;
	return {};
}

// The uncompressed ELF image inside a bzImage, whose PVH entry point QEMU
// boots directly, saving the guest its own decompression. Empty, or why
// not; the compressed image boots all the same.
std::string extract_elf(const std::string &vmlinuz, const std::string &work,
                        const std::string &elf_path)
{
	std::string image;
	if (!read_file(vmlinuz, image) || image.size() < 0x250 ||
	    image.compare(0x202, 4, "HdrS") != 0)
		return "not a bzImage";
	// The boot protocol's setup header: sectors of setup code, then where
	// the payload lies past them and how long it is.
	const auto u32 = [&](size_t at) {
		uint32_t value = 0;
		std::memcpy(&value, image.data() + at, 4);
		return value;
	};
	const unsigned setup_sectors =
	    image[0x1f1] == 0 ? 4 : static_cast<unsigned char>(image[0x1f1]);
	const size_t start = (setup_sectors + 1) * 512 + u32(0x248);
	const size_t length = u32(0x24c);
	if (length < 8 || start + length > image.size())
		return "no payload";
	// The build appends the uncompressed size to the compressed stream.
	const std::string payload = image.substr(start, length - 4);
	const uint32_t size = u32(start + length - 4);
	std::vector<std::string> argv = unpacker_of(payload);
	if (argv.empty())
		return "a payload of no known compression";
	const std::string compressed = work + "/payload";
	if (!write_file(compressed, payload))
		return compressed + ": " + error_text(errno);
	argv.push_back(compressed);
	std::string failure = run_into(argv, elf_path);
	unlink(compressed.c_str());
	std::string elf;
	if (failure.empty() &&
	    (!read_file(elf_path, elf) || elf.size() != size || elf.compare(0, 4, ELFMAG) != 0))
		failure = "the payload is no ELF image of the size given";
	if (failure.empty() && !has_pvh_entry(elf))
		failure = "no PVH entry point";
	return failure;
}

// For each name, the modules to load, each after what it needs, as
// modprobe orders them: the guest loads each list side by side with the
// others.
std::vector<std::vector<std::string>> module_lists(const guest &files, const std::string &release,
                                                   const std::vector<std::string> &names)
{
	std::vector<std::vector<std::string>> lists;
	// One name at a time: given several, modprobe stops at the first it
	// lacks. A name this kernel has no module of (built in, or absent) is
	// no fault here: the guest's own row says what its kernel lacks.
	for (const std::string &name : names) {
		const command_result said = run_command(
		    {"modprobe", "-d", files.root, "-S", release, "--show-depends", name},
		    tool_limit);
		// "insmod <root>/lib/modules/<release>/<path> [options]": the root
		// may hold spaces, the path below it never does.
		const std::string dir =
		    (files.root == "/" ? "" : files.root) + "/lib/modules/" + release + "/";
		const std::string lead = "insmod " + dir;
		std::vector<std::string> list;
		std::istringstream lines(said.output);
		std::string line;
		while (std::getline(lines, line))
			if (line.rfind(lead, 0) == 0)
				list.push_back(
				    dir + line.substr(lead.size(),
				                      line.find(' ', lead.size()) - lead.size()));
		if (!list.empty())
			lists.push_back(list);
	}
	return lists;
}

bool has_modules(const guest &files, const std::string &release,
                 const std::vector<std::string> &names)
{
	return std::all_of(names.begin(), names.end(), [&](const std::string &name) {
		return run_command(
		           {"modprobe", "-d", files.root, "-S", release, "--show-depends", name},
		           tool_limit)
		    .succeeded();
	});
}

// A module compressed, as its name says, is unpacked into the work
// directory: source is then there, and inside loses its suffix.
std::string unpack_module(const std::string &module, const std::string &work, std::string &inside,
                          std::string &source)
{
	const std::pair<std::string, std::string> compressions[] = {
	    {".xz", "xz"}, {".zst", "zstd"}, {".gz", "gzip"}};
	for (const auto &[suffix, program] : compressions) {
		if (inside.size() <= suffix.size() ||
		    inside.compare(inside.size() - suffix.size(), suffix.size(), suffix) != 0)
			continue;
		inside.resize(inside.size() - suffix.size());
		source = work + "/module.ko";
		if (const std::string failure = run_into({program, "-dcq", module}, source);
		    !failure.empty())
			return std::string("unpacking ")
			    .append(module)
			    .append(": ")
			    .append(failure);
	}
	return {};
}

// The kernel's modules, unpacked where they were compressed, and the list
// of them in the order to load them.
std::string write_initramfs(const guest &files, const std::string &release,
                            const std::vector<std::string> &names, const std::string &work,
                            const std::string &path)
{
	cpio_writer cpio(path);
	std::string order;
	std::map<std::string, std::string> added;  // each module once, by where it lies
	const std::string root = files.root == "/" ? "" : files.root;
	for (const std::vector<std::string> &list : module_lists(files, release, names)) {
		for (const std::string &module : list) {
			std::string &inside = added[module];
			if (inside.empty()) {
				inside = module.substr(root.size());
				std::string source = module;
				if (std::string failure =
				        unpack_module(module, work, inside, source);
				    !failure.empty())
					return failure;
				std::string bytes;
				std::string error;
				if (!read_file(source, bytes, &error))
					return error;
				cpio.add(inside, bytes, 0644);
			}
			order += inside + "\n";
		}
		order += "\n";
	}
	cpio.add("/modules", order, 0644);
	if (!cpio.finish())
		return path + ": " + error_text(errno);
	unlink((work + "/module.ko").c_str());
	return {};
}

std::string identity_of_entry(const std::string &dir)
{
	std::string text;
	if (!read_file(dir + "/source", text))
		return {};
	std::istringstream lines(text);
	std::string format;
	std::string identity;
	std::getline(lines, format);
	std::getline(lines, identity);
	return format == cache_format ? identity : "";
}

bool set_phase(guest &g, guest_phase next, clock_type::time_point &since)
{
	const guest_phase was = g.now;
	g.now = next;
	if (g.shared_now != nullptr)
		g.shared_now->store(next);
	if (was != guest_phase::waiting)
		g.seconds[phase_name(was)] += seconds_since(since);
	since = clock_type::now();
	return true;
}

// The console's last lines, without the escapes and carriage returns that
// a terminal would have swallowed.
std::string console_tail(const std::string &path)
{
	std::string text;
	read_file(path, text);
	std::vector<std::string> lines;
	std::string line;
	for (size_t i = 0; i <= text.size(); ++i) {
		const char c = i < text.size() ? text[i] : '\n';
		if (c == '\033') {
			while (i + 1 < text.size() &&
			       std::isalpha(static_cast<unsigned char>(text[i + 1])) == 0)
				++i;
			++i;
		} else if (c == '\n' || c == '\r') {
			if (line.find_first_not_of(' ') != std::string::npos)
				lines.push_back(line);
			line.clear();
		} else if (std::isprint(static_cast<unsigned char>(c)) != 0) {
			line += c;
		}
	}
	std::string tail;
	const size_t from =
	    lines.size() > console_lines_shown ? lines.size() - console_lines_shown : 0;
	for (size_t i = from; i < lines.size(); ++i)
		tail += (tail.empty() ? "" : " / ") + lines[i];
	return tail.empty() ? "(nothing)" : tail;
}

struct answers {
	bool ready = false;  // waiting for its plan
	bool rows = false;
	bool done = false;
	std::string json;
	std::string survey_error;  // what the survey wrote on standard error
	std::string error;
	std::string survey_status;
};

answers read_answers(const std::string &path)
{
	answers got;
	std::string text;
	read_file(path, text);
	for (size_t at = 0; at < text.size();) {
		const size_t end = text.find('\n', at);
		if (end == std::string::npos)
			break;
		const std::string line = text.substr(at, end - at);
		at = end + 1;
		if (line == "phase ready") {
			got.ready = true;
		} else if (line == "phase rows") {
			got.rows = true;
		} else if (line.rfind("json ", 0) == 0 || line.rfind("stderr ", 0) == 0) {
			const bool json = line[0] == 'j';
			const size_t n = std::stoul(line.substr(json ? 5 : 7));
			if (at + n > text.size())
				break;
			(json ? got.json : got.survey_error) = text.substr(at, n);
			at += n;
		} else if (line.rfind("phase poweroff ", 0) == 0) {
			got.done = true;
			got.survey_status = line.substr(15);
		} else if (line.rfind("error: ", 0) == 0) {
			got.error = line.substr(7);
		}
	}
	return got;
}

// Up to six, so that the rows go side by side as on the host: under TCG
// the rows of a guest ran a fifth quicker on six than on four, and no
// quicker on eight.
int guest_cpus()
{
	return static_cast<int>(std::clamp(sysconf(_SC_NPROCESSORS_ONLN), 1L, 6L));
}

std::string qemu_program()
{
	return find_program("qemu-system-x86_64");
}

// What the guest sent back, or why it sent nothing.
void take_answers(guest &g, const guest_plan &plan, bool late, int status, const std::string &work)
{
	const std::string console = work + "/console";
	const answers got = read_answers(work + "/answers");
	std::string log;
	read_file(work + "/qemu.log", log);
	g.failed = true;
	if (late) {
		g.reason = "the guest did not power off within " +
		           std::to_string(plan.limit.count() / 1000) +
		           " s; its console's last lines: " + console_tail(console);
	} else if (!got.error.empty()) {
		g.reason = "in the guest: " + got.error;
	} else if (got.done && got.json.empty()) {
		g.reason =
		    "the survey in the guest " + got.survey_status +
		    (last_line(got.survey_error).empty() ? "" : ": " + last_line(got.survey_error));
	} else if (!got.done) {
		g.reason = "qemu " + describe_status(status) +
		           (last_line(log).empty() ? "" : ": " + last_line(log)) +
		           "; the console's last lines: " + console_tail(console);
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
	std::string plan_text;    // the survey's argv, a line a word, then a blank line
	std::string snapshot;     // where this kernel's saved guest lies
	std::string snapshot_id;  // what it was saved from
	std::string identity;     // what it must have been saved from; empty: none is used
	const sweeper *leftovers = nullptr;
};

off_t size_of(const std::string &path)
{
	struct stat st {};
	return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Once the guest waits for its plan: saved first, where it is to be, then
// given its plan. False where the plan could not be sent.
bool send_plan(boot_run &run, int plan_fd)
{
	if (!run.qp.qmp.empty()) {
		// A name of its own: another survey may be saving the same guest.
		const std::string part = run.snapshot + ".part." + std::to_string(getpid());
		if (run.leftovers != nullptr)
			run.leftovers->add(part);
		// A cache we cannot write to costs the next survey a boot, no more.
		if (save_guest(run.qp.qmp, part, run.snapshot, milliseconds(120'000)).empty())
			write_file(run.snapshot_id, run.identity);
	}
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

boot_end verdict(guest_clock &clock, const guest_plan &plan, const boot_run &run,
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
	if (now - clock.last_progress > stall_limit)
		return boot_end::stalled;
	return boot_end::powered_off;
}

// The guest's answers so far: its plan once it is ready, and its phase.
bool follow(guest &g, boot_run &run, int plan_fd, bool &plan_sent, clock_type::time_point &since)
{
	const answers so_far = read_answers(run.qp.answers);
	if (!plan_sent && (so_far.ready || run.qp.qmp.empty())) {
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
                   const volatile std::sig_atomic_t &stop, clock_type::time_point &since)
{
	for (const std::string &file : {run.qp.console, run.qp.answers})
		unlink(file.c_str());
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
	const int log_fd = open(run.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	// Should we die, by SIGKILL too, the guest dies with us.
	const pid_t pid =
	    log_fd < 0 || plan_fd < 0 ? -1 : spawn(run.qp.qemu, qemu_argv(run.qp), log_fd, SIGKILL);
	const int started_errno = errno;
	if (log_fd >= 0)
		close(log_fd);
	if (pid < 0) {
		if (plan_fd >= 0)
			close(plan_fd);
		g.failed = true;
		g.reason = "starting qemu: " + error_text(started_errno);
		return boot_end::stopped;
	}
	const boot_end end = watch(g, plan, run, pid, plan_fd, status, stop, since);
	close(plan_fd);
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
	run.qp.qmp.clear();
	if (run.qp.with != accel::tcg)
		return;
	const std::string version = qemu_version(run.qp.qemu);
	if (version.empty())
		return;
	run.snapshot = entry + "/snapshot";
	run.snapshot_id = entry + "/snapshot.id";
	run.identity = snapshot_identity(run.qp, version, init);
	std::string saved;
	if (read_file(run.snapshot_id, saved) && saved == run.identity &&
	    access(run.snapshot.c_str(), R_OK) == 0)
		run.qp.incoming = run.snapshot;
	else if (cached)
		run.qp.qmp = work + "/qmp";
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
	qp.host_root = "/";
	// Under KVM the kernel speaks from its first line, so that one that
	// cannot run there shows it at once; under TCG that costs boot time.
	qp.quiet = qp.with == accel::tcg;
	choose_start(run, entry, init, work, cached);
	int status = 0;
	boot_end end = boot_once(g, plan, run, status, stop, since);
	const std::string silent = "kvm cannot run it: the kernel printed nothing in " +
	                           std::to_string(first_line_limit.count() / 1000) + " s";
	if (end == boot_end::silent && plan.accel == accel_request::automatic) {
		g.accel_why = silent;
		qp.with = accel::tcg;
		qp.quiet = true;
		choose_start(run, entry, init, work, cached);
		end = boot_once(g, plan, run, status, stop, since);
	}
	if (end == boot_end::powered_off && !qp.incoming.empty() &&
	    !read_answers(qp.answers).rows) {
		unlink(run.snapshot_id.c_str());
		unlink(run.snapshot.c_str());
		qp.incoming.clear();
		end = boot_once(g, plan, run, status, stop, since);
	}
	g.accel = accel_name(qp.with);
	g.from_snapshot = !qp.incoming.empty();
	if (g.failed)
		return;
	g.failed = true;
	if (end == boot_end::stopped)
		g.reason = "stopped";
	else if (end == boot_end::silent)
		g.reason = silent;
	else if (end == boot_end::stalled)
		g.reason = "the guest made no progress for " +
		           std::to_string(stall_limit.count() / 1000) +
		           " s; its console's last lines: " + console_tail(qp.console);
	else
		take_answers(g, plan, end == boot_end::late, status, work);
	for (const std::string &file : {qp.console, qp.answers, run.log, qp.plan_port + ".in",
	                                qp.plan_port + ".out", work + "/qmp"})
		unlink(file.c_str());
}

// This run's own part of the initramfs, the first process, after the
// entry's modules; then the guest, and its plan once it is ready.
void start_guest(guest &g, const guest_plan &plan, const std::string &entry, bool cached,
                 const std::string &work, const volatile std::sig_atomic_t &stop,
                 clock_type::time_point &since)
{
	set_phase(g, guest_phase::boot, since);
	const std::string initramfs = work + "/initramfs";
	std::string failure;
	std::string modules;
	std::string init;
	if (!read_file(entry + "/initramfs", modules, &failure) ||
	    !read_file(plan.init, init, &failure)) {
		g.failed = true;
		g.reason = failure;
		return;
	}
	std::string plan_text = plan.survey + "\n--json\n--probe\n" + plan.probe + "\n--\n";
	for (const std::string &name : plan.names)
		plan_text += name + "\n";
	plan_text += "\n";
	const std::string own = work + "/own.cpio";
	cpio_writer cpio(own);
	cpio.add("/init", init, 0755);
	std::string own_bytes;
	if (!cpio.finish() || !read_file(own, own_bytes) ||
	    !write_file(initramfs, modules.append(own_bytes))) {
		g.failed = true;
		g.reason = initramfs + ": " + error_text(errno);
		return;
	}
	modules.clear();
	boot(g, plan, entry, cached, initramfs, init, plan_text, work, stop, since);
}

}  // namespace

const char *phase_name(guest_phase phase)
{
	switch (phase) {
	case guest_phase::waiting:
		return "waiting";
	case guest_phase::fetch:
		return "fetch";
	case guest_phase::unpack:
		return "unpack";
	case guest_phase::initramfs:
		return "initramfs";
	case guest_phase::boot:
		return "boot";
	case guest_phase::rows:
		return "rows";
	case guest_phase::poweroff:
		return "poweroff";
	case guest_phase::done:
		return "done";
	}
	return "?";
}

std::string kernel_cache_dir()
{
	const char *xdg = std::getenv("XDG_CACHE_HOME");
	const char *home = std::getenv("HOME");
	// A relative XDG_CACHE_HOME or HOME names no place we could trust: skip it.
	if (xdg != nullptr && xdg[0] == '/')
		return std::string(xdg) + "/link_dir_probe_survey/kernels";
	if (home != nullptr && home[0] == '/')
		return std::string(home) + "/.cache/link_dir_probe_survey/kernels";
	return {};
}

std::vector<cached_kernel> cached_kernels(const std::string &cache_dir)
{
	std::vector<cached_kernel> found;
	DIR *dir = cache_dir.empty() ? nullptr : opendir(cache_dir.c_str());
	while (const dirent *ent = dir != nullptr ? readdir(dir) : nullptr) {
		const std::string name = ent->d_name;
		if (name[0] == '.')
			continue;
		if (std::string identity =
		        identity_of_entry(std::filesystem::path(cache_dir) / name);
		    !identity.empty())
			found.push_back({name, identity.substr(identity.find(' ') + 1)});
	}
	if (dir != nullptr)
		closedir(dir);
	std::sort(found.begin(), found.end(), [](const cached_kernel &a, const cached_kernel &b) {
		return a.release < b.release;
	});
	return found;
}

namespace {

void clean_up(const std::string &dir)
{
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
}

// Why this machine cannot boot a guest at all, or empty.
std::string missing_tool()
{
	if (qemu_program().empty())
		return "qemu-system-x86 is not installed";
	for (const char *program : {"depmod", "modprobe"})
		if (find_program(program).empty())
			return std::string("needs ") + program + " (kmod)";
	return {};
}

// The kernel unpacked, its modules chosen and the image taken out, into
// the entry being built. Empty, or what broke; "-" when the kernel cannot
// be run, with g.reason saying why.
std::string build_entry(guest &g, const guest_plan &plan, const std::string &work,
                        const std::string &building, const volatile std::sig_atomic_t &stop,
                        clock_type::time_point &since)
{
	if (g.package) {
		set_phase(g, guest_phase::unpack, since);
		g.root = work + "/unpacked";
		g.vmlinuz = g.root + "/boot/vmlinuz-" + g.release;
		const std::vector<std::string> argv = {"dpkg-deb", "-x", g.file, g.root};
		if (const command_result said = run_command(argv, tool_limit); !said.succeeded())
			return "unpacking: " + command_failure(argv, said);
		if (access(g.vmlinuz.c_str(), R_OK) != 0) {
			g.reason = "not a kernel package";
			return "-";
		}
	}
	if (stop != 0)
		return "stopped";
	set_phase(g, guest_phase::initramfs, since);
	// A package brings no modules.dep: depmod makes it.
	const std::vector<std::string> argv = {"depmod", "-b", g.root, g.release};
	if (const command_result said =
	        g.package ? run_command(argv, tool_limit) : command_result{};
	    g.package && !said.succeeded())
		return command_failure(argv, said);
	std::vector<std::string> names(std::begin(nine_p_modules), std::end(nine_p_modules));
	if (!has_modules(g, g.release, names)) {
		g.reason = "no 9p in this kernel";
		return "-";
	}
	names.insert(names.end(), plan.module_names.begin(), plan.module_names.end());
	if (std::string failure =
	        write_initramfs(g, g.release, names, work, building + "/initramfs");
	    !failure.empty() || stop != 0)
		return stop != 0 ? "stopped" : failure;
	// The ELF image where it can be had, else the compressed one.
	if (!extract_elf(g.vmlinuz, work, building + "/kernel").empty()) {
		std::error_code ec;
		std::filesystem::copy_file(g.vmlinuz, building + "/kernel",
		                           std::filesystem::copy_options::overwrite_existing, ec);
		if (ec)
			return g.vmlinuz + ": " + ec.message();
	}
	if (!write_file(building + "/source", std::string(cache_format) + "\n" + g.identity + "\n"))
		return building + "/source: " + error_text(errno);
	return {};
}

// The cached entry, or a fresh one built beside it and put in place whole;
// empty when there is none, with the reason in g. A fresh entry that could
// not be put in place serves this once, from building.
std::string entry_for(guest &g, const guest_plan &plan, const std::string &work,
                      std::string &building, const volatile std::sig_atomic_t &stop,
                      clock_type::time_point &since)
{
	std::string cached = plan.cache_dir.empty() ? "" : plan.cache_dir + "/" + g.release;
	g.from_cache = !cached.empty() && identity_of_entry(cached) == g.identity;
	if (g.from_cache)
		return cached;
	std::error_code ec;
	if (!cached.empty())
		std::filesystem::create_directories(plan.cache_dir, ec);
	const bool caching = !cached.empty() && !ec;
	building = (caching ? plan.cache_dir : work) + "/." + g.release + ".XXXXXX";
	if (mkdtemp(building.data()) == nullptr) {
		g.failed = true;
		g.reason = building + ": " + error_text(errno);
		building.clear();
		return {};
	}
	// Half built, it would never be used, nor ever removed.
	if (plan.leftovers != nullptr)
		plan.leftovers->add(building);
	const std::string failure = build_entry(g, plan, work, building, stop, since);
	if (g.package)
		clean_up(g.root);
	if (!failure.empty()) {
		if (failure != "-") {
			g.failed = true;
			g.reason = failure;
		}
		return {};
	}
	if (caching) {
		clean_up(cached);
		if (rename(building.c_str(), cached.c_str()) == 0) {
			building.clear();
			return cached;
		}
	}
	return building;
}

// A kernel named by series or package, from apt, kept beside the cache's
// entries so that the next survey finds it there, offline too; with no
// cache, for this run alone.
void fetch(guest &g, const guest_plan &plan, const std::string &work, clock_type::time_point &since)
{
	set_phase(g, guest_phase::fetch, since);
	const fetched_kernel got = fetch_kernel(
	    g.source, plan.cache_dir.empty() ? work : plan.cache_dir + "/debs", plan.leftovers);
	g.file = got.deb;
	g.reason = got.reason;
	g.failed = !got.reason.empty();
	if (g.reason.empty())
		identify_guest(g);
}

}  // namespace

void run_guest(guest &g, const guest_plan &plan, const volatile std::sig_atomic_t &stop)
{
	auto since = clock_type::now();
	if (g.reason.empty())
		g.reason = missing_tool();
	// Each guest's own files, apart from the others'.
	std::string work = plan.temp_dir + "/kernel.XXXXXX";
	if (g.reason.empty() && mkdtemp(work.data()) == nullptr) {
		g.failed = true;
		g.reason = work + ": " + error_text(errno);
	}
	if (!g.reason.empty()) {
		set_phase(g, guest_phase::done, since);
		return;
	}
	if (g.file.empty())
		fetch(g, plan, work, since);
	std::string building;
	const std::string entry =
	    g.reason.empty() ? entry_for(g, plan, work, building, stop, since) : "";
	if (!entry.empty())
		start_guest(g, plan, entry, building.empty(), work, stop, since);
	if (!building.empty())
		clean_up(building);
	clean_up(work);
	set_phase(g, guest_phase::done, since);
}

}  // namespace probe_lab
