// SPDX-License-Identifier: ISC
// The signals that stop a survey, caught so that what it made comes down
// before it goes as the signal would have had it go.

#pragma once

#include <csignal>
#include <string>

namespace probe_lab {

// The signal that came, or 0.
extern volatile std::sig_atomic_t stop_signal;

// SIGINT, SIGTERM and SIGHUP, without SA_RESTART: one wakes a poll.
void catch_stop_signals();

// The signal that came, by name: "SIGINT", or "signal 40" for one without
// a name; empty where none came.
std::string stop_signal_name();

// Ends this process by the signal that came, if one did.
void go_as_signalled();

}  // namespace probe_lab
