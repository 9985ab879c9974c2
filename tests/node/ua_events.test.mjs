// Events through node-opcua-client: an event monitored item on the Server object with the
// filter node-opcua builds, ConditionRefresh bracketing the active conditions with
// RefreshStart and RefreshEnd, a USB device's communication condition raised, acknowledged,
// confirmed and cleared, SetTriggering, and a bad filter answered with its result.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { TestServer, connect, opcua, AttributeIds, StatusCodes, TimestampsToReturn, DataType,
    until } from "./ua_helpers.mjs";

let server;
before(async () => { server = await TestServer.start(["--period", "100"]); });
after(async () => { if (server) await server.stop(); });

const fields = ["EventType", "SourceName", "Message", "Severity"];

async function eventSubscription(session) {
    return session.createSubscription2({
        requestedPublishingInterval: 100, requestedLifetimeCount: 100,
        requestedMaxKeepAliveCount: 10, maxNotificationsPerPublish: 0, publishingEnabled: true,
        priority: 1,
    });
}

test("ConditionRefresh brackets the active conditions on the Server object's events", async () => {
    const { client, session } = await connect(server.endpoint);
    const subscription = await eventSubscription(session);
    const events = [];
    let phase = until(() => events.length >= 2, 10000, "refresh brackets");
    const item = await subscription.monitor(
        { nodeId: "ns=0;i=2253", attributeId: AttributeIds.EventNotifier },
        { queueSize: 10, filter: opcua.constructEventFilter(fields) }, TimestampsToReturn.Both);
    item.on("changed", (values) => { events.push(values); phase.poke(); });

    const result = await session.call({
        objectId: "ns=0;i=2782", methodId: "ns=0;i=3875",
        inputArguments: [{ dataType: DataType.UInt32, value: subscription.subscriptionId }],
    });
    assert.equal(result.statusCode.value, StatusCodes.Good.value);
    await phase.done;
    // No device condition is active here: the brackets come back to back.
    assert.deepEqual(events.map((e) => e[0].value.toString()), ["ns=0;i=2787", "ns=0;i=2788"]);
    assert.equal(events[0][1].value, "Server");

    // node-opcua's own helper finds the method by its browse path on ConditionType.
    phase = until(() => events.length >= 4, 10000, "second refresh");
    assert.equal((await opcua.callConditionRefresh(session, subscription.subscriptionId)).value,
        StatusCodes.Good.value);
    await phase.done;

    const wrong = await session.call({
        objectId: "ns=0;i=2782", methodId: "ns=0;i=3875",
        inputArguments: [{ dataType: DataType.UInt32, value: subscription.subscriptionId + 100 }],
    });
    assert.equal(wrong.statusCode.value, StatusCodes.BadSubscriptionIdInvalid.value);
    const other = await session.call({ objectId: "ns=0;i=2253", methodId: "ns=0;i=11492",
        inputArguments: [{ dataType: DataType.UInt32, value: subscription.subscriptionId }] });
    assert.equal(other.statusCode.value, StatusCodes.BadMethodInvalid.value);

    await subscription.terminate();
    await session.close();
    await client.disconnect();
});

