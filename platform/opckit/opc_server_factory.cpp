#include "platform/opckit/opc_server_factory.h"

#include <cstdio>
#include <exception>

#include "platform/log/log.h"
#include "platform/opckit/address_space.h"
#include "platform/opckit/sparkplug/publisher.h"
#include "platform/opckit/ua/ua_server.h"

namespace opckit {

OPCServerFactory::OPCServerFactory(AddressSpace& space) : space(space) {}

OPCServerFactory::~OPCServerFactory() {
    onRevoke();
}

HRESULT OPCServerFactory::QueryInterface(REFIID riid, void** ppvObject) {
    if (ppvObject == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *ppvObject = static_cast<IClassFactory*>(this);
    } else if (riid == IID_IServedClassObject) {
        *ppvObject = static_cast<IServedClassObject*>(this);
    } else {
        *ppvObject = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG OPCServerFactory::AddRef() {
    return ++references;
}

ULONG OPCServerFactory::Release() {
    ULONG count = references.load();
    while (count > 0 && !references.compare_exchange_weak(count, count - 1)) {
    }
    return count > 0 ? count - 1 : 0;
}

HRESULT OPCServerFactory::CreateInstance(IUnknown* pUnkOuter, REFIID, void** ppvObject) {
    if (ppvObject == nullptr) {
        return E_POINTER;
    }
    *ppvObject = nullptr;
    return pUnkOuter != nullptr ? CLASS_E_NOAGGREGATION : E_NOINTERFACE;
}

HRESULT OPCServerFactory::LockServer(BOOL fLock) {
    if (registeredForProcess.load()) {
        if (fLock) {
            CoAddRefServerProcess();
        } else {
            CoReleaseServerProcess();
        }
    }
    return S_OK;
}

HRESULT OPCServerFactory::onRegister(REFCLSID) {
    std::lock_guard<std::mutex> guard(endpointLock);
    if (publisher == nullptr) {
        publisher = sparkplug::Publisher::startFromEnvironment(space);
    }
    if (endpoint != nullptr) {
        return S_OK;
    }
    auto server = std::make_unique<ua::Server>(space);
    if (&space == &getAddressSpace()) {
        server->serveDiagnostics(getDiagnosticsSpace());  // the one that shares its lock
    }
    const std::string url = ua::endpointFromEnvironment();
    std::string error;
    bool started = false;
    try {
        started = server->start(url, error);
    } catch (const std::exception& failure) {
        // A class object answers COM with HRESULTs; nothing may escape into the caller.
        error = failure.what();
    }
    if (!started) {
        tlog::error("OPC UA endpoint %s cannot start: %s", url.c_str(), error.c_str());
        return E_FAIL;
    }
    tlog::info("OPC UA endpoint listening at %s", server->endpointUrl().c_str());
    // The line scripts wait for; under the journal the log line above says it already.
    if (!tlog::toJournal()) {
        std::printf("OPC UA endpoint: %s\n", server->endpointUrl().c_str());
        std::fflush(stdout);
    }
    endpoint = std::move(server);
    return S_OK;
}

void OPCServerFactory::onRevoke() {
    std::unique_ptr<ua::Server> stopping;
    std::unique_ptr<sparkplug::Publisher> stoppingPublisher;
    {
        std::lock_guard<std::mutex> guard(endpointLock);
        stopping = std::move(endpoint);
        stoppingPublisher = std::move(publisher);
    }
    stoppingPublisher.reset();
    if (stopping != nullptr) {
        const std::string url = stopping->endpointUrl();
        stopping->stop();
        tlog::info("OPC UA endpoint %s stopped", url.c_str());
    }
}

bool OPCServerFactory::isServing() const {
    std::lock_guard<std::mutex> guard(endpointLock);
    return endpoint != nullptr && endpoint->running();
}

std::string OPCServerFactory::endpointUrl() const {
    std::lock_guard<std::mutex> guard(endpointLock);
    return endpoint != nullptr ? endpoint->endpointUrl() : std::string();
}

std::uint16_t OPCServerFactory::endpointPort() const {
    std::lock_guard<std::mutex> guard(endpointLock);
    return endpoint != nullptr ? endpoint->port() : 0;
}

}  // namespace opckit
