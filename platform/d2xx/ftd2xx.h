// The FTDI D2XX driver and chip-ID library calls the system makes, declared from their
// documented behaviour. Every call goes to the backend chosen at first use (backend.h): the bus
// simulator when TELVANE_SIMULATION names a bus file, otherwise the real-hardware backend.
// All calls may be made from any thread; calls on one handle are serialised by the caller.
#pragma once

#include "platform/win/win_types.h"

using UCHAR = unsigned char;
using USHORT = unsigned short;
using PUCHAR = unsigned char*;
using PCHAR = char*;
using LPVOID = void*;
using LPDWORD = DWORD*;

// An open device. Opaque: only the backend that issued it knows what it stands for.
using FT_HANDLE = void*;
using FT_STATUS = ULONG;

enum : FT_STATUS {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_INVALID_BAUD_RATE = 7,
    FT_DEVICE_NOT_OPENED_FOR_ERASE = 8,
    FT_DEVICE_NOT_OPENED_FOR_WRITE = 9,
    FT_FAILED_TO_WRITE_DEVICE = 10,
    FT_EEPROM_READ_FAILED = 11,
    FT_EEPROM_WRITE_FAILED = 12,
    FT_EEPROM_ERASE_FAILED = 13,
    FT_EEPROM_NOT_PRESENT = 14,
    FT_EEPROM_NOT_PROGRAMMED = 15,
    FT_INVALID_ARGS = 16,
    FT_NOT_SUPPORTED = 17,
    FT_OTHER_ERROR = 18,
    FT_DEVICE_LIST_NOT_READY = 19,
};

// Device types reported by FT_GetDeviceInfo, the device list and the EEPROM header.
using FT_DEVICE = ULONG;
enum : FT_DEVICE {
    FT_DEVICE_BM = 0,
    FT_DEVICE_AM = 1,
    FT_DEVICE_100AX = 2,
    FT_DEVICE_UNKNOWN = 3,
    FT_DEVICE_2232C = 4,
    FT_DEVICE_232R = 5,
    FT_DEVICE_2232H = 6,
    FT_DEVICE_4232H = 7,
    FT_DEVICE_232H = 8,
    FT_DEVICE_X_SERIES = 9,
};

// Device list flags.
constexpr ULONG FT_FLAGS_OPENED = 1;
constexpr ULONG FT_FLAGS_HISPEED = 2;

// FT_Purge masks.
constexpr ULONG FT_PURGE_RX = 1;
constexpr ULONG FT_PURGE_TX = 2;

// FT_SetDataCharacteristics values.
constexpr UCHAR FT_BITS_7 = 7;
constexpr UCHAR FT_BITS_8 = 8;
constexpr UCHAR FT_STOP_BITS_1 = 0;
constexpr UCHAR FT_STOP_BITS_2 = 2;
constexpr UCHAR FT_PARITY_NONE = 0;
constexpr UCHAR FT_PARITY_ODD = 1;
constexpr UCHAR FT_PARITY_EVEN = 2;
constexpr UCHAR FT_PARITY_MARK = 3;
constexpr UCHAR FT_PARITY_SPACE = 4;

// FT_SetFlowControl modes.
constexpr USHORT FT_FLOW_NONE = 0x0000;
constexpr USHORT FT_FLOW_RTS_CTS = 0x0100;
constexpr USHORT FT_FLOW_DTR_DSR = 0x0200;
constexpr USHORT FT_FLOW_XON_XOFF = 0x0400;

// One entry of the device information list. On 32-bit Windows it is 100 bytes; here the
// handle is 8 bytes wide, so the entry is 104.
struct FT_DEVICE_LIST_INFO_NODE {
    ULONG Flags;  // FT_FLAGS_OPENED when open, by this process or another
    ULONG Type;   // FT_DEVICE
    ULONG ID;     // vendor id in the high half, product id in the low half
    DWORD LocId;  // where on the USB tree the chip sits
    char SerialNumber[16];
    char Description[64];
    FT_HANDLE ftHandle;  // the handle when this process has it open, else null
};

// The part every EEPROM structure begins with; deviceType must be set by the caller of
// FT_EEPROM_Read / FT_EEPROM_Program and must match the chip.
struct FT_EEPROM_HEADER {
    FT_DEVICE deviceType;
    WORD VendorId;
    WORD ProductId;
    UCHAR SerNumEnable;
    WORD MaxPower;  // mA
    UCHAR SelfPowered;
    UCHAR RemoteWakeup;
    UCHAR PullDownEnable;
};
static_assert(sizeof(FT_EEPROM_HEADER) == 16, "EEPROM header layout");

struct FT_EEPROM_232R {
    FT_EEPROM_HEADER common;
    UCHAR IsHighCurrent;
    UCHAR UseExtOsc;
    UCHAR InvertTXD;
    UCHAR InvertRXD;
    UCHAR InvertRTS;
    UCHAR InvertCTS;
    UCHAR InvertDTR;
    UCHAR InvertDSR;
    UCHAR InvertDCD;
    UCHAR InvertRI;
    UCHAR Cbus0;
    UCHAR Cbus1;
    UCHAR Cbus2;
    UCHAR Cbus3;
    UCHAR Cbus4;
    UCHAR DriverType;
};
static_assert(sizeof(FT_EEPROM_232R) == 32, "232R EEPROM layout");

