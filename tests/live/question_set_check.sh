#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The three readers of the question set agree on what a file says, and on
# which files are wrong and why: question_set.sh (the scripts), the CMake
# one (outbound_live's built-in set) and the floor's own, in C.
#
#   question_set_check.sh FLOOR CMAKE SERVERS
#
# A table of files, each beside the project's own one: a good file's
# values are read alike by the scripts and CMake, and the floor takes it
# (its one query goes to SERVERS' closed port, and is refused); a wrong
# file is refused by each, in one line naming the file, the line where
# there is one, and the cause, and the program's status says it could
# not do its job (1; CMake's status is not 0).
set -euo pipefail
floor=$1 cmake=$2 servers=$3
here=$(cd "$(dirname "$0")" && pwd)
qs=$here/../../live/servers/question_set.sh
conf=$here/../../live/servers/question_set.conf
closed=$(awk '$1 == "closed" { print $2 }' "$servers")
[ -n "$closed" ] || { echo "question_set_check: no closed port in $servers" >&2; exit 2; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0
fail() { echo "question_set_check: $row: $*"; failed=1; }
keys=(count zone small big big_records)

# The files: NAME, the contents (printf %b; "ours": the project's own
# file as it is; "directory": a directory in its place; none: no file),
# and what follows
# "question set FILE" in the message, or "=" and the values read, KEY=VALUE
# in the order of keys above, for a good file.
good='count=64\nzone=example.test\nsmall=q\nbig=big\nbig_records=80\n'
l63=$(printf 'a%.0s' $(seq 63))
zone200=$l63.$l63.$l63.abcdefgh
rows=(
    "ours|ours|=$(for k in "${keys[@]}"; do grep "^$k=" "$conf"; done | tr '\n' ' ')"
    "at the bounds, comments, blanks, another order, no final newline|# c\n\n \t\nbig_records=255\nbig=abcdefghijklmnop\nsmall=z\nzone=$zone200\ncount=1|=count=1 zone=$zone200 small=z big=abcdefghijklmnop big_records=255"
    "count 0|${good/count=64/count=0}|:1: count '0' is not a whole number from 1 to 255"
    "count 256|${good/count=64/count=256}|:1: count '256' is not a whole number from 1 to 255"
    "count with a leading zero|${good/count=64/count=064}|:1: count '064' is not a whole number from 1 to 255"
    "count with a space after|${good/count=64/count=64 }|:1: count '64 ' is not a whole number from 1 to 255"
    "big_records not a number|${good/big_records=80/big_records=8x}|:5: big_records '8x' is not a whole number from 1 to 255"
    "a space before the key|${good/count/ count}|:1: not KEY=VALUE"
    "a key in capitals|${good/zone/ZONE}|:2: not KEY=VALUE"
    "no key|=1\n$good|:1: not KEY=VALUE"
    "no value sign|${good}count\n|:6: not KEY=VALUE"
    "an unknown key|${good}names=64\n|:6: unknown key 'names'"
    "a key twice|${good}small=q\n|:6: small given twice"
    "no big_records|${good/big_records=80/}|: no big_records"
    "empty|\n|: no count"
    "zone with a final dot|${good/zone=example.test/zone=example.test.}|:2: zone 'example.test.' is not a name of 1 to 200 octets (labels of 1 to 63 of a-z, 0-9, -)"
    "zone with an empty label|${good/zone=example.test/zone=example..test}|:2: zone 'example..test' is not a name of 1 to 200 octets (labels of 1 to 63 of a-z, 0-9, -)"
    "zone in capitals|${good/zone=example.test/zone=Example.test}|:2: zone 'Example.test' is not a name of 1 to 200 octets (labels of 1 to 63 of a-z, 0-9, -)"
    "zone with an underscore|${good/zone=example.test/zone=_x.test}|:2: zone '_x.test' is not a name of 1 to 200 octets (labels of 1 to 63 of a-z, 0-9, -)"
    "zone of 201 octets|${good/zone=example.test/zone=${zone200}x}|:2: zone '${zone200}x' is not a name of 1 to 200 octets (labels of 1 to 63 of a-z, 0-9, -)"
    "zone with a label of 64|${good/zone=example.test/zone=${l63}b.test}|:2: zone '${l63}b.test' is not a name of 1 to 200 octets (labels of 1 to 63 of a-z, 0-9, -)"
    "no zone value|${good/zone=example.test/zone=}|:2: zone '' is not a name of 1 to 200 octets (labels of 1 to 63 of a-z, 0-9, -)"
    "small prefix of a digit|${good/small=q/small=q1}|:3: small 'q1' is not 1 to 16 letters a-z"
    "big prefix of 17 letters|${good/big=big/big=abcdefghijklmnopq}|:4: big 'abcdefghijklmnopq' is not 1 to 16 letters a-z"
    "no small prefix|${good/small=q/small=}|:3: small '' is not 1 to 16 letters a-z"
    "the same prefixes|${good/big=big/big=q}|: small and big are both 'q'"
    "no file||: not a readable file"
    "a directory|directory|: not a readable file"
)

# one LINE WANT: LINE is WANT, or WANT and more (an OS error) after it.
starts() { [ "$(printf '%s\n' "$1" | wc -l)" -eq 1 ] && [[ $1 == "$2"* ]]; }

n=0
for r in "${rows[@]}"; do
    row=${r%%|*} rest=${r#*|}
    content=${rest%|*} want=${rest##*|}
    n=$((n + 1))
    file=$dir/set$n
    case $content in
    ours) cp "$conf" "$file" ;;
    directory) mkdir "$file" ;;
    "") ;; # no file
    *) printf '%b' "$content" >"$file" ;;
    esac

    status=0
    "$cmake" -DFILE="$file" -P "$here/question_set_read.cmake" >"$dir/cmake" 2>&1 || status=$?
    # CMake wraps a long message across lines: compared with the spaces squeezed
    cmake_text=$(tr -s ' \n' '  ' <"$dir/cmake")
    fstatus=0
    timeout -k 1 10 "$floor" --server "$closed" --question-set "$file" --queries 1 --seconds 5 \
        >/dev/null 2>"$dir/floor" || fstatus=$?
    if [ "${want:0:1}" = = ]; then
        read -ra values <<<"${want:1}"
        [ "$status" -eq 0 ] || fail "CMake refused it: $(cat "$dir/cmake")"
        [ "$(cat "$dir/cmake")" = "$(printf '%s\n' "${values[@]}")" ] ||
            fail "CMake read $(tr '\n' ' ' <"$dir/cmake"), not ${want:1}"
        for i in "${!keys[@]}"; do
            got=$("$qs" --file "$file" get "${keys[$i]}" 2>&1) ||
                { fail "question_set.sh refused it: $got"; break; }
            [ "${keys[$i]}=$got" = "${values[$i]}" ] || fail "question_set.sh read ${keys[$i]}=$got, not ${values[$i]}"
        done
        if [ "$fstatus" -ne 1 ] || [ "$(cat "$dir/floor")" != "floor: recv from $closed: Connection refused" ]; then
            fail "the floor did not take it and ask (status $fstatus): $(cat "$dir/floor")"
        fi
        continue
    fi
    [ "$status" -ne 0 ] || fail "CMake took it"
    [[ $cmake_text == *"question set $file$(tr -s ' ' <<<"$want")"* ]] ||
        fail "CMake did not say 'question set $file$want': $(cat "$dir/cmake")"
    status=0
    "$qs" --file "$file" get count >/dev/null 2>"$dir/sh" || status=$?
    [ "$status" -eq 1 ] || fail "question_set.sh status $status, not 1"
    starts "$(cat "$dir/sh")" "$qs: question set $file$want" ||
        fail "question_set.sh did not say 'question set $file$want' in one line: $(cat "$dir/sh")"
    [ "$fstatus" -eq 1 ] || fail "the floor's status $fstatus, not 1"
    starts "$(cat "$dir/floor")" "floor: question set $file$want" ||
        fail "the floor did not say 'question set $file$want' in one line: $(cat "$dir/floor")"
done
exit $failed
