#!/usr/bin/env bash
# The bash completion, word by word as bash splits them: "-count=5" arrives as "-count" "=" "5".
source "$(dirname "$0")/lib.sh"

printf '127.0.0.1 fakehost.test\n' >"$work/hosts"
completions=$(
  HOSTFILE=$work/hosts bash --norc --noprofile -c '
    source packaging/zonetrial.bash-completion || exit 1
    complete -p zonetrial
    while IFS= read -r line; do
      eval "COMP_WORDS=($line)"
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      COMPREPLY=(x)
      _zonetrial
      printf "%s => %s\n" "$line" "$(printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " ")"
    done' <<'WORDS'
zonetrial -
zonetrial --ti
zonetrial -f
zonetrial -count ''
zonetrial --count ''
zonetrial -delay ''
zonetrial -timeout 1
zonetrial -domain ''
zonetrial -count =
zonetrial -count = ''
zonetrial -count 5 -d
zonetrial -count = 5 -d
zonetrial -fast = true fakeh
zonetrial -fast -
zonetrial 127.0.0.1 -
zonetrial -- -
zonetrial fakeh
WORDS
)
same "completions" "complete -F _zonetrial zonetrial
zonetrial - => -count -delay -domain -fast -help -timeout 
zonetrial --ti => --timeout 
zonetrial -f => -fast 
zonetrial -count '' =>  
zonetrial --count '' =>  
zonetrial -delay '' =>  
zonetrial -timeout 1 =>  
zonetrial -domain '' =>  
zonetrial -count = =>  
zonetrial -count = '' =>  
zonetrial -count 5 -d => -delay -domain 
zonetrial -count = 5 -d => -delay -domain 
zonetrial -fast = true fakeh => fakehost.test 
zonetrial -fast - => -count -delay -domain -fast -help -timeout 
zonetrial 127.0.0.1 - =>  
zonetrial -- - =>  
zonetrial fakeh => fakehost.test " "$completions"
finish
