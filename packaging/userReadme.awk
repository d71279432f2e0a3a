# The user's README for one system, from doc/userReadme.in: lines between "@if SYSTEM..." and
# "@end" are kept only for the systems named (os), and @VERSION@ becomes the version. "linux"
# is the packages', "tarball" the Linux archives'.
# Usage: awk -v os=linux|tarball|windows -v version=X.Y.Z -f userReadme.awk doc/userReadme.in
/^@if / { keep = 0; for (i = 2; i <= NF; i++) if ($i == os) keep = 1; next }
/^@end$/ { keep = 1; next }
BEGIN { keep = 1 }
keep { gsub(/@VERSION@/, version); print }
