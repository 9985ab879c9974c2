// Arbitrary Call and SetTriggering requests on an open session that has a subscription with
// two monitored items (ids 1 and 2) and can make more, with one condition active
// (ns=1;s=FT100#Communication): the decoding of each method call and its arguments, the checks
// of the methods' signatures, the condition methods (Enable and Disable too), the condition's
// node browsed and read, and triggering links followed while publishing runs between records.
// Records as in fuzz_ua_decoder: a service index, a 16-bit length, the body.
#include <cstddef>
#include <cstdint>

#include "tests/serving/opcua/ua_requests.h"
#include "tests/serving/opcua/ua_test_client.h"

using namespace serving::opcua;

namespace {

const std::uint32_t kServices[] = {
    enc::CallRequest,
    enc::SetTriggeringRequest,
    enc::PublishRequest,
    enc::SetMonitoringModeRequest,
    enc::CreateMonitoredItemsRequest,
    enc::DeleteMonitoredItemsRequest,
    // The condition as a node: its fields and their browse paths.
    enc::BrowseRequest,
    enc::ReadRequest,
    enc::TranslateBrowsePathsToNodeIdsRequest,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    test::TestClient client(test::fuzzLimits());
    // A condition to call methods on: the USB device lost, seen from a client on this machine.
    client.space.keepJournal(1024);  // a ring that a run fills in microseconds, not milliseconds
    client.core->watchConditions(false);
    client.channel->setPeer("127.0.0.1:50000");
    client.session();
    client.installation.unplug("FT100");
    client.call(enc::CreateSubscriptionRequest, test::subscriptionBody());
    client.call(enc::CreateMonitoredItemsRequest,
                test::monitorBody(1, {NodeId::string(1, "FT100.dev2.ch1.value"),
                                      NodeId::string(1, "FT100.dev2.ch2.value")}));
    client.take();
    test::runServiceRecords(client, data, size, kServices, sizeof kServices / sizeof kServices[0]);
    return 0;
}
