#!/bin/sh
# Stands in for systemctl: records each call and answers as systemctl does for a
# unit that is (or is not) in ORDANIX_TEST_UNIT_DIR.
echo "$*" >> "$(dirname "$0")/systemctl.calls"
unit_dir="$ORDANIX_TEST_UNIT_DIR"
case "$1" in
  daemon-reload)
    if [ -n "$FAKE_SYSTEMCTL_FAIL_RELOAD" ]; then
      echo "Failed to reload daemon: Access denied" >&2
      exit 1
    fi
    exit 0 ;;
  enable)
    echo "Created symlink /etc/systemd/system/multi-user.target.wants/$2 -> $unit_dir/$2." >&2
    exit 0 ;;
  start|stop|restart|disable)
    if [ ! -f "$unit_dir/$2" ]; then
      echo "Failed to $1 $2: Unit $2 not loaded." >&2
      exit 5
    fi
    exit 0 ;;
esac
echo "Unknown command verb $1." >&2
exit 1
