// What a registered server must leave behind: the registry hive its server object has written
// (built here independently of the code under test, from the published table of entries) and
// its class object in COM's class table. For tests of the server object and of the whole server.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/opckit/server_kind.h"
#include "platform/win/com.h"
#include "platform/win/registry_hive.h"
#include "tests/win/test_environment.h"

namespace registration {

inline win::RegistryValue text(std::u16string_view s) {
    win::RegistryValue value{win::REG_SZ, {}};
    for (const char16_t c : s) {
        value.data.push_back(static_cast<BYTE>(c & 0xFF));
        value.data.push_back(static_cast<BYTE>(c >> 8));
    }
    value.data.insert(value.data.end(), {0, 0});
    return value;
}

inline win::RegistryHive expected(const opckit::ServerAttributes& a,
                                  const std::u16string& executable) {
    win::RegistryHive hive;
    const std::u16string classKey = u"CLSID\\" + a.clsid;
    const auto set = [&](const std::u16string& key, const std::u16string& name,
                         const std::u16string& data) {
        hive.addKey(key);
        hive.keys[key][name] = text(data);
    };
    set(a.progId, u"", a.progId);
    set(a.progId + u"\\CLSID", u"", a.clsid);
    set(a.progId + u"\\OPC\\Vendor", u"", a.vendor);
    set(classKey, u"", a.progId);
    set(classKey, u"AppID", a.clsid);
    set(classKey + u"\\ProgID", u"", a.progId);
    set(classKey + u"\\LocalServer32", u"", executable);
    hive.addKey(classKey + u"\\Implemented Categories\\{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}");
    hive.addKey(classKey + u"\\Implemented Categories\\{CC603642-66D7-48F1-B69A-B625E73652D7}");
    return hive;
}

inline win::RegistryHive load(const std::string& file) {
    win::RegistryHive hive;
    std::string error;
    EXPECT_TRUE(win::parseRegistryHive(testing_env::readFile(file), hive, error))
        << file << ": " << error;
    return hive;
}

// True while a class object is registered for the CLSID (given in registry form).
inline bool classObjectRegistered(const std::u16string& clsidText) {
    CLSID clsid;
    CLSIDFromString(clsidText.c_str(), &clsid);
    IUnknown* found = nullptr;
    if (FAILED(CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown,
                                reinterpret_cast<void**>(&found)))) {
        return false;
    }
    found->Release();
    return true;
}

}  // namespace registration
