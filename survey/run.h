// SPDX-License-Identifier: ISC
// A survey run: the rows made here and the guests booted beside them, into
// one result.

#pragma once

#include "cli.h"
#include "results.h"

namespace probe_lab {

// Exits 2 for a probe that cannot be run; a stop signal ends the run early
// and leaves the caller to go as it would have.
survey_result run_survey(options chosen);

}  // namespace probe_lab
