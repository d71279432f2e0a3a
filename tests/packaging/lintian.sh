#!/usr/bin/env bash
# lintian on the package: no error and no warning; informational tags are shown.
source "$(dirname "$0")/lib.sh"
needArtifacts

lintianClean "$artifacts/$deb"
finish
