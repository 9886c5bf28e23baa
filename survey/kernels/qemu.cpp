// SPDX-License-Identifier: ISC
// QEMU's command line for a guest of the survey, as a pure function of its plan.
#include "qemu.h"

#include "guest_protocol.h"

namespace probe_lab {

namespace {

// Work at boot that no row looks at: self-tests of the crypto API, the
// jitter entropy source's calibration, BPF and TCP modules' registration,
// and the loading of the distribution's certificates.
constexpr const char *skipped_initcalls[] = {
    "jent_mod_init",     "bpf_tcp_ca_kfunc_init",        "bpf_dummy_struct_ops_init",
    "cubictcp_register", "load_system_certificate_list", "xdp_metadata_init",
};

}  // namespace

const char *accel_name(accel a)
{
	return a == accel::kvm ? "kvm" : "tcg";
}

// Under TCG, a processor that does not say it moves strings quickly (ERMS,
// FSRM): where it says so, the kernel clears each page it hands out, and
// the C library sets and copies large blocks, by rep stosb and rep movsb,
// which TCG runs a byte at a time. Zeroing a booted guest's free memory
// took 8.2 s with them and 4.2 s without.
const char *cpu_model(accel a)
{
	return a == accel::kvm ? "host" : "max,-erms,-fsrm";
}

std::string shell_quoted(const std::string &word)
{
	std::string quoted = "'";
	for (const char c : word)
		quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return quoted + "'";
}

std::string qemu_option_value(const std::string &value)
{
	std::string doubled;
	for (const char c : value)
		doubled += c == ',' ? ",," : std::string(1, c);
	return doubled;
}

std::string kernel_command_line(const qemu_plan &plan)
{
	// Never quiet: what the kernel prints as it boots is how a slow boot
	// is told from a stuck one, and under TCG it cost no time that showed.
	std::string line = std::string("console=") + guest_protocol::console_port +
	                   " panic=-1 rdinit=" + guest_protocol::init_path + " reboot=t";
	// Zeroing every page as it is handed out is hardening, and a tenth of
	// the boot under TCG.
	line += " init_on_alloc=0 cryptomgr.notests";
	// Retpolines and the flushes on each switch guard a machine from its
	// own processes, and are a cost of every system call and switch.
	line += " mitigations=off";
	line += " initcall_blacklist=";
	for (const char *call : skipped_initcalls) {
		line += call;
		line += ',';
	}
	line.pop_back();
	// QEMU (7.2 here) finds a translation by the code's virtual address
	// as well as its physical one: with each program and its libraries at
	// the same addresses in every process, a server's program or a row's
	// tool runs on what an earlier process translated. A fifth of a guest's
	// work with every row; where things lie is no row's business.
	if (plan.with == accel::tcg)
		line += " norandmaps";
	// Under TCG a processor that runs code as the kernel patches it can die
	// on the patch's breakpoint, or wait on it for ever. So the kernel boots
	// on one processor, where it patches its code while booting, and the
	// first process brings the others online; going tickless would have it
	// patch the timer softirq that every idle processor runs ("Oops: int3"
	// in run_timer_softirq). The processors' clock is trusted, to be read in
	// the vDSO: the HPET is a system call and a device under QEMU's lock.
	if (plan.with == accel::tcg && plan.cpus > 1)
		line += " tsc=reliable nohz=off maxcpus=1";
	return line;
}

std::vector<std::string> qemu_argv(const qemu_plan &plan)
{
	const bool kvm = plan.with == accel::kvm;
	std::vector<std::string> argv = {plan.qemu,  "-nodefaults", "-no-user-config",
	                                 "-display", "none",        "-no-reboot"};
	const auto add = [&argv](std::initializer_list<std::string> words) {
		argv.insert(argv.end(), words);
	};
	add({"-machine", "pc"});
	// A translation cache of 512 MiB rather than QEMU's 1 GiB: a guest with
	// every row translates about 310 MB of code, and one of 128 MiB was
	// flushed whole three times as it ran, its rows a fifth slower; QEMU
	// stays within about 910 MB with the guest's 512 MiB.
	add({"-accel", kvm ? "kvm" : "tcg,thread=multi,tb-size=512"});
	add({"-cpu", cpu_model(plan.with)});
	add({"-smp", std::to_string(plan.cpus), "-m", std::to_string(plan.mib)});
	// The guest's memory made at once, a thread for each processor: made a
	// page at a time as a saved guest is loaded, it was half of its start.
	const std::string prealloc = ",prealloc=on,prealloc-threads=" + std::to_string(plan.cpus);
	// For virtiofsd, memory that it can map, named by one NUMA node.
	if (plan.shared_memory) {
		add({"-object", "memory-backend-memfd,id=mem,size=" + std::to_string(plan.mib) +
		                    "M,share=on" + prealloc});
		add({"-numa", "node,memdev=mem"});
	} else {
		add({"-object", "memory-backend-ram,id=mem,size=" + std::to_string(plan.mib) + "M" +
		                    prealloc});
		add({"-machine", "memory-backend=mem"});
	}
	// qboot starts a kernel in a few milliseconds where SeaBIOS takes a
	// second looking for disks.
	if (!plan.bios.empty())
		add({"-bios", plan.bios});
	add({"-kernel", plan.kernel, "-initrd", plan.initramfs});
	add({"-append", kernel_command_line(plan)});
	// In the order of the guest's serial ports: console, plan.
	add({"-chardev", "file,id=console,path=" + qemu_option_value(plan.console)});
	add({"-serial", "chardev:console"});
	add({"-chardev", "pipe,id=plan,path=" + qemu_option_value(plan.plan_port)});
	add({"-serial", "chardev:plan"});
	// The answers on a virtio port: a serial port takes each byte apart,
	// under QEMU's lock, and a guest's 107 KB of answers took half a second,
	// 0.3 s of it after its last row. Written out as the guest sends them,
	// so that the last is in before it powers off.
	add({"-chardev", "file,id=answers,path=" + qemu_option_value(plan.answers)});
	add({"-device", "virtio-serial-pci,max_ports=2,ioeventfd=off"});
	add({"-device", std::string("virtserialport,chardev=answers,nr=1,name=") +
	                    guest_protocol::answer_port_name});
	// The host's root, read-only, its mounts below it with their own inodes.
	add({"-fsdev", "local,id=host,path=" + qemu_option_value(plan.host_root) +
	                   ",security_model=passthrough,readonly=on,multidevs=remap"});
	add({"-device",
	     std::string("virtio-9p-pci,fsdev=host,mount_tag=") + guest_protocol::host_tag});
	for (const share_9p &share : plan.shares) {
		add({"-fsdev", "local,id=" + share.tag + ",path=" + qemu_option_value(share.path) +
		                   ",security_model=" + share.security_model});
		add({"-device", "virtio-9p-pci,fsdev=" + share.tag + ",mount_tag=" + share.tag});
	}
	if (!plan.qmp.empty())
		add({"-qmp", "unix:" + qemu_option_value(plan.qmp) + ",server=on,wait=off"});
	// The saved guest comes on QEMU's standard input, which the caller
	// opens on it: through cat and a pipe, a guest started a tenth of a
	// second later.
	if (!plan.incoming.empty())
		add({"-incoming", "fd:0"});
	return argv;
}

}  // namespace probe_lab