test("a bad where clause is refused with the element's result", async () => {
    const { client, session } = await connect(server.endpoint);
    const subscription = await eventSubscription(session);
    const filter = opcua.constructEventFilter(fields);
    filter.whereClause = new opcua.ContentFilter({ elements: [{
        // Views are not served, so no event is in one.
        filterOperator: opcua.FilterOperator.InView,
        filterOperands: [
            new opcua.LiteralOperand({ value: { dataType: DataType.NodeId,
                value: opcua.resolveNodeId("ns=0;i=87") } }),
        ],
    }] });
    const response = await session.createMonitoredItems({
        subscriptionId: subscription.subscriptionId, timestampsToReturn: TimestampsToReturn.Both,
        itemsToCreate: [{
            itemToMonitor: { nodeId: "ns=0;i=2253", attributeId: AttributeIds.EventNotifier },
            monitoringMode: opcua.MonitoringMode.Reporting,
            requestedParameters: { clientHandle: 1, queueSize: 10, filter, samplingInterval: 0 },
        }],
    });
    const created = response.results[0];
    assert.equal(created.statusCode.value, StatusCodes.BadMonitoredItemFilterInvalid.value);
    assert.equal(created.filterResult.whereClauseResult.elementResults[0].statusCode.value,
        StatusCodes.BadFilterOperatorUnsupported.value);

    // A sampling item linked to a reporting one: accepted by SetTriggering.
    const items = await session.createMonitoredItems({
        subscriptionId: subscription.subscriptionId, timestampsToReturn: TimestampsToReturn.Both,
        itemsToCreate: [1, 2].map((clientHandle) => ({
            itemToMonitor: { nodeId: `ns=1;s=FT100.dev2.ch${clientHandle}.value`,
                attributeId: AttributeIds.Value },
            monitoringMode: clientHandle === 1 ? opcua.MonitoringMode.Reporting
                : opcua.MonitoringMode.Sampling,
            requestedParameters: { clientHandle, queueSize: 1, samplingInterval: 100 },
        })),
    });
    const [trigger, linked] = items.results.map((r) => r.monitoredItemId);
    const linkedResult = await session.setTriggering({ subscriptionId: subscription.subscriptionId,
        triggeringItemId: trigger, linksToAdd: [linked, 9999], linksToRemove: [] });
    assert.deepEqual(linkedResult.addResults.map((s) => s.value),
        [StatusCodes.Good.value, StatusCodes.BadMonitoredItemIdInvalid.value]);

    await subscription.terminate();
    await session.close();
    await client.disconnect();
});

test("a USB device lost raises its condition; acknowledged, confirmed, cleared", async () => {
    const { client, session } = await connect(server.endpoint);
    const subscription = await eventSubscription(session);
    const names = ["EventId", "EventType", "SourceName", "Severity", "ConditionId",
        "ActiveState.Id", "AckedState.Id", "ConfirmedState.Id", "Retain"];
    const conditionId = "ns=1;s=FT100#Communication";
    const seen = [];
    let phase;
    const item = await subscription.monitor(
        { nodeId: "ns=0;i=2253", attributeId: AttributeIds.EventNotifier },
        { queueSize: 100, filter: opcua.constructEventFilter(names) }, TimestampsToReturn.Both);
    item.on("changed", (values) => {
        const e = Object.fromEntries(names.map((n, i) => [n, values[i].value]));
        if (e.ConditionId && e.ConditionId.toString() === conditionId) seen.push(e);
        if (phase) phase.poke();
    });
    const last = () => seen[seen.length - 1];

    phase = until(() => seen.length && last()["ActiveState.Id"] === true, 20000, "raised");
    await server.command("unplug FT100");
    await phase.done;
    assert.equal(last().Severity, 900);
    assert.equal(last().SourceName, "FT100");
    assert.equal(last()["AckedState.Id"], false);

    const wrong = await opcua.acknowledgeCondition(session, conditionId, Buffer.alloc(16, 7),
        "not this one");
    assert.equal(wrong.value, StatusCodes.BadEventIdUnknown.value);
    phase = until(() => last()["AckedState.Id"] === true, 20000, "acknowledged");
    assert.equal((await opcua.acknowledgeCondition(session, conditionId, last().EventId, "seen"))
        .value, StatusCodes.Good.value);
    await phase.done;
    const again = await opcua.acknowledgeCondition(session, conditionId, last().EventId, "again");
    assert.equal(again.value, StatusCodes.BadConditionBranchAlreadyAcked.value);

    // A client that comes back refreshes: the active condition between the brackets.
    const before = seen.length;
    phase = until(() => seen.length > before, 20000, "refreshed");
    assert.equal((await opcua.callConditionRefresh(session, subscription.subscriptionId)).value,
        StatusCodes.Good.value);
    await phase.done;
    assert.equal(last()["ActiveState.Id"], true);

    phase = until(() => last()["ActiveState.Id"] === false, 20000, "cleared");
    await server.command("plug FT100");
    await phase.done;
    assert.equal(last().Retain, true);  // still to be confirmed
    phase = until(() => last()["ConfirmedState.Id"] === true, 20000, "confirmed");
    assert.equal((await opcua.confirmCondition(session, conditionId, last().EventId, "done"))
        .value, StatusCodes.Good.value);
    await phase.done;
    assert.equal(last().Retain, false);

    await subscription.terminate();
    await session.close();
    await client.disconnect();
});
