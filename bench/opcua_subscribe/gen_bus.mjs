// Writes a bus file for the simulator: `chips` USB chips, each with a remote device at every bus
// address 2..63 (so no bus pass waits on empty addresses), each device with `channels` channels
// whose seven float fields all move, so that every channel re-read (about once a second) changes
// every float leaf. Prints the leaf counts of the installation as one JSON line.
//
//   node gen_bus.mjs --chips 3 --channels 12 [--time-scale 0.001] --out bus.json
//   node gen_bus.mjs --preset 20k|150k --out bus.json
import { writeFileSync } from "node:fs";
import { parseArgs } from "node:util";

export const presets = {
    "20k": { chips: 3, channels: 12 },   // 20,466 leaves, 2,232 channels
    "150k": { chips: 16, channels: 17 }, // 153,792 leaves, 16,864 channels
};

const kFirstAddress = 2;
const kLastAddress = 63;
const kLeavesPerChannel = 9;   // name, measure and seven floats
const kFloatLeavesPerChannel = 7;
const kLeavesPerBranch = 2;    // a chip's and a device's "name" and "serial"

// One simulated second is time_scale real seconds: at 0.001 a real second spans 1000 simulated
// ones, so periods are picked well away from multiples of 1000 to move on every re-read.
function moving(mean, amplitude, period) {
    return { sine: { mean, amplitude, period } };
}

// Channel values: a third walk, a third ramp, a third sine. A walk takes its steps when read,
// so it steps every 250 simulated seconds (four times a real second), not every one.
function valueSignal(k, base) {
    switch (k % 3) {
        case 0:
            return { walk: { start: base, step: 0.5, every: 250, min: 0, max: 200, seed: (k % 100000) + 1 } };
        case 1:
            return { ramp: { from: base, to: base + 20, period: 60013 + (k % 9973) } };
        default:
            return moving(base, 5, 2003 + (k % 997));
    }
}

function channel(chip, device, index) {
    const k = chip * 7919 + device * 104729 + index * 1299709;
    const base = 10 + (k % 90);
    return {
        name: `Channel ${String(index + 1).padStart(2, "0")}`,
        measure: "degC",
        value: valueSignal(k, base),
        freq: moving(50, 0.5, 3331 + (k % 997)),
        min_level: moving(0, 1, 4447 + (k % 991)),
        max_level: moving(200, 1, 5557 + (k % 983)),
        reference: moving(base, 2, 6661 + (k % 977)),
        sense: moving(0.1, 0.01, 7177 + (k % 971)),
        resolution: moving(0.05, 0.005, 8887 + (k % 967)),
    };
}

export function makeBus({ chips, channels, timeScale = 0.001 }) {
    const bus = { time_scale: timeScale, chips: [] };
    for (let c = 0; c < chips; ++c) {
        const serial = `OX8B${String(c).padStart(5, "0")}`;
        const devices = [];
        for (let address = kFirstAddress; address <= kLastAddress; ++address) {
            const d = address - kFirstAddress;
            devices.push({
                address,
                type_code: 2 + (d % 8),
                serial: 500000 + c * 100 + address,
                channels: Array.from({ length: channels }, (_, i) => channel(c, d, i)),
            });
        }
        bus.chips.push({
            name: `bench-${c}`,
            type: 8,
            manufacturer: "Orvex",
            manufacturer_id: "OX",
            description: "Orvex RS-485 Hub",
            serial,
            chip_id: 2882500000 + c,
            user_area: { baud: 115200, odd_parity: false, words: [1, 0, 0], label: `Bench ${c}` },
            bus: { baud: 115200, parity: "none", devices },
        });
    }
    const deviceCount = chips * (kLastAddress - kFirstAddress + 1);
    const channelCount = deviceCount * channels;
    const counts = {
        chips,
        devices: deviceCount,
        channels: channelCount,
        leaves: chips * kLeavesPerBranch + deviceCount * kLeavesPerBranch + channelCount * kLeavesPerChannel,
        floatLeaves: channelCount * kFloatLeavesPerChannel,
        valueLeaves: channelCount,
    };
    return { bus, counts };
}

if (import.meta.url === `file://${process.argv[1]}`) {
    const { values } = parseArgs({
        options: {
            preset: { type: "string" },
            chips: { type: "string" },
            channels: { type: "string" },
            "time-scale": { type: "string", default: "0.001" },
            out: { type: "string" },
        },
    });
    const preset = values.preset ? presets[values.preset] : {};
    if (values.preset && !preset) throw new Error(`unknown preset "${values.preset}" (20k, 150k)`);
    const chips = Number(values.chips ?? preset.chips);
    const channels = Number(values.channels ?? preset.channels);
    const timeScale = Number(values["time-scale"]);
    if (!(chips >= 1 && chips <= 64 && channels >= 1 && channels <= 200 && timeScale > 0 && values.out))
        throw new Error("usage: gen_bus.mjs (--preset 20k|150k | --chips N --channels N) [--time-scale S] --out FILE");
    const { bus, counts } = makeBus({ chips, channels, timeScale });
    writeFileSync(values.out, JSON.stringify(bus));
    console.log(JSON.stringify(counts));
}
