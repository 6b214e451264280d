"""UART, Tallo-F (UART port 1, over USB): bytes written and read back (the emulated port's TX is wired to its
RX; on a real device, wire them together, or read what the port's peer sends), and the writes it refuses.

    python3 uart.py [serial number]   (without one: an emulated Tallo-F on an emulated USB bus)
"""
import time

import vozid
from emulated import device


def main():
    with device("TalloF", serial="TF000002") as where:
        dev = vozid.TalloF()
        try:
            dev.connect(*where)
            dev.UART_open(1)                    # opens the port and starts its reading
            dev.UART_setBaudRate(1, 115200)
            dev.UART_write(1, "hi,\n")          # a text: a byte a character, its code (0 to 255)
            dev.UART_write(1, ["\xff", "!"])    # or a list of one-character texts
            got, end = [], time.monotonic() + 2
            while len(got) < 6 and time.monotonic() < end:
                got += dev.UART_read(1, 6 - len(got))  # up to 6 bytes, as one-character texts
            print(got)                          # ['h', 'i', ',', '\n', 'ÿ', '!']
            print(bytes(ord(ch) for ch in got))  # b'hi,\n\xff!'
            for refused in ([104, 105], b"hi", bytearray(b"hi")):
                try:
                    dev.UART_write(1, refused)
                except (TypeError, vozid.InputTypeNotCorrectError) as err:
                    print(f"UART_write({refused!r}): {type(err).__name__}: {err}")
            dev.UART_close(1)
        finally:
            dev.close()


if __name__ == "__main__":
    main()
