// The kit's class object: what a server registers with COM for its CLSID. Here clients are OPC
// UA clients, so registering the object starts the OPC UA endpoint over the address space and
// revoking it stops the endpoint. One per process, living as long as the process; registration
// and revocation come from the thread that owns the server object, LockServer and the reference
// count from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win/com.h"

namespace opckit {

class AddressSpace;
namespace ua {
class Server;
}
namespace sparkplug {
class Publisher;
}

class OPCServerFactory : public IClassFactory, public IServedClassObject {
  public:
    explicit OPCServerFactory(AddressSpace& space);
    ~OPCServerFactory();
    OPCServerFactory(const OPCServerFactory&) = delete;
    OPCServerFactory& operator=(const OPCServerFactory&) = delete;

    // IUnknown. The reference count is kept for COM's sake; the object is never deleted by it.
    HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IClassFactory. There is no OPC DA (COM) server object on this platform: clients reach the
    // address space through the OPC UA endpoint, so CreateInstance refuses.
    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override;
    // Keeps COM's server process count once the object is marked registered for the process;
    // before that there is no process to keep alive and it does nothing.
    HRESULT LockServer(BOOL fLock) override;

    // IServedClassObject: starts the endpoint at opckit::ua::endpointFromEnvironment(), saying
    // so in the operator log and printing its URL on standard output (not under the journal);
    // when it cannot listen (for example the port is taken), logs why and fails with E_FAIL.
    // Either way it starts the Sparkplug publisher when one is configured. onRevoke stops both.
    HRESULT onRegister(REFCLSID rclsid) override;
    void onRevoke() override;

    // Marks the object as registered for the process, so that LockServer keeps COM's count.
    void setRegisteredForProcess(bool registered) { registeredForProcess.store(registered); }
    bool isServing() const;
    // The endpoint's URL and port while it serves (the port it really listens on).
    std::string endpointUrl() const;
    std::uint16_t endpointPort() const;

  private:
    AddressSpace& space;
    std::atomic<ULONG> references{0};
    std::atomic<bool> registeredForProcess{false};
    mutable std::mutex endpointLock;
    std::unique_ptr<ua::Server> endpoint;
    std::unique_ptr<sparkplug::Publisher> publisher;
};

}  // namespace opckit
