// SPDX-License-Identifier: ISC
// Whether KVM on this host can run a stock Linux kernel, so that the survey knows to use TCG.

#pragma once

#include <string>

namespace probe_lab {

// Where to look; the defaults are this machine's own. Tests point them elsewhere.
struct kvm_host {
	std::string sys_module = "/sys/module";
	std::string device = "/dev/kvm";
};

// Empty when KVM here can run a stock kernel; else why not, in a few words,
// to follow "kvm cannot run it: ". Done within about a second, in the usual
// case within a few milliseconds.
std::string why_kvm_cannot_run_a_kernel(const kvm_host &host = {});

// Why a guest of a few instructions that a stock kernel uses does not get to
// its hlt through kvm_fd, an open /dev/kvm; empty if it does. The guest runs
// in a child process, killed after a second, that this waits for; signals are
// blocked in the calling thread alone, and only around the fork.
std::string why_a_test_guest_fails(int kvm_fd);

}  // namespace probe_lab
