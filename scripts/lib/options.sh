#!/usr/bin/env bash
# The command line of a script that runs the program; sourced before the script changes folder.
# Its usage is its header comment: the lines after "#!" up to the first that is no comment.
# Everything here runs before the script starts anything (an X server, an instrument), and a
# word it does not take ends it with status 2.

# The script that sourced this file, found now: its folder changes later.
script_file=$(realpath "$0")

# Prints the script's usage.
usage() {
  awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$script_file"
}

# Refuses the command line in words on stderr and ends the script with status 2.
refuse() {
  printf '%s: %s (--help shows the options)\n' "${script_file##*/}" "$*" >&2
  exit 2
}

# Splits the word $1 as "--option value" would give it: "--option=value" into the option and
# its value, any other word into itself. Sets split to the words, and attached to 1 when a value
# was attached to the option, else 0. The loop over the words then goes on with
#   split_word "$1"; set -- "${split[@]}" "${@:2}"
split_word() {
  if [[ $1 == --*=* ]]; then
    split=("${1%%=*}" "${1#*=}") attached=1
  else
    split=("$1") attached=0
  fi
}

# Refuses a value attached to the option $1, which takes none ("--auto=yes").
no_value() {
  ((!attached)) || refuse "$1 takes no value"
}

# Sets value to the value of the option $1, the word after it ($2); refuses a missing one.
take_value() {
  (($# >= 2)) && [[ -n $2 ]] || refuse "$1 needs a value"
  value=$2
}

# Refuses the value $2 of the option $1 unless it is a whole number from $3 to $4, written
# without leading zeros (bash would read those as octal).
check_number() {
  [[ $2 =~ ^(0|[1-9][0-9]{0,8})$ ]] && (($2 >= $3 && $2 <= $4)) ||
    refuse "$1 $2: not a whole number from $3 to $4"
}

# Refuses the value $2 of the option $1 when it names something that is not a folder.
check_folder() {
  [[ ! -e $2 || -d $2 ]] || refuse "$1 $2: not a folder"
}

# Refuses the value $2 of the option $1, when given, unless it names a program that can run.
check_program() {
  [[ -z $2 || ( -f $2 && -x $2 ) ]] || refuse "$1 $2: not a program"
}

# Refuses the value $2 of the option $1 when it names something that is not a file.
check_file() {
  [[ ! -e $2 || -f $2 ]] || refuse "$1 $2: not a file"
}

# Checks the files the script takes from its build folder ($build_dir). Under --no-build
# ($do_build 0) a missing one means the folder named is not a build: refused. After a build it
# means the build did not make it: status 1.
check_built() {
  local file
  for file in "$@"; do
    [[ -e $file ]] && continue
    ((do_build)) || refuse "--build-dir $build_dir holds no ${file#"$build_dir"/}: build first, or leave out --no-build"
    printf '%s: %s is missing after the build\n' "${script_file##*/}" "$file" >&2
    exit 1
  done
}
