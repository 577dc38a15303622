#!/usr/bin/env bash
# Formats the C++ (clang-format, .clang-format) and the page (prettier,
# frontend/.prettierrc.json); with --check it changes nothing and fails when a
# file is not formatted.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
mapfile -t cpp < <(git ls-files '*.cpp' '*.h')
page=('src/**/*.{ts,tsx,css,json}' 'e2e/**/*.mjs' '*.ts' '*.json')
if [[ "$mode" == "--check" ]]; then
  clang-format --dry-run --Werror "${cpp[@]}"
  (cd frontend && npx prettier --check --log-level warn "${page[@]}")
else
  clang-format -i "${cpp[@]}"
  (cd frontend && npx prettier --write --log-level warn "${page[@]}")
fi
