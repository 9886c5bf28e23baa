// SPDX-License-Identifier: ISC
// How a case that this machine cannot run says so.

#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

inline bool on_ci()
{
	const char *ci = std::getenv("CI");
	return ci != nullptr && std::string(ci) == "true";
}

// It skips and says what is missing; on CI, where every case runs, it fails.
#define SKIP_FOR_WANT_OF(what)                                                                     \
	do {                                                                                       \
		if (on_ci())                                                                       \
			FAIL() << "CI runs every case, but " << (what);                            \
		GTEST_SKIP() << (what);                                                            \
	} while (false)

// Hardware is the one thing that CI cannot install: a case that needs a
// device that this machine has not skips there too, and says so.
#define SKIP_FOR_WANT_OF_HARDWARE(what)                                                            \
	do {                                                                                       \
		GTEST_SKIP() << (what);                                                            \
	} while (false)
