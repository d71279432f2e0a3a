#!/bin/sh
# Stands in for invoke-rc.d and deb-systemd-invoke while install-missing.sh installs packages, in
# a mount namespace of that install alone: the packages' maintainer scripts start, stop and
# restart no service, and nothing outside that namespace sees the difference.
exit 0
