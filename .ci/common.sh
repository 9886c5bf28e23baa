# SPDX-License-Identifier: ISC
# Sourced by the CI scripts: run from the project's root, know its sources
# and its test build, and announce and fail each step the same way.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# Each step says when it began, from the start of the whole run.
: "${CI_STARTED:=$(date +%s)}"
export CI_STARTED
step() { printf '\n== %s (at %d s)\n' "$*" $(($(date +%s) - CI_STARTED)); }
fail() {
	printf '%s: %s\n' "${0##*/}" "$*" >&2
	exit 1
}

# What `cmake --workflow --preset test` builds; the gates look at it.
test_build=build/test

mapfile -t sources < <(git ls-files -- '*.cpp' '*.h')
# An empty list would leave clang-format reading standard input.
((${#sources[@]} > 0)) || fail "no sources listed: is this a git work tree?"
