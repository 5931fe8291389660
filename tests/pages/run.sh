#!/usr/bin/env bash
# Page tests: installs the test's npm packages, builds the page folder from the sources and
# the pinned front-end packages, and runs the tests in headless Chromium (node's test runner)
# with the tests' own fonts (tests/support/private-fonts).
# Screenshots go to artifacts/pages/ at the top of the repository.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

command -v node >/dev/null || { echo "pages: node is missing (scripts/install-deps)" >&2; exit 1; }
export CHROMIUM=${CHROMIUM:-/usr/bin/chromium}
[[ -x $CHROMIUM ]] || { echo "pages: $CHROMIUM is missing (scripts/install-deps)" >&2; exit 1; }

pages=$(mktemp -d)
fonts=$(mktemp -d)
trap 'rm -rf "$pages" "$fonts"' EXIT
# The browser lays the pages out with fonts of the tests' own, the same on every machine.
FONTCONFIG_FILE=$("$root/tests/support/private-fonts" "$fonts") ||
  { echo "pages: no font configuration of the tests' own (scripts/install-deps installs the fonts)" >&2; exit 1; }
export FONTCONFIG_FILE
unset FONTCONFIG_PATH FONTCONFIG_SYSROOT
"$root/scripts/pages-deps" "$pages" >/dev/null
(cd "$here" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)

export PAGES_DIR=$pages
export ARTIFACTS_DIR=${ARTIFACTS_DIR:-$root/artifacts/pages}
cd "$here"
exec node --test --test-concurrency=2 ./*.test.mjs
