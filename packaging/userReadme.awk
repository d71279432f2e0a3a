# The user's README for one system, from doc/userReadme.in: lines between "@if SYSTEM" and
# "@end" are kept only for that system (os), and @VERSION@ becomes the version.
# Usage: awk -v os=linux|windows -v version=X.Y.Z -f userReadme.awk doc/userReadme.in
/^@if / { keep = ($2 == os); next }
/^@end$/ { keep = 1; next }
BEGIN { keep = 1 }
keep { gsub(/@VERSION@/, version); print }
