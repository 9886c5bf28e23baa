// SPDX-License-Identifier: ISC
// The signals that stop a survey, caught so that what it made comes down
// before it goes as the signal would have had it go.

#include "stop.h"

#include <cstring>
#include <initializer_list>

namespace probe_lab {

volatile std::sig_atomic_t stop_signal = 0;

namespace {

extern "C" void on_stop_signal(int number)
{
	stop_signal = number;
}

}  // namespace

void catch_stop_signals()
{
	struct sigaction action {};
	action.sa_handler = on_stop_signal;
	sigemptyset(&action.sa_mask);
	for (const int number : {SIGINT, SIGTERM, SIGHUP})
		sigaction(number, &action, nullptr);
}

std::string stop_signal_name()
{
	const int number = stop_signal;
	if (number == 0)
		return {};
	const char *name = sigabbrev_np(number);
	return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(number);
}

void go_as_signalled()
{
	if (stop_signal == 0)
		return;
	(void)signal(stop_signal, SIG_DFL);
	(void)raise(stop_signal);
}

}  // namespace probe_lab
