# Compiles a configured wxWidgets tree's libraries in batches of sources, one compiler run each:
# most of a toolkit source's time goes to the headers it includes, which a batch reads once
# (sampled: three to four times less processor time for the same sources). Sourced by
# scripts/windows-toolkit.sh.
#
# The makefile the toolkit's configure writes names each library's objects in a variable,
# LIB_OBJECTS, one rule a source. wx_unity writes unity.mk with a rule per batch and sets
# wx_unity_overrides to the object lists that name the batches instead; `make -f Makefile -f
# unity.mk "${wx_unity_overrides[@]}"` then builds and installs the libraries from them. C
# sources and the sources below stay alone.

wx_unity_batch=16

# Sources that cannot share a compiler run: constants another source defines too, or macros
# undefined for the sources after them. So are those that include <initguid.h>, which turns
# every GUID declared after it, in the sources after them too, into a definition.
wx_unity_alone=(src/common/datetimefmt.cpp src/common/strconv.cpp src/common/time.cpp)

# A batch that fails to compile all the same (another toolkit release, say) is compiled a source
# at a time and its objects joined into the batch's one: slower, never a failed toolkit.
wx_unity_rule() { # UNIT LIB SOURCES...
  local unit=$1 lib=$2
  shift 2
  printf '%s.o: %s.cpp $(%s_ODEP)\n' "$unit" "$unit" "$lib"
  printf '\t$(CXXC) -c -o $@ $(%s_CXXFLAGS) %s.cpp || { \\\n' "$lib" "$unit"
  printf '\t  echo "%s: compiled a source at a time"; rm -rf %s.d && mkdir %s.d && \\\n' "$unit" "$unit" "$unit"
  local i=0 source
  for source in "$@"; do
    i=$((i + 1))
    printf '\t  $(CXXC) -c -o %s.d/%d.o $(%s_CXXFLAGS) %s && \\\n' "$unit" "$i" "$lib" "$source"
  done
  printf '\t  $(CXX) -nostdlib -r -o $@ %s.d/*.o; }\n' "$unit"
}

wx_unity() { # BUILD_DIR
  local dir=$1 print=$1/print.mk
  echo 'print-%: ; @echo $($*)' >"$print"
  wx_unity_query() { make -s -C "$dir" -f Makefile -f "$print" "print-$1"; }
  local srcdir lib object rule source unit part
  local -a objects batch
  srcdir=$(cd "$dir" && cd "$(wx_unity_query srcdir)" && pwd)
  : >"$dir/unity.mk"
  wx_unity_overrides=()
  for lib in $(grep -oE '^[A-Z]+LIB_OBJECTS' "$dir/Makefile" | sed 's/_OBJECTS$//'); do
    # Only the libraries this configuration builds.
    [[ -n $(wx_unity_query "__${lib,,}___depname") ]] || continue
    objects=() batch=() part=0
    wx_unity_flush() {
      ((${#batch[@]})) || return 0
      part=$((part + 1))
      unit=unity_${lib,,}_$part
      printf '#include "%s"\n' "${batch[@]}" >"$dir/$unit.cpp"
      wx_unity_rule "$unit" "$lib" "${batch[@]}" >>"$dir/unity.mk"
      objects+=("$unit.o")
      batch=()
    }
    for object in $(wx_unity_query "${lib}_OBJECTS"); do
      rule=$(grep -A1 -m1 "^$object: " "$dir/Makefile")
      source=$(sed -nE '1s/^[^:]+: \$\(srcdir\)\/([^ ]+) .*/\1/p' <<<"$rule")
      if [[ $source != *.cpp || $rule != *'$(CXXC)'* || " ${wx_unity_alone[*]} " == *" $source "* ]] ||
        grep -qE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<initguid\.h>' "$srcdir/$source"; then
        objects+=("$object")
        continue
      fi
      batch+=("$srcdir/$source")
      ((${#batch[@]} < wx_unity_batch)) || wx_unity_flush
    done
    wx_unity_flush
    wx_unity_overrides+=("${lib}_OBJECTS=${objects[*]}")
  done
}
