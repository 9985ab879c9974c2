"""A Modbus RTU slave from pymodbus on a serial port, as a peer for the link's tests.

Usage: rtu_peer.py PORT BAUD [LATE_EVERY LATE_MS]
Serves holding registers at slave 2 (ten registers 0x1234, 0x5678, 2, 3, ... 9) and slave 5
(four registers 500..503). Registers past those answer exception 02; other slave ids stay
silent. With LATE_EVERY, every LATE_EVERY-th read of slave 5 is answered LATE_MS late (the
slave stalls meanwhile, as a slow device does). Prints "ready" once the port is open.
"""
import asyncio
import sys
import time

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartAsyncSerialServer
from pymodbus.transaction import ModbusRtuFramer


class LateBlock(ModbusSequentialDataBlock):
    def __init__(self, values, every, ms):
        super().__init__(0, values)
        self.every, self.ms, self.reads = every, ms, 0

    def getValues(self, address, count=1):
        self.reads += 1
        if self.every and self.reads % self.every == 0:
            time.sleep(self.ms / 1000)
        return super().getValues(address, count)


def slave(block):
    return ModbusSlaveContext(hr=block, zero_mode=True)


async def main(port, baud, late_every, late_ms):
    context = ModbusServerContext(
        slaves={2: slave(ModbusSequentialDataBlock(0, [0x1234, 0x5678] + list(range(2, 10)))),
                5: slave(LateBlock([500, 501, 502, 503], late_every, late_ms))},
        single=False)
    server = await StartAsyncSerialServer(
        context=context, framer=ModbusRtuFramer, port=port, baudrate=baud, parity="N",
        bytesize=8, stopbits=1, ignore_missing_slaves=True, defer_start=True)
    await server.start()
    print("ready", flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    late = [int(a) for a in sys.argv[3:5]] if len(sys.argv) >= 5 else [0, 0]
    asyncio.run(main(sys.argv[1], int(sys.argv[2]), *late))
