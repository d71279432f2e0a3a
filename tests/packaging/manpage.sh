#!/usr/bin/env bash
# The man page: lint, and its options, values and defaults against `zonetrial -h`.
source "$(dirname "$0")/lib.sh"

lint=$(mandoc -Tlint -W warning doc/zonetrial.1 2>&1)
status=$?
if [[ $status == 0 && -z $lint ]]; then
  pass "mandoc -Tlint -W warning reports nothing"
else
  fail "mandoc -Tlint -W warning (status $status): $lint"
fi

# The same from the OPTIONS section of a man page: ".It Fl name [Ar ...]" and "Default: x.".
# The items for -h, -help and "--" are no options of the list and have no default.
manOptions() {
  awk '
    function flush() { if (name != "" && name != "h" && name != "\\-") print name "|" kind "|" def
                       name = "" }
    /^\.Sh / { flush(); inOptions = $0 == ".Sh OPTIONS"; next }
    !inOptions { next }
    /^\.It Fl / { flush(); name = $3; kind = $4 == "Ar" ? "value" : "flag"; def = ""; next }
    /^\.El/ { flush(); next }
    /^Default: / { def = substr($0, 10); sub(/\.$/, "", def) }
    END { flush() }' "$1" | sort
}
synopsisOptions() {
  awk '/^\.Sh / { inSynopsis = $0 == ".Sh SYNOPSIS"; next }
       inSynopsis && /^\.Op Fl [a-z]/ { print $3 }' "$1" | sort
}
helpText=$("$build/zonetrial" -h 2>&1)
fromHelp=$(helpOptions <<<"$helpText")
if [[ $(wc -l <<<"$fromHelp") -lt 5 ]]; then
  fail "could not read the option list from zonetrial -h: $helpText"
fi
same "options, values and defaults agree with zonetrial -h" "$fromHelp" "$(manOptions doc/zonetrial.1)"
same "the synopsis names every option" "$(cut -d'|' -f1 <<<"$fromHelp")" \
  "$(synopsisOptions doc/zonetrial.1)"
grep -q '^\.It Fl h , Fl help$' doc/zonetrial.1 && pass "-h and -help are described" ||
  fail "no item for -h, -help"
# The comparison must notice drift: a changed default and a renamed option.
for mutation in 's/^Default: 300\.$/Default: 301./' 's/^\.It Fl timeout Ar/.It Fl timeouts Ar/'; do
  sed "$mutation" doc/zonetrial.1 >"$work/mutated.1"
  if cmp -s doc/zonetrial.1 "$work/mutated.1"; then
    fail "the mutation $mutation changed nothing"
  elif [[ "$(manOptions "$work/mutated.1")" == "$fromHelp" ]]; then
    fail "the comparison misses the mutation $mutation"
  else
    pass "the comparison notices $mutation"
  fi
done
# When a lookup counts as answered, and that the slower question's tries are in its time.
text=$(mandoc -Tutf8 doc/zonetrial.1 | col -b | tr -s ' \n' ' ')
[[ $text == *"counts as answered when either question is answered"* &&
  $text == *"its time includes every try of the slower one"* ]] &&
  pass "says when a lookup counts as answered and what its time includes" ||
  fail "does not say when a lookup counts as answered and what its time includes"
finish
