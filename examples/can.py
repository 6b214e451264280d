"""CAN, Tallo-F (CAN port 1, over USB): frames written and read back in a loop (the emulated bus loops a
port's own frames back to it; on a real bus, other nodes send them).

    python3 can.py [serial number]   (without one: an emulated Tallo-F on an emulated USB bus)
"""
import time

import vozid
from emulated import device


def main():
    with device("TalloF", serial="TF000001") as where:
        dev = vozid.TalloF()
        try:
            dev.connect(*where)
            dev.CAN_open(1)
            dev.CAN_setSpeed(1, 2)  # 2: 500 kbit/s
            dev.CAN_start(1)
            for n in range(3):
                dev.CAN_write(1, 0x123, [n, 1, 2, 3])
            got, end = [], time.monotonic() + 2
            while len(got) < 3 and time.monotonic() < end:
                got += dev.CAN_read(1, 10)  # what is queued, up to 10 frames; waits 5 ms once for more
            for frame in got:
                print(frame)
            dev.CAN_stop(1)
            dev.CAN_close(1)
        finally:
            dev.close()


if __name__ == "__main__":
    main()
