#!/usr/bin/env bash
# Tests of the browser package: builds web/dist (nothing is compiled when the
# sources are unchanged), installs playwright-core from web/package-lock.json
# when it is missing, then runs with node's test runner the Node tests (every
# decode vector with both modules, damaged files, the SIMD kernels against the
# scalar ones) and the viewer page in Debian's headless Chromium, served from
# 127.0.0.1 by the test itself.
# Usage: tools/test_web.sh    (KV_CHROMIUM=path picks another Chromium)
set -euo pipefail
cd "$(dirname "$0")/.."

chromium=${KV_CHROMIUM:-/usr/bin/chromium}
# tools/deps.sh keeps every package list.
[[ -x $chromium ]] || bash tools/deps.sh --chromium
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 ||
  { echo "node and npm are needed (Node.js 20 or later)" >&2; exit 1; }

bash tools/build_web.sh

# playwright-core only drives the system's Chromium: it downloads no browser.
want=$(node -p "require('./web/package-lock.json').packages['node_modules/playwright-core'].version")
have=$(node -p "try { require('./web/node_modules/playwright-core/package.json').version } catch { '' }")
if [[ $have != "$want" ]]; then
  (cd web && npm ci --no-audit --no-fund --ignore-scripts)
fi

export KV_CHROMIUM=$chromium
timeout 300 node --test --test-timeout=180000 web/test/decode.test.mjs web/test/scalar.test.mjs \
  web/test/kernels.test.mjs web/test/browser.test.mjs
