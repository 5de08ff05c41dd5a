# The virtual X server the scripts run programs on; sourced.
#
# -noreset: by default the server resets once its last client leaves, and a client connecting
# meanwhile is refused or dropped (the toolkit then gives up, or dies of SIGPIPE). Test programs
# and xdotool calls come and go all the time, so the server must stay as it is.
xserver_options="-screen 0 1280x1024x24 -noreset"

# Runs a command on a server of its own, which ends with it.
on_xserver() { xvfb-run -a -s "$xserver_options" "$@"; }
