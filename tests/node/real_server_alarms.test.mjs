// The telvane executable on the simulated bus real_server_alarms_bus.json, watched through
// node-opcua-client's event monitoring and its alarm list: a remote device that falls silent for
// a while raises its communication condition and clears it when it answers again, the alarm list
// (which learns its fields from the server's type tree) lists it active and acknowledges it; the
// condition is a node below its device, whose fields read as its events say, and it can be
// disabled and enabled again; a channel whose value ramps past its measuring range raises its
// range condition High; a client
// that refreshes gets exactly the retained conditions between RefreshStart and RefreshEnd; after
// a restart the history of events still holds the silent device's condition, raised and cleared,
// and the first run's stop, on the Server object and on the device's own folder.
// The device falls silent 10 s after the start (10000 simulated seconds at time_scale 0.001),
// when even a slow machine has found it, for 4 s.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { connect, opcua, until, AttributeIds, TimestampsToReturn, StatusCodes }
    from "./ua_helpers.mjs";
import { RealServer, DEADLINE, removeFolders } from "./real_server.mjs";

const busFile = new URL("./real_server_alarms_bus.json", import.meta.url).pathname;
after(removeFolders);

const chip = "Orvex RS_000000OX8H00777";
const silentDevice = `${chip}.PR-100_200777`;
const rampChannel = `${chip}.TM-100_100777.Tank level`;
const names = ["EventId", "EventType", "SourceName", "ConditionId", "ActiveState.Id", "Retain",
    "LimitState.CurrentState", "HighLimit"];

