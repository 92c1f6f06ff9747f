# The fuzz targets of fuzz/targets.txt in its order, and the largest input each is given
# (sourced by run.sh and ci.sh).
declare -A KORVEL_FUZZ_MAX_LEN=()
KORVEL_FUZZ_TARGETS=()
while read -r target max_len; do
  [[ -z $target || $target == \#* ]] && continue
  KORVEL_FUZZ_TARGETS+=("$target")
  KORVEL_FUZZ_MAX_LEN[$target]=$max_len
done < "$(dirname "${BASH_SOURCE[0]}")/targets.txt"
