// The FT_* / FTID_* entry points: each forwards to the active backend, chosen at first use.
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/d2xx/backend.h"

namespace d2xx {
namespace {

// Hands each driver call, arguments and status unchanged, to the one backend held in an atomic
// pointer. The first call that finds the pointer empty makes the choice from the environment, and
// concurrent first calls wait for it to finish. After that a call costs one atomic load and a
// virtual call. useBackend can replace the pointer at any time, but nothing sets it back to null.
// No lock is held while a backend works, so the callers' own ordering per handle is what counts.
std::atomic<Backend*> active{nullptr};
std::once_flag chosen;

void choose() {
    const char* busFile = std::getenv("TELVANE_SIMULATION");
    // An empty variable counts as unset. Only the chosen maker runs, so a simulated run never
    // builds the hardware backend.
    Backend* picked = (busFile != nullptr && *busFile != '\0') ? &makeSimulatorBackend(busFile)
                                                               : &makeHardwareBackend();
    // The exchange stores only over null. This matters when useBackend slips in after
    // activeBackend has seen null: a plain store would overwrite the backend just installed.
    Backend* none = nullptr;
    // A test may have installed its own backend before the first call; that one stays.
    active.compare_exchange_strong(none, picked);
}

}  // namespace

Backend& activeBackend() {
    Backend* b = active.load(std::memory_order_acquire);
    if (b != nullptr) {
        return *b;
    }
    std::call_once(chosen, choose);
    // Loaded again rather than taken from choose, since the exchange may have lost to useBackend.
    // Either way the pointer is no longer null here.
    return *active.load(std::memory_order_acquire);
}

// Only the address is kept, so the object must outlive every later call. Calls already under way
// finish on the previous backend, and handles it issued are not carried over to the new one.
void useBackend(Backend& backend) {
    active.store(&backend, std::memory_order_release);
}

}  // namespace d2xx

using d2xx::activeBackend;

FT_STATUS FT_CreateDeviceInfoList(LPDWORD count) {
    return activeBackend().createDeviceInfoList(count);
}
FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, LPDWORD count) {
    return activeBackend().getDeviceInfoList(list, count);
}
// No handle table is kept here: the handle is whatever the backend writes, and later calls with it
// must reach that same backend.
FT_STATUS FT_Open(int index, FT_HANDLE* handle) {
    return activeBackend().open(index, handle);
}
FT_STATUS FT_Close(FT_HANDLE handle) {
    return activeBackend().close(handle);
}
// The last parameter is unnamed because it is dropped; backends have no counterpart for it.
FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, FT_DEVICE* type, LPDWORD id, PCHAR serialNumber,
                           PCHAR description, LPVOID) {
    return activeBackend().getDeviceInfo(handle, type, id, serialNumber, description);
}
FT_STATUS FT_EEPROM_Read(FT_HANDLE handle, void* eepromData, DWORD eepromDataSize,
                         char* manufacturer, char* manufacturerId, char* description,
                         char* serialNumber) {
    return activeBackend().eepromRead(handle, eepromData, eepromDataSize, manufacturer,
                                      manufacturerId, description, serialNumber);
}
FT_STATUS FT_EEPROM_Program(FT_HANDLE handle, void* eepromData, DWORD eepromDataSize,
                            char* manufacturer, char* manufacturerId, char* description,
                            char* serialNumber) {
    return activeBackend().eepromProgram(handle, eepromData, eepromDataSize, manufacturer,
                                         manufacturerId, description, serialNumber);
}
FT_STATUS FT_EE_UASize(FT_HANDLE handle, LPDWORD size) {
    return activeBackend().userAreaSize(handle, size);
}
FT_STATUS FT_EE_UARead(FT_HANDLE handle, PUCHAR data, DWORD length, LPDWORD bytesRead) {
    return activeBackend().userAreaRead(handle, data, length, bytesRead);
}
// The data pointer is non-const in this signature, but the backend takes it as const, as it does
// for FT_Write.
FT_STATUS FT_EE_UAWrite(FT_HANDLE handle, PUCHAR data, DWORD length) {
    return activeBackend().userAreaWrite(handle, data, length);
}
FT_STATUS FT_Purge(FT_HANDLE handle, ULONG mask) {
    return activeBackend().purge(handle, mask);
}
FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, UCHAR milliseconds) {
    return activeBackend().setLatencyTimer(handle, milliseconds);
}
FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, ULONG inTransferSize, ULONG outTransferSize) {
    return activeBackend().setUsbParameters(handle, inTransferSize, outTransferSize);
}
FT_STATUS FT_SetBaudRate(FT_HANDLE handle, ULONG baudRate) {
    return activeBackend().setBaudRate(handle, baudRate);
}
FT_STATUS FT_SetFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR xon, UCHAR xoff) {
    return activeBackend().setFlowControl(handle, flowControl, xon, xoff);
}
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, ULONG readTimeoutMs, ULONG writeTimeoutMs) {
    return activeBackend().setTimeouts(handle, readTimeoutMs, writeTimeoutMs);
}
FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits,
                                    UCHAR parity) {
    return activeBackend().setDataCharacteristics(handle, wordLength, stopBits, parity);
}
FT_STATUS FT_ResetDevice(FT_HANDLE handle) {
    return activeBackend().resetDevice(handle);
}
FT_STATUS FT_Read(FT_HANDLE handle, LPVOID buffer, DWORD length, LPDWORD bytesRead) {
    return activeBackend().read(handle, buffer, length, bytesRead);
}
FT_STATUS FT_Write(FT_HANDLE handle, LPVOID buffer, DWORD length, LPDWORD bytesWritten) {
    return activeBackend().write(handle, buffer, length, bytesWritten);
}
// The status belongs to a separate set of codes and is not translated: 11 means
// FTID_FT232R_CHIPS_ONLY here but FT_EEPROM_READ_FAILED as an FT_STATUS.
FTID_STATUS FTID_GetChipIDFromHandle(FT_HANDLE handle, DWORD* chipId) {
    return activeBackend().chipId(handle, chipId);
}
