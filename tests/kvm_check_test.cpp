// SPDX-License-Identifier: ISC
// Tests of the check whether KVM can run a stock kernel, on a made-up host and on this one.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kvm_check.h"
#include "skip.h"
#include "support.h"

namespace {

using namespace probe_lab;

// A made-up host: a module tree of the case's choosing, and no /dev/kvm.
class kvm_host_dir : public scratch {
protected:
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(scratch::SetUp());
		host_.sys_module = base_ + "/module";
		host_.device = base_ + "/kvm";
		std::filesystem::create_directory(host_.sys_module);
	}

	void load(const std::string &module) const
	{
		std::filesystem::create_directory(host_.sys_module + "/" + module);
	}

	kvm_host host_;
};

// --- The modules loaded ------------------------------------------------------

struct module_case {
	const char *name;
	std::vector<std::string> loaded;
	bool refused;  // the modules alone say no, and the device is never asked
};

void PrintTo(const module_case &c, std::ostream *os)
{
	*os << c.name;
}

const module_case module_cases[] = {
    {.name = "none", .loaded = {}, .refused = false},
    {.name = "kvm_intel", .loaded = {"kvm", "kvm_intel"}, .refused = false},
    {.name = "kvm_pvm_alone", .loaded = {"kvm", "kvm_pvm"}, .refused = true},
    // Guests of the processor's own virtualisation need no emulator.
    {.name = "kvm_pvm_beside_kvm_intel",
     .loaded = {"kvm", "kvm_pvm", "kvm_intel"},
     .refused = false},
    {.name = "kvm_pvm_beside_kvm_amd", .loaded = {"kvm", "kvm_pvm", "kvm_amd"}, .refused = false},
};

class kvm_modules : public kvm_host_dir, public testing::WithParamInterface<module_case> {};

TEST_P(kvm_modules, decide_before_the_device_or_leave_it_to_decide)
{
	for (const std::string &module : GetParam().loaded)
		load(module);
	EXPECT_EQ(why_kvm_cannot_run_a_kernel(host_),
	          GetParam().refused ? "kvm-pvm" : "no " + host_.device);
}

INSTANTIATE_TEST_SUITE_P(kvm, kvm_modules, testing::ValuesIn(module_cases),
                         [](const testing::TestParamInfo<module_case> &info) {
	                         return std::string(info.param.name);
                         });

// --- The device ----------------------------------------------------------------

struct device_case {
	const char *name;
	std::string (*device)(const std::string &base);
	std::string (*reason)(const std::string &device);
};

void PrintTo(const device_case &c, std::ostream *os)
{
	*os << c.name;
}

const device_case device_cases[] = {
    {"missing", [](const std::string &base) { return base + "/kvm"; },
     [](const std::string &device) { return "no " + device; }},
    {"below_a_device", [](const std::string & /*base*/) { return std::string("/dev/null/kvm"); },
     [](const std::string &device) { return device + ": " + std::strerror(ENOTDIR); }},
    // Opens, but answers no KVM call: taken for KVM, it would pass unasked.
    {"not_kvm", [](const std::string & /*base*/) { return std::string("/dev/null"); },
     [](const std::string & /*device*/) {
	     return std::string("KVM_GET_API_VERSION: ") + std::strerror(ENOTTY);
     }},
};

class kvm_devices : public kvm_host_dir, public testing::WithParamInterface<device_case> {};

TEST_P(kvm_devices, say_what_is_wrong_with_them)
{
	host_.device = GetParam().device(base_);
	EXPECT_EQ(why_kvm_cannot_run_a_kernel(host_), GetParam().reason(host_.device));
}

INSTANTIATE_TEST_SUITE_P(kvm, kvm_devices, testing::ValuesIn(device_cases),
                         [](const testing::TestParamInfo<device_case> &info) {
	                         return std::string(info.param.name);
                         });

// --- A guest on this machine's own KVM ---------------------------------------

std::vector<int> blocked_signals()
{
	sigset_t mask;
	sigemptyset(&mask);
	pthread_sigmask(SIG_SETMASK, nullptr, &mask);
	std::vector<int> blocked;
	for (int number = 1; number <= SIGRTMAX; ++number)
		if (sigismember(&mask, number) == 1)
			blocked.push_back(number);
	return blocked;
}

bool loaded(const char *module)
{
	return std::filesystem::exists(std::string("/sys/module/") + module);
}

TEST(kvm_test_guest, agrees_with_the_module_and_leaves_the_caller_as_it_was)
{
	const int kvm_fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
	// No device, or none behind its node, is this machine's hardware; a
	// device that we may not open is not.
	if (kvm_fd < 0 && (errno == ENOENT || errno == ENXIO || errno == ENODEV))
		SKIP_FOR_WANT_OF_HARDWARE(std::string("a /dev/kvm: ") + std::strerror(errno));
	if (kvm_fd < 0)
		SKIP_FOR_WANT_OF(std::string("an open /dev/kvm: ") + std::strerror(errno));
	// A child of the caller's own, which the check must neither reap nor end.
	int hold[2];
	ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
	const pid_t other = fork();
	if (other == 0) {
		close(hold[1]);
		char c = 0;
		_exit(read(hold[0], &c, 1) == 0 ? 0 : 1);
	}
	ASSERT_GT(other, 0);
	close(hold[0]);
	const std::map<int, std::string> descriptors = open_descriptors();
	const std::vector<int> blocked = blocked_signals();

	const std::string why = why_a_test_guest_fails(kvm_fd);

	EXPECT_EQ(open_descriptors(), descriptors);
	EXPECT_EQ(blocked_signals(), blocked);
	close(hold[1]);
	int status = 0;
	EXPECT_EQ(wait_child(other, &status), other);
	EXPECT_EQ(status, 0);
	EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child left behind";
	close(kvm_fd);
	// The GoogleTest macros hide an if of their own: braces keep the else ours.
	if (loaded("kvm_intel") || loaded("kvm_amd")) {
		EXPECT_EQ(why, "") << "under the processor's own virtualisation";
	} else if (loaded("kvm_pvm")) {
		EXPECT_NE(why, "") << "under kvm-pvm's emulator";
	}
}

}  // namespace
