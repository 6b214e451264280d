import time
import pytest
import vozid
from product_kit import connect, open_product, quiet  # noqa: F401

@pytest.mark.parametrize("i", range(3))
def test_owed_after_usb_reconnect(open_product, i):
    dev, emu = open_product("TalloB")
    emu.mirror(122)
    emu.delay(122, 0.05, times=1)
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        dev._echoPacket(122, [1], 0.01)
    quiet(dev.disconnect)
    time.sleep(0.1)
    connect(dev, emu)
    t0 = time.monotonic()
    got = dev._echoPacket(122, [2], 3)
    print("next call of the key after a USB reconnect took %.3f s, got %s" % (time.monotonic() - t0, bytes(got).hex()))
