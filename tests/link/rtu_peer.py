"""A Modbus RTU slave from pymodbus on a serial port, as a peer for the link's tests.

Usage: rtu_peer.py PORT BAUD
Serves holding registers at slave 2 (ten registers 0x1234, 0x5678, 2, 3, ... 9) and slave 5
(four registers 500..503). Registers past those answer exception 02; other slave ids stay
silent. Prints "ready" once the port is open.
"""
import asyncio
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartAsyncSerialServer
from pymodbus.transaction import ModbusRtuFramer


def slave(values):
    return ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, values), zero_mode=True)


async def main(port, baud):
    context = ModbusServerContext(
        slaves={2: slave([0x1234, 0x5678] + list(range(2, 10))), 5: slave([500, 501, 502, 503])},
        single=False)
    server = await StartAsyncSerialServer(
        context=context, framer=ModbusRtuFramer, port=port, baudrate=baud, parity="N",
        bytesize=8, stopbits=1, ignore_missing_slaves=True, defer_start=True)
    await server.start()
    print("ready", flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
