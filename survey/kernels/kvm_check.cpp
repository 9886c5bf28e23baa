// SPDX-License-Identifier: ISC
// Whether KVM can run a stock kernel: the modules loaded, /dev/kvm, then a guest of our own.
#include "kvm_check.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <linux/kvm.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system.h"

namespace probe_lab {

namespace {

// Modules that give a /dev/kvm whose guests cannot run a stock kernel, unless
// one that drives the processor's own virtualisation is loaded beside them.
struct limited_module {
	const char *name;
	const char *reason;
};
const limited_module limited_modules[] = {
    // Nested and paravirtualised: a guest unaware of it is run by the
    // instruction emulator, which refuses shlx and cmpxchg16b.
    {"kvm_pvm", "kvm-pvm"},
};
const char *const hardware_modules[] = {"kvm_intel", "kvm_amd"};

bool exists(const std::string &path)
{
	struct stat status {};
	return lstat(path.c_str(), &status) == 0;
}

std::string why_the_module_cannot(const std::string &sys_module)
{
	if (std::any_of(std::begin(hardware_modules), std::end(hardware_modules),
	                [&](const char *name) { return exists(sys_module + "/" + name); }))
		return {};
	for (const limited_module &module : limited_modules)
		if (exists(sys_module + "/" + module.name))
			return module.reason;
	return {};
}

// The device open, or -1 with why not in reason.
int open_device(const std::string &device, std::string &reason)
{
	const int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
	if (fd < 0)
		reason = errno == ENOENT ? "no " + device : device + ": " + error_text(errno);
	return fd;
}

}  // namespace

#if defined(__x86_64__)

namespace {

// Well past the few milliseconds a guest takes, even on a loaded host.
constexpr milliseconds guest_limit(1'000);

// Guest memory: page tables that map its first 2 MiB onto itself, the code,
// and the 16 aligned bytes that cmpxchg16b insists on.
constexpr std::uint64_t pml4_at = 0x1000;
constexpr std::uint64_t pdpt_at = 0x2000;
constexpr std::uint64_t pd_at = 0x3000;
constexpr std::uint64_t code_at = 0x4000;
constexpr std::uint64_t data_at = 0x5000;
constexpr std::uint64_t memory_size = 0x6000;
// Processors without unrestricted guest run the real mode that a vCPU starts
// in through a TSS, which wants three pages outside guest memory.
constexpr unsigned long tss_at = 0xfffbd000;

enum class cpuid_reg { eax, ebx, ecx, edx };

// A feature bit of cpuid function.index.
struct cpuid_bit {
	std::uint32_t function;
	std::uint32_t index;
	cpuid_reg reg;
	unsigned bit;
};

// Asked of the processor, not of what KVM offers guests: a stock kernel has
// been seen at shlx under a KVM that offered no BMI2, and under the
// processor's own virtualisation the instruction runs either way.
bool processor_has(const cpuid_bit &feature)
{
	std::array<std::uint32_t, 4> regs{};
	const auto cpuid = [&regs](std::uint32_t function, std::uint32_t index) {
		asm("cpuid"
		    : "=a"(regs[0]), "=b"(regs[1]), "=c"(regs[2]), "=d"(regs[3])
		    : "a"(function), "c"(index));
	};
	// Past the highest function of its range, cpuid answers for another.
	cpuid(feature.function & 0x80000000U, 0);
	if (regs[0] < feature.function)
		return false;
	cpuid(feature.function, feature.index);
	return ((regs.at(static_cast<std::size_t>(feature.reg)) >> feature.bit) & 1U) != 0;
}

struct instruction {
	const char *name;
	std::optional<cpuid_bit> needs;
	std::string_view bytes;
};

using namespace std::string_view_literals;

// What a stock kernel runs that an instruction emulator may refuse, in the
// order tried, each where the processor has it; the hlt ends the guest.
const instruction stock_instructions[] = {
    // shlx %ecx,%ebx,%eax, VEX-coded as BMI2 is
    {"shlx", cpuid_bit{7, 0, cpuid_reg::ebx, 8}, "\xc4\xe2\x71\xf7\xc3"sv},
    // lock cmpxchg16b (%rsi)
    {"lock cmpxchg16b", cpuid_bit{1, 0, cpuid_reg::ecx, 13}, "\xf0\x48\x0f\xc7\x0e"sv},
    {"hlt", std::nullopt, "\xf4"sv},
};

// An instruction where it lies in guest memory.
struct placed {
	const char *name;
	std::uint64_t start;
	std::uint64_t end;
};

// Under C++, <linux/stddef.h> as old as Linux 6.1's puts a one-byte empty
// struct before each flexible array: kvm_cpuid2's entries move, and so does
// the size its ioctl numbers encode. So the table is laid out here as the
// kernel has it: two words, then the entries.
struct cpuid_head {
	std::uint32_t nent;
	std::uint32_t padding;
};
constexpr unsigned long get_supported_cpuid = _IOWR(KVMIO, 0x05, cpuid_head);
constexpr unsigned long set_cpuid2 = _IOW(KVMIO, 0x90, cpuid_head);

class cpuid_table {
public:
	// What KVM offers guests here; false, with why not in reason, if it will not say.
	bool fetch(int kvm_fd, std::string &reason)
	{
		for (std::uint32_t entries = 64; entries <= 4096; entries *= 2) {
			words_.assign(head_words + entries * entry_words, 0);
			head()->nent = entries;
			if (ioctl(kvm_fd, get_supported_cpuid, words_.data()) == 0)
				return true;
			if (errno != E2BIG)
				break;
		}
		reason = "KVM_GET_SUPPORTED_CPUID: " + error_text(errno);
		return false;
	}

	// As KVM_SET_CPUID2 takes it.
	const void *data() const { return words_.data(); }

private:
	static constexpr std::size_t head_words = sizeof(cpuid_head) / sizeof(std::uint32_t);
	static constexpr std::size_t entry_words = sizeof(kvm_cpuid_entry2) / sizeof(std::uint32_t);

	cpuid_head *head() { return reinterpret_cast<cpuid_head *>(words_.data()); }
	const cpuid_head *head() const
	{
		return reinterpret_cast<const cpuid_head *>(words_.data());
	}

	std::vector<std::uint32_t> words_;
};

// How the guest ended, as the child tells it through a pipe: plain bytes.
struct guest_exit {
	std::array<char, 32> failed_call;  // set when a call failed before the guest ran
	int error;
	std::uint32_t reason;  // KVM_EXIT_*
	std::uint64_t detail;  // the suberror, or the hardware's reason for a failed entry
	std::uint64_t rip;
};

// 64-bit mode, flat, paged through the tables above: shlx and cmpxchg16b are
// both valid there, as in a stock kernel.
void enter_long_mode(kvm_sregs &sregs)
{
	kvm_segment code{};
	code.limit = 0xffffffff;
	code.selector = 8;
	code.type = 11;  // execute, read, accessed
	code.present = 1;
	code.s = 1;
	code.l = 1;
	code.g = 1;
	kvm_segment data = code;
	data.selector = 16;
	data.type = 3;  // read, write, accessed
	data.db = 1;
	data.l = 0;
	sregs.cs = code;
	sregs.ds = sregs.es = sregs.fs = sregs.gs = sregs.ss = data;
	sregs.cr3 = pml4_at;
	sregs.cr4 = 1U << 5;                  // PAE
	sregs.cr0 = 0x80050033;               // PG, WP, NE, ET, MP, PE
	sregs.efer = (1U << 10) | (1U << 8);  // LMA, LME
}

// From a new VM to the guest's first exit. This runs in a fork of a caller
// that may have threads, so it allocates nothing; what it opens and maps goes
// when the fork ends.
guest_exit run_guest(int kvm_fd, const void *cpuid, std::string_view code)
{
	guest_exit out{};
	const auto failed = [&out](std::string_view call) {
		out.error = errno;
		call.copy(out.failed_call.data(), out.failed_call.size() - 1);
		return out;
	};
	const int vm = ioctl(kvm_fd, KVM_CREATE_VM, 0);
	if (vm < 0)
		return failed("KVM_CREATE_VM");
	if (ioctl(vm, KVM_SET_TSS_ADDR, tss_at) < 0)
		return failed("KVM_SET_TSS_ADDR");
	void *memory =
	    mmap(nullptr, memory_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (memory == MAP_FAILED)
		return failed("mmap");
	auto *bytes = static_cast<unsigned char *>(memory);
	// Present and writable, down to one 2 MiB page at 0.
	const std::uint64_t tables[][2] = {
	    {pml4_at, pdpt_at | 3}, {pdpt_at, pd_at | 3}, {pd_at, 0x83}};
	for (const auto &[at, entry] : tables)
		std::memcpy(bytes + at, &entry, sizeof entry);
	std::memcpy(bytes + code_at, code.data(), code.size());
	const kvm_userspace_memory_region region = {
	    .slot = 0,
	    .flags = 0,
	    .guest_phys_addr = 0,
	    .memory_size = memory_size,
	    .userspace_addr = reinterpret_cast<std::uintptr_t>(memory),
	};
	if (ioctl(vm, KVM_SET_USER_MEMORY_REGION, &region) < 0)
		return failed("KVM_SET_USER_MEMORY_REGION");
	const int vcpu = ioctl(vm, KVM_CREATE_VCPU, 0);
	if (vcpu < 0)
		return failed("KVM_CREATE_VCPU");
	if (ioctl(vcpu, set_cpuid2, cpuid) < 0)
		return failed("KVM_SET_CPUID2");
	const int run_size = ioctl(kvm_fd, KVM_GET_VCPU_MMAP_SIZE, 0);
	if (run_size < 0)
		return failed("KVM_GET_VCPU_MMAP_SIZE");
	void *run_memory = mmap(nullptr, static_cast<std::size_t>(run_size), PROT_READ | PROT_WRITE,
	                        MAP_SHARED, vcpu, 0);
	if (run_memory == MAP_FAILED)
		return failed("mmap of kvm_run");
	const auto *run = static_cast<const kvm_run *>(run_memory);
	kvm_sregs sregs{};
	if (ioctl(vcpu, KVM_GET_SREGS, &sregs) < 0)
		return failed("KVM_GET_SREGS");
	enter_long_mode(sregs);
	if (ioctl(vcpu, KVM_SET_SREGS, &sregs) < 0)
		return failed("KVM_SET_SREGS");
	kvm_regs regs{};
	regs.rflags = 2;  // the bit that is always set
	regs.rip = code_at;
	regs.rsi = data_at;
	if (ioctl(vcpu, KVM_SET_REGS, &regs) < 0)
		return failed("KVM_SET_REGS");
	while (ioctl(vcpu, KVM_RUN, 0) < 0)
		if (errno != EINTR)
			return failed("KVM_RUN");
	out.reason = run->exit_reason;
	if (out.reason == KVM_EXIT_INTERNAL_ERROR)
		out.detail = run->internal.suberror;
	else if (out.reason == KVM_EXIT_FAIL_ENTRY)
		out.detail = run->fail_entry.hardware_entry_failure_reason;
	if (ioctl(vcpu, KVM_GET_REGS, &regs) == 0)
		out.rip = regs.rip;
	return out;
}

enum class report { given, none, late };

report read_report(int fd, guest_exit &out)
{
	const auto deadline = std::chrono::steady_clock::now() + guest_limit;
	for (;;) {
		const auto left = std::chrono::duration_cast<milliseconds>(
		    deadline - std::chrono::steady_clock::now());
		struct pollfd p = {fd, POLLIN, 0};
		const int ready =
		    poll(&p, 1, static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
		// The caller's own signals may wake us: the deadline still holds.
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready == 0)
			return report::late;
		// One write(2) of less than PIPE_BUF: it comes whole or not at all.
		const ssize_t got = ready > 0 ? read(fd, &out, sizeof out) : -1;
		if (got < 0 && errno == EINTR)
			continue;
		return got == sizeof out ? report::given : report::none;
	}
}

std::string exit_name(std::uint32_t reason)
{
	static const struct {
		std::uint32_t reason;
		const char *name;
	} names[] = {
	    {KVM_EXIT_UNKNOWN, "KVM_EXIT_UNKNOWN"},
	    {KVM_EXIT_EXCEPTION, "KVM_EXIT_EXCEPTION"},
	    {KVM_EXIT_IO, "KVM_EXIT_IO"},
	    {KVM_EXIT_DEBUG, "KVM_EXIT_DEBUG"},
	    {KVM_EXIT_HLT, "KVM_EXIT_HLT"},
	    {KVM_EXIT_MMIO, "KVM_EXIT_MMIO"},
	    {KVM_EXIT_SHUTDOWN, "KVM_EXIT_SHUTDOWN"},
	    {KVM_EXIT_FAIL_ENTRY, "KVM_EXIT_FAIL_ENTRY"},
	    {KVM_EXIT_INTR, "KVM_EXIT_INTR"},
	    {KVM_EXIT_INTERNAL_ERROR, "KVM_EXIT_INTERNAL_ERROR"},
	    {KVM_EXIT_SYSTEM_EVENT, "KVM_EXIT_SYSTEM_EVENT"},
	};
	for (const auto &row : names)
		if (row.reason == reason)
			return row.name;
	return "KVM exit " + std::to_string(reason);
}

std::string hex(std::uint64_t value)
{
	std::array<char, 16> digits{};
	auto *const end = std::to_chars(digits.begin(), digits.end(), value, 16).ptr;
	return "0x" + std::string(digits.begin(), end);
}

std::string describe(const guest_exit &out, const std::vector<placed> &layout)
{
	if (out.failed_call[0] != '\0')
		return std::string(out.failed_call.data()) + ": " + error_text(out.error);
	if (out.reason == KVM_EXIT_HLT && out.rip == layout.back().end)
		return {};
	std::string reason = "a test guest";
	const auto at = std::find_if(layout.begin(), layout.end(), [&](const placed &p) {
		return out.rip >= p.start && out.rip < p.end;
	});
	if (at != layout.end())
		reason += "'s " + std::string(at->name);
	reason += " ended in " + exit_name(out.reason);
	if (at == layout.end())
		reason += " at " + hex(out.rip);
	if (out.reason == KVM_EXIT_INTERNAL_ERROR)
		reason += out.detail == KVM_INTERNAL_ERROR_EMULATION
		              ? " (emulation failure)"
		              : " (suberror " + std::to_string(out.detail) + ")";
	else if (out.reason == KVM_EXIT_FAIL_ENTRY)
		reason += " (hardware reason " + hex(out.detail) + ")";
	return reason;
}

}  // namespace

std::string why_a_test_guest_fails(int kvm_fd)
{
	const int version = ioctl(kvm_fd, KVM_GET_API_VERSION, 0);
	if (version < 0)
		return "KVM_GET_API_VERSION: " + error_text(errno);
	if (version != KVM_API_VERSION)
		return "KVM API version " + std::to_string(version);
	cpuid_table cpuid;
	std::string reason;
	if (!cpuid.fetch(kvm_fd, reason))
		return reason;
	std::string code;
	std::vector<placed> layout;
	for (const instruction &i : stock_instructions)
		if (!i.needs || processor_has(*i.needs)) {
			layout.push_back({i.name, code_at + code.size(),
			                  code_at + code.size() + i.bytes.size()});
			code += i.bytes;
		}

	// With every signal blocked, the caller's handlers never run in the
	// child; SIGKILL, from us or on our death, still ends it.
	const answering_child guest = fork_answering(
	    [&](int fd) {
		    // Hold none of the caller's other descriptors: a reader waiting
		    // for a pipe's far end to close would wait on us too.
		    close_all_but({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, kvm_fd, fd});
		    const guest_exit out = run_guest(kvm_fd, cpuid.data(), code);
		    return write(fd, &out, sizeof out) == sizeof out ? 0 : 1;
	    },
	    {.signals_blocked = true});
	if (guest.pid < 0)
		return "fork: " + error_text(errno);
	guest_exit out{};
	const report got = read_report(guest.fd, out);
	close(guest.fd);
	if (got == report::late)
		kill(guest.pid, SIGKILL);
	int status = 0;
	wait_child(guest.pid, &status);
	if (got == report::late)
		return "a test guest ran past " + std::to_string(guest_limit.count()) + " ms";
	if (got == report::none)
		return "a test guest's process " + describe_status(status);
	return describe(out, layout);
}

#else

// The refusals looked for are those of x86's instruction emulator; elsewhere
// KVM is taken at its word.
std::string why_a_test_guest_fails(int /*kvm_fd*/)
{
	return {};
}

#endif

std::string why_kvm_cannot_run_a_kernel(const kvm_host &host)
{
	if (std::string reason = why_the_module_cannot(host.sys_module); !reason.empty())
		return reason;
	std::string reason;
	const int fd = open_device(host.device, reason);
	if (fd < 0)
		return reason;
	reason = why_a_test_guest_fails(fd);
	close(fd);
	return reason;
}

}  // namespace probe_lab