struct FT_EEPROM_232H {
    FT_EEPROM_HEADER common;
    UCHAR ACSlowSlew;
    UCHAR ACSchmittInput;
    UCHAR ACDriveCurrent;
    UCHAR ADSlowSlew;
    UCHAR ADSchmittInput;
    UCHAR ADDriveCurrent;
    UCHAR Cbus0;
    UCHAR Cbus1;
    UCHAR Cbus2;
    UCHAR Cbus3;
    UCHAR Cbus4;
    UCHAR Cbus5;
    UCHAR Cbus6;
    UCHAR Cbus7;
    UCHAR Cbus8;
    UCHAR Cbus9;
    UCHAR FT1248Cpol;
    UCHAR FT1248Lsb;
    UCHAR FT1248FlowControl;
    UCHAR IsFifo;
    UCHAR IsFifoTar;
    UCHAR IsFastSer;
    UCHAR IsFT1248;
    UCHAR PowerSaveEnable;
    UCHAR DriverType;
};
static_assert(sizeof(FT_EEPROM_232H) == 44, "232H EEPROM layout");

// Device list. FT_CreateDeviceInfoList counts the attached devices. FT_GetDeviceInfoList
// fills `list`; on entry *count holds the room of `list` in entries (the count from
// FT_CreateDeviceInfoList), on return the number of entries written. It never writes past that
// room, even when devices arrived in between.
FT_STATUS FT_CreateDeviceInfoList(LPDWORD count);
FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, LPDWORD count);

// Opens the device at `index` of the current device list.
FT_STATUS FT_Open(int index, FT_HANDLE* handle);
FT_STATUS FT_Close(FT_HANDLE handle);

// Type, id (vendor << 16 | product), serial (16 bytes) and description (64 bytes) of an open
// device; each out pointer may be null. `reserved` is unused.
FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, FT_DEVICE* type, LPDWORD id, PCHAR serialNumber,
                           PCHAR description, LPVOID reserved);

// EEPROM: `eepromData` points at an FT_EEPROM_232R or FT_EEPROM_232H (per its header's
// deviceType) of `eepromDataSize` bytes; the four strings are buffers of 64 bytes.
FT_STATUS FT_EEPROM_Read(FT_HANDLE handle, void* eepromData, DWORD eepromDataSize,
                         char* manufacturer, char* manufacturerId, char* description,
                         char* serialNumber);
FT_STATUS FT_EEPROM_Program(FT_HANDLE handle, void* eepromData, DWORD eepromDataSize,
                            char* manufacturer, char* manufacturerId, char* description,
                            char* serialNumber);

// The EEPROM user area: the free bytes after the strings.
FT_STATUS FT_EE_UASize(FT_HANDLE handle, LPDWORD size);
FT_STATUS FT_EE_UARead(FT_HANDLE handle, PUCHAR data, DWORD length, LPDWORD bytesRead);
FT_STATUS FT_EE_UAWrite(FT_HANDLE handle, PUCHAR data, DWORD length);

// Line set-up.
FT_STATUS FT_Purge(FT_HANDLE handle, ULONG mask);
FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, UCHAR milliseconds);
FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, ULONG inTransferSize, ULONG outTransferSize);
FT_STATUS FT_SetBaudRate(FT_HANDLE handle, ULONG baudRate);
FT_STATUS FT_SetFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR xon, UCHAR xoff);
FT_STATUS FT_SetTimeouts(FT_HANDLE handle, ULONG readTimeoutMs, ULONG writeTimeoutMs);
FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits,
                                    UCHAR parity);
FT_STATUS FT_ResetDevice(FT_HANDLE handle);

// Byte transfer. FT_Read waits until `length` bytes arrived or the read timeout ran out and
// reports how many it got; FT_Write the same for sending.
FT_STATUS FT_Read(FT_HANDLE handle, LPVOID buffer, DWORD length, LPDWORD bytesRead);
FT_STATUS FT_Write(FT_HANDLE handle, LPVOID buffer, DWORD length, LPDWORD bytesWritten);

// The chip-ID library.
using FTID_STATUS = long;
enum : FTID_STATUS {
    FTID_SUCCESS = 0,
    FTID_INVALID_HANDLE = 1,
    FTID_DEVICE_NOT_FOUND = 2,
    FTID_DEVICE_NOT_OPENED = 3,
    FTID_IO_ERROR = 4,
    FTID_INSUFFICIENT_RESOURCES = 5,
    FTID_PASSED_NULL_POINTER = 6,
    FTID_BUFFER_SIZE_TOO_SMALL = 7,
    FTID_INVALID_DEVICE_NUMBER = 9,
    FTID_FT232R_CHIPS_ONLY = 11,
};
// The unique number burnt into an open chip. Fails once the chip is gone, so the system uses
// it as a presence probe.
FTID_STATUS FTID_GetChipIDFromHandle(FT_HANDLE handle, DWORD* chipId);
