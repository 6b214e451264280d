"""Runs every example against emulated devices, each in a process of its own, and ends with one line
counting those that ran, were skipped (an example that cannot run here says why and exits with
emulated.SKIPPED) and failed; exits non-zero when one failed."""
import os
import subprocess
import sys

from emulated import SKIPPED

EXAMPLES = ["digital_io", "ethernet_product", "usb_product", "wifi_product", "slot_product", "discovery",
            "reconnect", "ai_streaming", "motion", "can", "uart", "bus_loggers"]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    counts = {"ran": 0, "skipped": 0, "failed": 0}
    for name in EXAMPLES:
        print(f"== examples/{name}.py", flush=True)
        code = subprocess.run([sys.executable, f"{name}.py"], cwd=here).returncode
        outcome = {0: "ran", SKIPPED: "skipped"}.get(code, "failed")
        counts[outcome] += 1
        if outcome == "failed":
            print(f"example failed: {name}.py (exit {code})", flush=True)
    print("examples: " + ", ".join(f"{n} {what}" for what, n in counts.items()), flush=True)
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
