# Shared part of the sandbox's stand-in programs (sourced, not run).
#
# The sandbox root is written in when the sandbox is made, so a stand-in never depends on
# the caller's environment to find its files, and never reaches outside the sandbox.
SIM_ROOT='@ROOT@'
SIM_STATE="$SIM_ROOT/var/lib/sim"
SIM_LOG="$SIM_ROOT/var/log/commands.log"
SIM_NAME=${0##*/}

# One line per call: the program's name and its arguments, one space apart. A single
# short append, so calls from several of the daemon's threads never mix within a line.
sim_log() {
    printf '%s\n' "$SIM_NAME${*:+ $*}" >> "$SIM_LOG"
}

# sim_value becomes the content of a state file, or $2 when the file is missing or empty.
# Unlike $(sim_get ...) it forks no subshell: test_vin -r runs every second on a camera.
sim_load() {
    sim_value=""
    if [ -f "$SIM_STATE/$1" ]; then
        IFS= read -r sim_value < "$SIM_STATE/$1" || true
    fi
    sim_value=${sim_value:-$2}
}

# The content of a state file, or $2 when the file is missing or empty.
sim_get() {
    sim_load "$1" "$2"
    printf '%s' "$sim_value"
}

sim_set() {
    mkdir -p "$SIM_STATE"
    printf '%s\n' "$2" > "$SIM_STATE/$1"
}

sim_clear() {
    rm -f "$SIM_STATE/$1"
}

sim_log "$@"
