# Sourced by the CI scripts: run from the project's root, know its sources
# and its test build, and announce and fail each step the same way.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# What `cmake --workflow --preset test` builds; the gates look at it.
test_build=build/test

mapfile -t sources < <(git ls-files -- '*.cpp' '*.h')

step() { printf '\n== %s\n' "$*"; }
fail() {
	printf '%s: %s\n' "${0##*/}" "$*" >&2
	exit 1
}
