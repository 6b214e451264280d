"""A connection that ends part-way through a reply leaves the reply's head in the transport's receive buffer,
which a TCP transport keeps across a reconnect. No byte of that head may begin or end a frame of the next
connection: the first call on it gets exactly the reply the device sent, in both forms."""
import pytest

import vozid
from product_kit import FORMS, call, connect, open_product  # noqa: F401

CMD = 0x42  # answered with its own payload; the device tears its first reply


def frame(cmd, payload):
    return bytes([2, 0, len(payload) + 1, cmd]) + bytes(payload) + b"\r\n"


def head(announced_cr):
    """The torn head of a reply to CMD: STX, a length that puts its CR at `announced_cr` bytes from the STX
    (counting on into whatever the next connection brings), the command and two payload bytes."""
    return bytes([2, 0, announced_cr - 3, CMD, 0xEE, 0xEE])


NEW = bytes([0x11, 0x22, 0x33, 0x44, 0x0D])
WITH_CRLF = bytes([0x11, 0x0D, 0x0A, 0x22, 0x33])
CASES = {
    # The head's length ends exactly where the new reply ends: the two would make one frame.
    "ends-with-the-new-reply": (head(6 + len(frame(CMD, NEW)) - 2), NEW),
    # The head's length ends at a CR LF inside the new reply's payload: a frame of neither.
    "ends-inside-the-new-reply": (head(6 + 5), WITH_CRLF),
    # The head's length reaches past the new reply: nothing ends where it points.
    "ends-past-the-new-reply": (head(6 + len(frame(CMD, NEW)) + 7), NEW),
}


@FORMS
@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("product", ["CorraK", "SkyvaX"], ids=["ethernet", "wifi"])
def test_a_torn_reply_joins_no_frame_of_the_next_connection(open_product, product, case, form):
    dev, emu = open_product(product)
    torn, payload = CASES[case]
    emu.tear_on(CMD, torn)
    emu.mirror(CMD)
    with pytest.raises(vozid.NetworkConnectionLostError):
        dev._echoPacket(CMD, [1], 3)
    assert dev.client_cmd.stream.startswith(torn)  # the buffer still holds the head
    connect(dev, emu)
    assert call(dev, form, "_echoPacket", CMD, list(payload), 3) == payload
    assert call(dev, form, "_echoPacket", CMD, [7], 3) == bytes([7])
