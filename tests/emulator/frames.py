"""Frame codec of the device protocol: building frames and cutting a byte stream back into frames."""

STX = 0x02
CR = 0x0D
LF = 0x0A
END = bytes((CR, LF))


def cmd_bytes(cmd):
    """The command field: one byte below 256, otherwise two bytes high byte first."""
    if cmd < 256:
        return bytes((cmd,))
    return cmd.to_bytes(2, "big")


def build_frame(cmd, payload=b""):
    """STX, 16-bit big-endian LEN (command plus payload), command, payload, CR LF."""
    body = cmd_bytes(cmd) + bytes(payload)
    return bytes((STX,)) + len(body).to_bytes(2, "big") + body + END


def parse_body(body):
    """Split the LEN-counted part of a frame into (command, payload).

    A first byte of 48 or more is a one-byte command; a smaller one is the high byte of a two-byte
    command, because every two-byte code in use has a high byte below every one-byte code."""
    if not body:
        return None
    if body[0] >= 48:
        return body[0], bytes(body[1:])
    if len(body) < 2:
        return None
    return (body[0] << 8) | body[1], bytes(body[2:])


class Splitter:
    """Incremental splitter, with the host's rules, so noise and padding behave the same on both sides.

    A frame ends at the first CR LF that some STX before it qualifies for (its LEN equals the
    distance to that CR; the lowest such STX wins); bytes before that STX are dropped with the
    frame, and a CR LF that closes no frame is stepped over, so a CR LF inside a payload does no harm.

    `feed` returns a list of (cmd, payload, raw) where raw is the frame's own bytes."""

    def __init__(self, max_len=0x10000 + 8):
        self.buf = bytearray()
        self.max_len = max_len  # older bytes can no longer start a frame ending later

    def feed(self, data):
        self.buf += data
        out = []
        while True:
            found = self._next_frame()
            if found is None:
                break
            start, e = found
            raw = bytes(self.buf[start:e + 2])
            parsed = parse_body(raw[3:-2])
            del self.buf[:e + 2]
            if parsed is not None:
                out.append((parsed[0], parsed[1], raw))
        self._trim()
        return out

    def _next_frame(self):
        # Same choice as scanning CR LF pairs in order and taking the lowest qualifying STX before
        # each, but walks the STX candidates once: the frame is the one whose end comes first.
        buf, n = self.buf, len(self.buf)
        best = None
        s = buf.find(STX)
        while 0 <= s and s + 3 <= n:
            if best is not None and s + 3 >= best[1]:
                break
            e = s + 3 + int.from_bytes(buf[s + 1:s + 3], "big")
            if e + 2 <= n and buf[e] == CR and buf[e + 1] == LF and (best is None or e < best[1]):
                best = (s, e)
            s = buf.find(STX, s + 1)
        return best

    def _trim(self):
        # Keep the buffer bounded: a frame is at most LEN (16 bits) + 5 bytes long, so bytes further
        # back than that from the end can never begin a frame that is still to be completed.
        excess = len(self.buf) - self.max_len
        if excess > 0:
            del self.buf[:excess]
