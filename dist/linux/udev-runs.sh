# True when udev runs here to take the request. In a container without it, or in a chroot,
# udevadm would only complain ("Failed to send reload request", "Running in chroot").
udev_runs() {
    command -v udevadm >/dev/null 2>&1 || return 1
    ! ischroot 2>/dev/null || return 1
    udevadm control --ping >/dev/null 2>&1
}
