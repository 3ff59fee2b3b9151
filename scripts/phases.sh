# Sourced by the set-up and test scripts: one line per phase, its name as it starts and its time
# when it ends, so that a long build shows what it is doing.

phase_name=""
phase_note_text=""
phase_start=""

# Seconds since `start` (an $EPOCHREALTIME value), with one decimal.
phase_seconds() {
  awk -v start="$1" -v now="$EPOCHREALTIME" 'BEGIN { printf "%.1f", now - start }'
}

# A short remark printed after the time of the current phase.
phase_note() { phase_note_text=" ($*)"; }

# A phase that failed leaves its line open; finish it so that the error below stands on its own.
trap '[ -z "$phase_name" ] || printf " failed after %s s\n" "$(phase_seconds "$phase_start")"' EXIT

# run_phase NAME COMMAND...: runs COMMAND as the phase NAME.
run_phase() {
  phase_name=$1
  shift
  phase_note_text=""
  phase_start=$EPOCHREALTIME
  printf '%-16s ...' "$phase_name"
  "$@"
  printf ' %s s%s\n' "$(phase_seconds "$phase_start")" "$phase_note_text"
  phase_name=""
}