test("conditions of the real server: a silent device, a channel out of range, a refresh",
    async () => {
        const server = new RealServer("opc.tcp://127.0.0.1:0", busFile);
        let client;
        try {
            const connected = await connect(await server.endpoint());
            client = connected.client;
            const session = connected.session;
            // The alarm list as a SCADA client keeps it: every state the silent device's
            // condition was listed in, as the list held it.
            const alarms = await opcua.installAlarmMonitoring(session);
            const communication = `ns=1;s=${silentDevice}#Communication`;
            const listed = [];
            let listPhase;
            alarms.on("alarmChanged", (alarm) => {
                if (alarm.conditionId.toString() !== communication) return;
                listed.push({ active: alarm.fields.activeState.id.value,
                    acked: alarm.fields.ackedState.id.value, retain: alarm.getRetain() });
                if (listPhase) listPhase.poke();
            });
            const subscription = await session.createSubscription2({
                requestedPublishingInterval: 100, requestedLifetimeCount: 600,
                requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 0,
                publishingEnabled: true, priority: 1,
            });
            const events = [];
            let phase;
            const item = await subscription.monitor(
                { nodeId: "ns=0;i=2253", attributeId: AttributeIds.EventNotifier },
                { queueSize: 1000, filter: opcua.constructEventFilter(names) },
                TimestampsToReturn.Both);
            item.on("changed", (values) => {
                events.push(Object.fromEntries(names.map((n, i) => [n, values[i].value])));
                if (phase) phase.poke();
            });
            const of = (id) => events.filter((e) => e.ConditionId &&
                e.ConditionId.toString() === `ns=1;s=${id}`);
            const states = (id) => of(id).map((e) => e["ActiveState.Id"]);

            phase = until(() => states(`${silentDevice}#Communication`).includes(false) &&
                states(`${silentDevice}#Communication`).indexOf(true) >= 0 &&
                states(`${silentDevice}#Communication`).lastIndexOf(false) >
                    states(`${silentDevice}#Communication`).indexOf(true),
            DEADLINE, "the silent device raised and cleared");
            await phase.done;
            const raised = of(`${silentDevice}#Communication`).find((e) => e["ActiveState.Id"]);
            assert.equal(raised.SourceName, silentDevice);

            // The alarm list had it active and unacknowledged; acknowledged through the list, it
            // stays listed (unconfirmed) until it is confirmed.
            listPhase = until(() => listed.some((l) => l.active && !l.acked), DEADLINE,
                "the silent device in the alarm list");
            listPhase.poke();
            await listPhase.done;
            const alarm = alarms.alarms().find((a) => a.conditionId.toString() === communication);
            listPhase = until(() => listed.length && listed[listed.length - 1].acked, DEADLINE,
                "the acknowledgement in the alarm list");
            assert.equal((await alarm.acknowledge(session, "seen by the operator")).value,
                StatusCodes.Good.value);
            await listPhase.done;
            assert.equal(listed[listed.length - 1].retain, true);
            assert.equal((await alarm.acknowledge(session, "again")).value,
                StatusCodes.BadConditionBranchAlreadyAcked.value);

            // The fields the list selected, learnt from the type tree.
            const fields = await opcua.extractConditionFields(session, "ExclusiveLimitAlarmType");
            for (const f of ["EventId", "Severity", "Message", "Time", "ConditionName", "BranchId",
                "Retain", "EnabledState.Id", "ActiveState.Id", "AckedState.Id",
                "ConfirmedState.Id", "Quality", "LastSeverity", "Comment", "ClientUserId",
                "HighLimit", "LowLimit", "LimitState.CurrentState.Id"]) {
                assert.ok(fields.includes(f), f);
            }

            // The condition as a node: under its device by HasCondition, its fields readable.
            const below = await session.browse({ nodeId: `ns=1;s=${silentDevice}`,
                referenceTypeId: "HasCondition", browseDirection: opcua.BrowseDirection.Forward,
                resultMask: 63 });
            assert.deepEqual(below.references.map((r) => r.nodeId.toString()), [communication]);
            assert.equal(below.references[0].typeDefinition.toString(), "ns=0;i=11753");
            const read = async (field) => (await session.read({
                nodeId: `${communication}/${field}`, attributeId: AttributeIds.Value }));
            assert.equal((await read("AckedState/Id")).value.value, true);
            assert.equal((await read("ConfirmedState/Id")).value.value, false);
            assert.equal((await read("EnabledState/Id")).value.value, true);
            assert.equal((await read("Severity")).value.value, 900);
            assert.equal((await read("Comment")).value.value.text, "seen by the operator");


            phase = until(() => of(`${rampChannel}#Range`).some((e) =>
                e["LimitState.CurrentState"] && e["LimitState.CurrentState"].text === "High"),
            DEADLINE, "the ramp above its range");
            await phase.done;
            const high = of(`${rampChannel}#Range`).find((e) =>
                e["LimitState.CurrentState"] && e["LimitState.CurrentState"].text === "High");
            assert.equal(high.HighLimit, 10);

            // Nothing acknowledged: every condition that was active is still retained.
            const before = events.length;
            phase = until(() => events.slice(before).some((e) =>
                e.EventType.toString() === "ns=0;i=2788"), DEADLINE, "the refresh");
            assert.equal((await opcua.callConditionRefresh(session, subscription.subscriptionId))
                .value, StatusCodes.Good.value);
            await phase.done;
            const refresh = events.slice(before);
            const start = refresh.findIndex((e) => e.EventType.toString() === "ns=0;i=2787");
            const end = refresh.findIndex((e) => e.EventType.toString() === "ns=0;i=2788");
            assert.ok(start >= 0 && end > start);
            const between = refresh.slice(start + 1, end).map((e) => e.ConditionId.toString());
            assert.ok(between.includes(`ns=1;s=${silentDevice}#Communication`));
            assert.ok(between.includes(`ns=1;s=${rampChannel}#Range`));
            assert.ok(refresh.slice(start + 1, end).every((e) => e.Retain === true));

            // Disabled, it says so and gives no state; enabled again, it reports afresh.
            const method = async (name) => (await session.call({ objectId: communication,
                methodId: await session.findMethodId(communication, name),
                inputArguments: [] })).statusCode;
            assert.equal((await method("Disable")).value, StatusCodes.Good.value);
            assert.equal((await method("Disable")).value,
                StatusCodes.BadConditionAlreadyDisabled.value);
            assert.equal((await read("EnabledState/Id")).value.value, false);
            assert.equal((await read("Severity")).statusCode.value,
                StatusCodes.BadConditionDisabled.value);
            assert.equal((await method("Enable")).value, StatusCodes.Good.value);
            assert.equal((await method("Enable")).value,
                StatusCodes.BadConditionAlreadyEnabled.value);
            assert.equal((await read("EnabledState/Id")).value.value, true);
            await subscription.terminate();
            await session.close();
        } finally {
            if (client) await client.disconnect();
            await server.kill();
        }

        const again = new RealServer("opc.tcp://127.0.0.1:0", busFile, server.folder);
        client = undefined;
        try {
            const connected = await connect(await again.endpoint());
            client = connected.client;
            const fields = ["EventType", "SourceName", "ConditionId", "ActiveState.Id"];
            const history = async (nodeId) => {
                const response = await connected.session.historyRead(new opcua.HistoryReadRequest({
                    historyReadDetails: new opcua.ReadEventDetails({
                        startTime: new Date(Date.now() - 3600000),
                        endTime: new Date(Date.now() + 3600000),
                        filter: opcua.constructEventFilter(fields) }),
                    timestampsToReturn: TimestampsToReturn.Both, nodesToRead: [{ nodeId }] }));
                const result = response.results[0];
                assert.equal(result.statusCode.value, StatusCodes.Good.value, nodeId);
                return result.historyData.events.map((e) =>
                    Object.fromEntries(fields.map((f, i) => [f, e.eventFields[i].value])));
            };
            const communication = `ns=1;s=${silentDevice}#Communication`;
            const states = (events) => events.filter((e) => e.ConditionId &&
                e.ConditionId.toString() === communication).map((e) => e["ActiveState.Id"]);
            const all = await history("ns=0;i=2253");
            assert.ok(states(all).indexOf(true) >= 0 &&
                states(all).lastIndexOf(false) > states(all).indexOf(true), states(all).join());
            // Started, stopped, started again: the status changes of both runs.
            const status = all.filter((e) => e.EventType.toString() === "ns=0;i=11446");
            assert.ok(status.length >= 3, String(status.length));
            const own = await history(`ns=1;s=${silentDevice}`);
            assert.deepEqual(states(own), states(all));
            assert.ok(own.every((e) => e.SourceName.startsWith(silentDevice)));
        } finally {
            if (client) await client.disconnect();
            await again.kill();
        }
    });
