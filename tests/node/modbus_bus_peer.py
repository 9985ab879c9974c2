"""Remote devices of the maker's kind served by pymodbus on a serial port, with faults switched
on while it runs: a peer nobody here wrote for the whole server on a real line.

Usage: modbus_bus_peer.py PORT BAUD DEVICES
DEVICES is JSON: a list of {"slave", "type", "serial", "channels": [{"name", "measure",
"value", "freq", "min_level", "max_level", "reference", "sense", "resolution"}]}. Each device
describes itself in its holding registers from register 0 as a chain of records: an identity
record (type 396: type code at byte 8, serial number at byte 12), one channel record (type 208)
per channel, then a descriptor of size 0. A record opens with its descriptor word (size in
bytes in bits 0-11, type in bits 12-21); 32-bit quantities have their low-order half in the
lower register; floats are IEEE single precision; texts are 8-bit, two characters a register,
the first in its low-order byte. A channel's value moves by up to 0.5 around the one given, so
every read sees a fresh one.

Faults come as JSON lines on standard input, each from the moment it is read, for "for"
seconds: {"slave": 3, "fault": "busy" | "late" | "bad_crc" | "silent", "for": 10, "ms": 250}.
busy answers exception 06 (slave device busy); late answers "ms" later without holding up the
other slaves; bad_crc answers with the CRC's last byte flipped; silent does not answer; a new
row replaces the slave's fault, and "none" (or "for": 0) ends it. Each
fault is acknowledged on standard output as "fault <slave> <fault> on", and "fault <slave> off"
when it is over. Other slave ids stay silent. Prints "ready" once the port is open.
"""
import asyncio
import json
import math
import struct
import sys
import time

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.pdu import ModbusExceptions
from pymodbus.server.async_io import ModbusSerialServer, ModbusSingleRequestHandler
from pymodbus.transaction import ModbusRtuFramer

IDENTITY_TYPE = 396
CHANNEL_TYPE = 208
IDENTITY_BYTES = 32
CHANNEL_BYTES = 76


def word32(value):
    return [value & 0xFFFF, (value >> 16) & 0xFFFF]


def float32(value):
    return word32(struct.unpack("<I", struct.pack("<f", value))[0])


def text(value, registers):
    raw = value.encode("latin-1")[:2 * registers].ljust(2 * registers, b"\0")
    return [raw[2 * i] | (raw[2 * i + 1] << 8) for i in range(registers)]


def descriptor(size, record_type):
    return word32(size | (record_type << 12))


def identity_record(type_code, serial):
    regs = descriptor(IDENTITY_BYTES, IDENTITY_TYPE) + [0, 0] + word32(type_code)
    regs += word32(serial & 0xFFFFFFFF) + word32(serial >> 32)
    return regs + [0] * (IDENTITY_BYTES // 2 - len(regs))


def channel_record(channel, value):
    regs = descriptor(CHANNEL_BYTES, CHANNEL_TYPE) + [0, 0] + float32(value)
    regs += float32(channel.get("freq", 0)) + text(channel.get("measure", ""), 4)
    regs += text(channel["name"], 16)
    for field in ("min_level", "max_level", "reference", "sense", "resolution"):
        regs += float32(channel.get(field, 0))
    return regs


class DeviceBlock(ModbusSequentialDataBlock):
    """The record chain of one device, its channel values taken at each read."""

    def __init__(self, device):
        self.device = device
        self.channel_at = []
        regs = identity_record(device["type"], device["serial"])
        for channel in device["channels"]:
            self.channel_at.append(len(regs))
            regs += channel_record(channel, channel.get("value", 0))
        regs += [0, 0, 0, 0]
        super().__init__(0, regs)

    def getValues(self, address, count=1):
        now = time.monotonic()
        for i, (at, channel) in enumerate(zip(self.channel_at, self.device["channels"])):
            value = channel.get("value", 0) + 0.5 * math.sin(now + i)
            self.values[at + 4:at + 6] = float32(value)
        return super().getValues(address, count)


class Faults:
    def __init__(self):
        self.active = {}  # slave -> (fault, until, ms)

    def of(self, slave):
        fault = self.active.get(slave)
        if fault is None:
            return None, 0
        if time.monotonic() >= fault[1]:
            del self.active[slave]
            print(f"fault {slave} off", flush=True)
            return None, 0
        return fault[0], fault[2]

    def switch_on(self, line):
        row = json.loads(line)
        slave = int(row["slave"])
        self.active[slave] = (row["fault"], time.monotonic() + float(row["for"]),
                              int(row.get("ms", 0)))
        print(f"fault {slave} {row['fault']} on", flush=True)
        # Its end is told even if nobody asks the slave meanwhile.
        asyncio.get_event_loop().call_later(float(row["for"]), self.of, slave)


FAULTS = Faults()


class FaultyHandler(ModbusSingleRequestHandler):
    """Answers as pymodbus does, bent by the fault of the slave asked."""

    def execute(self, request, *addr):
        fault, ms = FAULTS.of(request.unit_id)
        if fault is None or request.unit_id not in self.server.context.slaves():
            super().execute(request, *addr)
        elif fault == "silent":
            return
        elif fault == "busy":
            self.answer(request.doException(ModbusExceptions.SlaveBusy), request)
        elif fault == "late":
            asyncio.get_event_loop().call_later(
                ms / 1000, lambda: super(FaultyHandler, self).execute(request, *addr))
        elif fault == "bad_crc":
            response = request.execute(self.server.context[request.unit_id])
            frame = bytearray(self.answer(response, request, send=False))
            frame[-1] ^= 0xFF
            self._send_(bytes(frame))
        else:
            super().execute(request, *addr)

    def answer(self, response, request, send=True):
        response.transaction_id = request.transaction_id
        response.unit_id = request.unit_id
        frame = self.framer.buildPacket(response)
        if send:
            self._send_(frame)
        return frame


async def read_faults():
    loop = asyncio.get_event_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            return
        if line.strip():
            FAULTS.switch_on(line)


async def main(port, baud, devices):
    context = ModbusServerContext(
        slaves={d["slave"]: ModbusSlaveContext(hr=DeviceBlock(d), zero_mode=True)
                for d in devices},
        single=False)
    server = ModbusSerialServer(
        context=context, framer=ModbusRtuFramer, port=port, baudrate=baud, parity="N",
        bytesize=8, stopbits=1, ignore_missing_slaves=True, handler=FaultyHandler)
    await server.start()
    print("ready", flush=True)
    await read_faults()
    # Standard input closed: the test is over.


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])))
