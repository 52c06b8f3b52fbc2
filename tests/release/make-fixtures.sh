#!/usr/bin/env bash
# Makes the signed manifests of fixtures/ from their bodies with the test keys there (kept in the
# repository: they sign nothing but these fixtures). Run again after changing a body; the
# signatures differ each time (ECDSA), the checks do not.
set -euo pipefail
cd "$(dirname "$0")/fixtures"
sign() { node ../release-signing.js sign "$1.pem" <"$2.json" >"$2.$1.manifest"; }
sign first release
sign second release
sign other release
sign first format2
