/*
 * Tests the COM layer: GUID text conversion, the apartment count of a thread, the class table and
 * the lock count of the server process. A recording class object counts the calls and references
 * it receives, so a test can see what registration, lookup and revocation do to it. Registration
 * is refused on a thread without an apartment, so the class table tests run in a fixture that
 * opens one first. The fixture also clears injected failures afterwards, because they are kept
 * outside the test object and would reach the next test.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/win/com.h"
#include "platform/win/com_test_seam.h"

namespace {

const CLSID kClass = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// A class object that records what COM does with it.
class RecordingClassObject : public IClassFactory, public IServedClassObject {
  public:
    // The out parameter is untyped, so the casts matter: they select the base whose function table
    // the caller will use. IUnknown is answered through IClassFactory, which is the same pointer
    // unknown() hands out.
    HRESULT QueryInterface(REFIID riid, void** out) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *out = static_cast<IClassFactory*>(this);
        } else if (riid == IID_IServedClassObject && served) {
            *out = static_cast<IServedClassObject*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    // The count is a plain record starting at 0. Reaching 0 deletes nothing, since the tests keep
    // the object on their stack and read the count afterwards.
    ULONG AddRef() override { return ++references; }
    ULONG Release() override { return --references; }
    HRESULT CreateInstance(IUnknown*, REFIID, void**) override { return E_NOTIMPL; }
    HRESULT LockServer(BOOL) override { return S_OK; }
    // The call is recorded before the result is given, so a failing start still counts as a
    // registration attempt.
    HRESULT onRegister(REFCLSID clsid) override {
        registeredAs = clsid;
        ++registrations;
        return registerResult;
    }
    void onRevoke() override { ++revocations; }
    IUnknown* unknown() { return static_cast<IClassFactory*>(this); }

    // When false, QueryInterface denies IServedClassObject and the object passes for an ordinary
    // class factory.
    bool served = true;
    HRESULT registerResult = S_OK;
    ULONG references = 0;
    int registrations = 0;
    int revocations = 0;
    CLSID registeredAs{};
};

// Each test leaves its thread's apartment as it found it.
class ComTest : public ::testing::Test {
  protected:
    // S_OK, not S_FALSE, is demanded: a thread still initialised by an earlier test fails here.
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
    void TearDown() override {
        CoUninitialize();
        // S_OK means no injected failure. A test may therefore end with a failure still set.
        win::failCoInitializeEx(S_OK);
        win::failCoRegisterClassObject(S_OK);
    }
};

TEST(Guid, ConvertsBetweenTextAndGuidInRegistryForm) {
    CLSID parsed{};
    // Hex digits are read in either case, while StringFromCLSID writes capitals, so the text comes
    // back different from the one parsed.
    ASSERT_EQ(CLSIDFromString(u"{63d5f432-CFE4-11d1-B2C8-0060083ba1fb}", &parsed), S_OK);
    EXPECT_EQ(parsed.Data1, 0x63D5F432u);
    EXPECT_EQ(parsed.Data4[7], 0xFB);
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(parsed, &text), S_OK);
    EXPECT_EQ(std::u16string(text), u"{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}");
    CoTaskMemFree(text);

    // In order: empty, no braces, one digit short, a hyphen one place late, G as a digit, a
    // character after the brace, and a plain name.
    for (const char16_t* bad :
         {u"", u"63D5F432-CFE4-11D1-B2C8-0060083BA1FB", u"{63D5F432-CFE4-11D1-B2C8-0060083BA1F}",
          u"{63D5F432-CFE4-11D1-B2C80-060083BA1FB}", u"{63D5F432-CFE4-11D1-B2C8-0060083BA1FG}",
          u"{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}x", u"Orvex.Telvane"}) {
        EXPECT_EQ(CLSIDFromString(bad, &parsed), CO_E_CLASSSTRING) << std::string(bad, bad + 3);
    }
    EXPECT_EQ(CLSIDFromString(nullptr, &parsed), E_INVALIDARG);
}

TEST(Apartment, CountsInitialisationsPerThreadAndRefusesAModelChange) {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    // A refused model change is not counted. The two successful calls above, S_FALSE included,
    // need the two CoUninitialize calls below before the thread may choose another model.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    HRESULT other = E_FAIL;
    std::thread([&] {
        other = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        CoUninitialize();
    }).join();
    EXPECT_EQ(other, S_OK);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
}

// A plain TEST, as the fixture would initialise the thread.
TEST(ClassTable, RegistrationNeedsAnInitialisedThread) {
    RecordingClassObject object;
    DWORD cookie = 0;
    EXPECT_EQ(
        CoRegisterClassObject(kClass, object.unknown(), CLSCTX_SERVER, REGCLS_MULTIPLEUSE, &cookie),
        CO_E_NOTINITIALIZED);
    EXPECT_EQ(object.registrations, 0);
}

TEST_F(ComTest, RegisteredObjectsAreServedFoundAndRevokedOnce) {
    RecordingClassObject object;
    DWORD cookie = 0;
    ASSERT_EQ(
        CoRegisterClassObject(kClass, object.unknown(), CLSCTX_SERVER, REGCLS_MULTIPLEUSE, &cookie),
        S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(object.registrations, 1);
    EXPECT_TRUE(object.registeredAs == kClass);
    EXPECT_EQ(object.references, 1u);  // the table's own reference

    IClassFactory* found = nullptr;
    ASSERT_EQ(CoGetClassObject(kClass, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&found)),
              S_OK);
    EXPECT_EQ(found, static_cast<IClassFactory*>(&object));
    // Lookup gave the caller a reference of its own. Without this release the count would be 1,
    // not 0, after the revocation.
    found->Release();

    DWORD second = 0;
    EXPECT_EQ(
        CoRegisterClassObject(kClass, object.unknown(), CLSCTX_SERVER, REGCLS_MULTIPLEUSE, &second),
        CO_E_OBJISREG);
    // The duplicate is refused before the object hears of it.
    EXPECT_EQ(object.registrations, 1);

    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(object.revocations, 1);
    EXPECT_EQ(object.references, 0u);
    EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
    EXPECT_EQ(CoGetClassObject(kClass, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown,
                               reinterpret_cast<void**>(&found)),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object.revocations, 1);
}

TEST_F(ComTest, AFailingStartFailsTheRegistration) {
    RecordingClassObject object;
    object.registerResult = static_cast<HRESULT>(0x80072740u);  // address in use
    DWORD cookie = 0;
    EXPECT_EQ(
        CoRegisterClassObject(kClass, object.unknown(), CLSCTX_SERVER, REGCLS_MULTIPLEUSE, &cookie),
        object.registerResult);
    // The reference taken for the failed registration is given back.
    EXPECT_EQ(object.references, 0u);
    void* found = nullptr;
    EXPECT_EQ(CoGetClassObject(kClass, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown, &found),
              REGDB_E_CLASSNOTREG);

    // registerResult still holds the error, so the success below shows that onRegister was not
    // asked.
    object.served = false;  // an ordinary class object has no start to fail
    ASSERT_EQ(
        CoRegisterClassObject(kClass, object.unknown(), CLSCTX_SERVER, REGCLS_MULTIPLEUSE, &cookie),
        S_OK);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(object.revocations, 0);
}

TEST_F(ComTest, InjectedFailuresAreReturnedWithoutSideEffects) {
    win::failCoInitializeEx(E_OUTOFMEMORY);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), E_OUTOFMEMORY);
    win::failCoInitializeEx(S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);  // the count was kept
    CoUninitialize();

    RecordingClassObject object;
    DWORD cookie = 0;
    win::failCoRegisterClassObject(E_FAIL);
    EXPECT_EQ(
        CoRegisterClassObject(kClass, object.unknown(), CLSCTX_SERVER, REGCLS_MULTIPLEUSE, &cookie),
        E_FAIL);
    // The injected error comes back before the object is touched. TearDown clears it.
    EXPECT_EQ(object.registrations, 0);
    EXPECT_EQ(object.references, 0u);
}

TEST(ServerProcess, CountsLocksAndNeverGoesBelowZero) {
    EXPECT_EQ(CoAddRefServerProcess(), 1u);
    EXPECT_EQ(CoAddRefServerProcess(), 2u);
    EXPECT_EQ(CoReleaseServerProcess(), 1u);
    EXPECT_EQ(CoReleaseServerProcess(), 0u);
    // Releasing at 0 stays at 0; an unsigned count would otherwise wrap to its largest value.
    EXPECT_EQ(CoReleaseServerProcess(), 0u);
}

}  // namespace
