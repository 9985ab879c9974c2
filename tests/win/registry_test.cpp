/*
 * Tests a registry that is kept as a text file in the form regedit exports. The first group works
 * on text alone: a RegistryHive is formatted and parsed back, and malformed text must be refused
 * with a line and a reason. The second group calls the Reg functions with TELVANE_REGISTRY naming
 * a file in a temporary folder, then examines that file to see what was stored. Its later tests
 * cover how the file is replaced: unchanged data, corrupt content, a folder without write
 * permission and a reader running alongside the writer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/win/registry.h"
#include "tests/win/test_environment.h"

namespace {

using testing_env::readFile;
using testing_env::writeFile;
using win::RegistryHive;
using win::RegistryValue;

// Builds the bytes of a REG_SZ value: UTF-16 with the low byte first, then a zero character. For
// example, "A" gives 41 00 00 00.
std::vector<BYTE> sz(std::u16string_view text) {
    std::vector<BYTE> bytes;
    for (const char16_t c : text) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    // The terminating zero is two bytes wide and belongs to the data, so an empty string is stored
    // as two bytes, not none.
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

RegistryValue text(std::u16string_view s) {
    return RegistryValue{REG_SZ, sz(s)};
}

// --- the file form ---------------------------------------------------------------------------

TEST(RegistryHiveFile, WritesSectionsInKeyOrderWithEscapedStrings) {
    // The keys are added out of order on purpose; the text below has them sorted. CLSID is never
    // named by itself, yet it gets a section, because addKey also adds the ancestors of a key.
    RegistryHive hive;
    hive.addKey(u"Orvex.Telvane\\CLSID");
    hive.keys[u"Orvex.Telvane"][u""] = text(u"Orvex.Telvane");
    hive.keys[u"Orvex.Telvane\\CLSID"][u""] = text(u"{1}");
    hive.addKey(u"CLSID\\{1}\\LocalServer32");
    // Both the backslash and the quote are escaped in a value, so C:\bin\"a".exe becomes
    // C:\\bin\\\"a\".exe in the file. Key paths in the section lines keep single backslashes.
    hive.keys[u"CLSID\\{1}\\LocalServer32"][u""] = text(u"C:\\bin\\\"a\".exe");
    hive.keys[u"CLSID\\{1}"][u"AppID"] = text(u"{1}");
    EXPECT_EQ(win::formatRegistryHive(hive),
              "Windows Registry Editor Version 5.00\n"
              "\n[HKEY_CLASSES_ROOT\\CLSID]\n"
              "\n[HKEY_CLASSES_ROOT\\CLSID\\{1}]\n\"AppID\"=\"{1}\"\n"
              "\n[HKEY_CLASSES_ROOT\\CLSID\\{1}\\LocalServer32]\n"
              "@=\"C:\\\\bin\\\\\\\"a\\\".exe\"\n"
              "\n[HKEY_CLASSES_ROOT\\Orvex.Telvane]\n@=\"Orvex.Telvane\"\n"
              "\n[HKEY_CLASSES_ROOT\\Orvex.Telvane\\CLSID]\n@=\"{1}\"\n");
}

TEST(RegistryHiveFile, EveryValueSurvivesTheTripThroughTheFile) {
    RegistryHive hive;
    // The empty path is the root key itself, which can hold values like any other.
    hive.keys[u""][u"atRoot"] = text(u"r");
    // A bracket inside the name must not be taken for the one that closes the section line.
    hive.addKey(u"K\\Sub-key with spaces and ]");
    auto& values = hive.keys[u"K"];
    values[u""] = text(u"default");
    values[u"plain"] = text(u"Grüße \U0001F600 ü");
    values[u"newline"] = text(u"two\nlines");                     // no quoted form: hex(1)
    values[u"lone surrogate"] = text(std::u16string(1, 0xDC81));  // a non-UTF-8 file name byte
    // One character without a terminating zero. The quoted form would add the zero on reading and
    // change the data, so the missing zero has to survive in another form.
    values[u"no zero"] = RegistryValue{REG_SZ, {0x41, 0x00}};
    values[u"empty"] = text(u"");
    // The bytes are stored lowest first, while the file shows the number: 78 56 34 12 becomes
    // dword:12345678.
    values[u"dword"] = RegistryValue{REG_DWORD, {0x78, 0x56, 0x34, 0x12}};
    values[u"binary"] = RegistryValue{REG_BINARY, {0x00, 0xFF, 0x10}};
    values[u"multi"] = RegistryValue{7, {0x61, 0, 0, 0, 0, 0}};
    values[u"quote\"and\\slash"] = text(u"\"\\");
    const std::string file = win::formatRegistryHive(hive);
    RegistryHive back;
    std::string error;
    ASSERT_TRUE(win::parseRegistryHive(file, back, error)) << error << "\n" << file;
    EXPECT_TRUE(back == hive) << file;
    // Formatting what was parsed must give the same text again, so rewriting a hive does not alter
    // it by itself.
    EXPECT_EQ(win::formatRegistryHive(back), file);
    EXPECT_NE(file.find("\"dword\"=dword:12345678\n"), std::string::npos) << file;
    // The bytes are those of "two", the newline (0a,00) and "l". The comparison stops there and
    // leaves open where a long line is broken.
    EXPECT_NE(file.find("\"newline\"=hex(1):74,00,77,00,6f,00,0a,00,6c,00"), std::string::npos);
}

TEST(RegistryHiveFile, ReadsWhatRegeditAndHandsWrite) {
    // Covers what the formatter does not write itself: a byte order mark, CRLF line ends, a
    // comment, hex data continued after a backslash, and spaces around a name and its data.
    const std::string file =
        "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; a comment\r\n"
        "[HKEY_CLASSES_ROOT\\A\\B]\r\n"
        "\"Bin\"=hex:01,02,\\\r\n"
        "  03,04\r\n"
        "  @ = \"x\"  \r\n"
        "[hkey_classes_root\\a\\b]\r\n"  // the same key, as the registry ignores case
        "\"other\"=\"y\"\r\n";
    RegistryHive hive;
    std::string error;
    ASSERT_TRUE(win::parseRegistryHive(file, hive, error)) << error;
    EXPECT_EQ(hive.keys.size(), 3u);  // root, A, A\B
    // Keys and values are found whatever the case: A\B as a\B, "Bin" as "bin", "other" as "OTHER".
    // Both sections filled the same key.
    const auto& values = hive.keys.at(u"a\\B");
    EXPECT_EQ(values.at(u"bin").data, (std::vector<BYTE>{1, 2, 3, 4}));
    EXPECT_EQ(values.at(u"").data, sz(u"x"));
    EXPECT_EQ(values.at(u"OTHER").data, sz(u"y"));
    // Empty text counts as an empty hive, whereas other text without the header is refused in the
    // next test.
    EXPECT_TRUE(win::parseRegistryHive("", hive, error));  // nothing there to lose
}

TEST(RegistryHiveFile, RefusesWhatIsNotAHiveWithTheLineAndReason) {
    const std::string header = "Windows Registry Editor Version 5.00\n";
    const struct {
        std::string text;
        const char* reason;
    } cases[] = {
        {"REGEDIT4\n[HKEY_CLASSES_ROOT\\A]\n", "line 1: not a registry hive"},
        {"garbage \x01\x02\n", "line 1: not a registry hive"},
        {header + "[HKEY_CURRENT_USER\\A]\n", "line 2: key outside HKEY_CLASSES_ROOT"},
        {header + "[HKEY_CLASSES_ROOTX]\n", "outside HKEY_CLASSES_ROOT"},
        {header + "[-HKEY_CLASSES_ROOT\\A]\n", "deletion"},
        {header + "[HKEY_CLASSES_ROOT\\A]\n\"v\"=-\n", "line 3: deletion"},
        {header + "@=\"orphan\"\n", "value outside a key"},
        {header + "[HKEY_CLASSES_ROOT\\A\n", "closing bracket"},
        {header + "[HKEY_CLASSES_ROOT\\A\\\\B]\n", "malformed key path"},
        {header + "[HKEY_CLASSES_ROOT\\]\n", "malformed key path"},
        {header + "[HKEY_CLASSES_ROOT\\" + std::string(256, 'k') + "]\n", "malformed key path"},
        {header + "[HKEY_CLASSES_ROOT\\A]\n@=\"C:\\bin\"\n", "malformed string"},
        {header + "[HKEY_CLASSES_ROOT\\A]\n@=\"open\n", "malformed string"},
        {header + "[HKEY_CLASSES_ROOT\\A]\n@=\"a\" trailing\n", "malformed string"},
        {header + "[HKEY_CLASSES_ROOT\\A]\n@=dword:123\n", "malformed dword"},
        {header + "[HKEY_CLASSES_ROOT\\A]\n@=hex:1,zz\n", "malformed hex data"},
        {header + "[HKEY_CLASSES_ROOT\\A]\n@=hex(q):00\n", "malformed hex type"},
        {header + "[HKEY_CLASSES_ROOT\\A]\n@=hex:00,\\\n", "past the end"},
        {header + "[HKEY_CLASSES_ROOT\\A]\n@=word:1\n", "unknown data form"},
        {header + "[HKEY_CLASSES_ROOT\\A]\n\"tab\there\"=\"x\"\n", "malformed value name"},
        {header + "[HKEY_CLASSES_ROOT\\A]\nv=1\n", "malformed line"},
        {header + "[HKEY_CLASSES_ROOT\\A]\n@\"x\"\n", "without '='"},
    };
    // The reason is looked for anywhere in the message, so a case gives a line number just where
    // the line matters.
    for (const auto& c : cases) {
        RegistryHive hive;
        std::string error;
        EXPECT_FALSE(win::parseRegistryHive(c.text, hive, error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << " -> " << error;
    }
}

// --- the registry functions on a hive file ----------------------------------------------------

class RegistryFile : public ::testing::Test {
  protected:
    // The variable redirects the functions to the test's own hive. The file does not exist yet;
    // the first key created makes it.
    void SetUp() override { environment.set("TELVANE_REGISTRY", hive()); }

    std::string hive() const { return folder / "registry.reg"; }

    // The hive as the file holds it now.
    RegistryHive load() const {
        // Parses the file itself instead of asking the Reg functions, so a test sees what reached
        // the disk.
        RegistryHive h;
        std::string error;
        EXPECT_TRUE(win::parseRegistryHive(readFile(hive()), h, error)) << error;
        return h;
    }

    static LONG create(const char16_t* path, HKEY* key, DWORD* disposition = nullptr,
                       REGSAM access = KEY_ALL_ACCESS) {
        return RegCreateKeyExW(HKEY_CLASSES_ROOT, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                               nullptr, key, disposition);
    }

    static LONG setText(HKEY key, const char16_t* name, std::u16string_view data) {
        const std::vector<BYTE> bytes = sz(data);
        // The size is in bytes and includes the terminating zero.
        return RegSetValueExW(key, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
    }

    std::vector<std::string> filesInFolder() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            names.push_back(entry.path().filename().string());
        }
        // A directory is listed in no particular order. Tests compare the whole list or pick
        // entries by position, so it has to be sorted.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared before the environment, so it is destroyed after it: the variables no longer point
    // into the folder when it goes.
    testing_env::TempFolder folder;
    testing_env::ScopedEnvironment environment;
};

TEST_F(RegistryFile, OpensOnlyKeysThatExistAndCreatesAncestorsWithTheKey) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"A\\B", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(hive()));  // reading writes nothing

    DWORD disposition = 0;
    ASSERT_EQ(create(u"A\\B\\C", &key, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    ASSERT_EQ(create(u"a\\b\\c", &key, &disposition), ERROR_SUCCESS);  // names ignore case
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(key);

    // Creating A\B\C must have made A and A\B as well. The empty path opens the root.
    for (const char16_t* path : {u"A", u"a\\B", u"A\\B\\C", u""}) {
        ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // A sub-key of an open key.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"A", 0, KEY_READ | KEY_CREATE_SUB_KEY, &key),
              ERROR_SUCCESS);
    HKEY sub = nullptr;
    // The path is relative to the open key, so "D" under A is stored as A\D. That handle was
    // opened with the right to create sub-keys.
    ASSERT_EQ(RegCreateKeyExW(key, u"D", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(sub);
    RegCloseKey(key);
    EXPECT_EQ(load().keys.count(u"A\\D"), 1u);
}

TEST_F(RegistryFile, StoresStringsWithTheirSizeAndNeedsAWritableHandle) {
    HKEY key = nullptr;
    // Asking for read access does not stop the key from being created, but the handle it gives
    // cannot set values. The same key opened with KEY_WRITE can.
    ASSERT_EQ(create(u"Orvex.Telvane", &key, nullptr, KEY_READ), ERROR_SUCCESS);
    EXPECT_EQ(setText(key, nullptr, u"Orvex.Telvane"), ERROR_ACCESS_DENIED);
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Orvex.Telvane", 0, KEY_WRITE, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(setText(key, nullptr, u"Orvex.Telvane"), ERROR_SUCCESS);
    EXPECT_EQ(setText(key, u"AppID", u"{X}"), ERROR_SUCCESS);
    // The new data replaces the old while the first spelling of the name stays, as the file text
    // below shows: "AppID" with {Y}.
    EXPECT_EQ(setText(key, u"APPID", u"{Y}"), ERROR_SUCCESS);  // the same value, renewed
    RegCloseKey(key);
    EXPECT_EQ(readFile(hive()),
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_CLASSES_ROOT\\Orvex.Telvane]\n@=\"Orvex.Telvane\"\n\"AppID\"=\"{Y}\"\n");
}

// Misplaced separators give ERROR_BAD_PATHNAME; a name that is too long or holds a control
// character gives ERROR_INVALID_PARAMETER.
TEST_F(RegistryFile, RefusesPathsAndNamesAHiveCannotHold) {
    HKEY key = nullptr;
    const std::u16string tooLong(256, u'k');
    const struct {
        std::u16string path;
        LONG result;
    } cases[] = {
        {u"\\A", ERROR_BAD_PATHNAME},
        {u"A\\\\B", ERROR_BAD_PATHNAME},
        {u"A\\", ERROR_BAD_PATHNAME},
        {tooLong, ERROR_INVALID_PARAMETER},
        {u"line\nbreak", ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(create(c.path.c_str(), &key), c.result);
        // Opening checks the path just as creating does. A bad path is told apart from a missing
        // key, which gives ERROR_FILE_NOT_FOUND.
        EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, c.path.c_str(), 0, KEY_READ, &key), c.result);
    }
    EXPECT_EQ(create(nullptr, &key), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(create(u"A", &key), ERROR_SUCCESS);
    EXPECT_EQ(setText(key, u"cr\r", u"x"), ERROR_INVALID_PARAMETER);
    // Null data together with a size of 4 is refused; there would be nothing to read the four
    // bytes from.
    EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_SZ, nullptr, 4), ERROR_INVALID_PARAMETER);
    RegCloseKey(key);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
    // The root and A: none of the refused calls left a key behind.
    EXPECT_EQ(load().keys.size(), 2u);
}

TEST_F(RegistryFile, ReplacesTheFileOnlyOnRealChangesAndLeavesNoTemporaries) {
    HKEY key = nullptr;
    ASSERT_EQ(create(u"K", &key), ERROR_SUCCESS);
    ASSERT_EQ(setText(key, nullptr, u"v"), ERROR_SUCCESS);
    ::chmod(hive().c_str(), 0640);
    // The inode number tells whether the file was replaced. A rename puts another inode under the
    // name, while a file left alone keeps its own.
    struct stat before;
    ASSERT_EQ(::stat(hive().c_str(), &before), 0);
    ASSERT_EQ(setText(key, nullptr, u"v"), ERROR_SUCCESS);  // unchanged: untouched
    HKEY again = nullptr;
    ASSERT_EQ(create(u"K", &again), ERROR_SUCCESS);
    RegCloseKey(again);
    struct stat same;
    ASSERT_EQ(::stat(hive().c_str(), &same), 0);
    EXPECT_EQ(same.st_ino, before.st_ino);

    ASSERT_EQ(setText(key, nullptr, u"w"), ERROR_SUCCESS);  // a new file, renamed into place
    struct stat after;
    ASSERT_EQ(::stat(hive().c_str(), &after), 0);
    // The old file still exists while the new one is written, so the two cannot share an inode
    // number.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0640u);  // the user's choice of mode stays
    RegCloseKey(key);
    // The file written before the rename must not remain in the folder.
    EXPECT_EQ(filesInFolder(), std::vector<std::string>{"registry.reg"});
}

TEST_F(RegistryFile, AKeyThatLeftTheHiveCannotTakeValues) {
    HKEY key = nullptr;
    ASSERT_EQ(create(u"Gone", &key), ERROR_SUCCESS);
    writeFile(hive(), "Windows Registry Editor Version 5.00\n");  // replaced by hand meanwhile
    // The open handle does not keep the key alive. Setting a value looks at the file as it is now,
    // and a missing key is reported, not created again.
    EXPECT_EQ(setText(key, nullptr, u"x"), ERROR_KEY_DELETED);
    RegCloseKey(key);
}

TEST_F(RegistryFile, DefaultsToThePrivateDataFolderOfTheUser) {
    // With no value the variable is unset, which brings the default path into play.
    environment.set("TELVANE_REGISTRY", std::nullopt);
    environment.set("XDG_DATA_HOME", folder / "data");
    EXPECT_EQ(win::registryHivePath(), folder / "data/telvane/registry.reg");
    HKEY key = nullptr;
    ASSERT_EQ(create(u"K", &key), ERROR_SUCCESS);
    RegCloseKey(key);
    struct stat info;
    ASSERT_EQ(::stat((folder / "data/telvane").c_str(), &info), 0);
    // The folder is created on the way to the first key, and no one but its owner may enter it.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(folder / "data/telvane/registry.reg"));

    // The XDG rules call for absolute paths, so a relative one is passed over and the path is
    // built from HOME.
    environment.set("XDG_DATA_HOME", "relative/is/ignored");
    environment.set("HOME", folder / "home");
    EXPECT_EQ(win::registryHivePath(), folder / "home/.local/share/telvane/registry.reg");
}

TEST_F(RegistryFile, ACorruptHiveIsKeptAsideAndReportedBeforeANewOneBegins) {
    const std::string garbage = "Windows Registry Editor Version 5.00\n[HKEY_CLASSES_ROOT\\A\n";
    HKEY key = nullptr;
    std::vector<std::string> asides;
    for (int round = 0; round < 2; ++round) {  // twice within a second: two distinct names
        writeFile(hive(), garbage + std::to_string(round));
        EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"A", 0, KEY_READ, &key), ERROR_BADDB);
        EXPECT_EQ(readFile(hive()), garbage + std::to_string(round));  // reads move nothing

        testing_env::LogCapture captured;
        // Creating a key has to write, so this is the step that moves the corrupt file aside and
        // starts a new hive. Opening just returned ERROR_BADDB.
        ASSERT_EQ(create(u"A", &key), ERROR_SUCCESS);
        RegCloseKey(key);
        const std::string report = captured.take();
        EXPECT_NE(report.find("Registry: the hive " + hive() + " cannot be read (line 2"),
                  std::string::npos)
            << report;
        // The whole report is one line of the log.
        EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1);
        EXPECT_EQ(load().keys.count(u"A"), 1u);
    }
    for (const std::string& name : filesInFolder()) {
        if (name != "registry.reg") {
            asides.push_back(name);
        }
    }
    // One file was kept from each round; the second did not overwrite the first. The list is
    // sorted, and the checks below rely on the names sorting in the order they were made.
    ASSERT_EQ(asides.size(), 2u);
    EXPECT_EQ(readFile(folder / asides[0]), garbage + "0");
    EXPECT_EQ(readFile(folder / asides[1]), garbage + "1");
    EXPECT_EQ(asides[0].rfind("registry.reg.corrupt-", 0), 0u);
}

// The hive is replaced by renaming a new file over it, so write permission on the folder decides,
// not the mode of the hive file.
TEST_F(RegistryFile, AFolderThatCannotBeWrittenGivesAccessDeniedAndKeepsTheHive) {
    HKEY key = nullptr;
    ASSERT_EQ(create(u"Kept", &key), ERROR_SUCCESS);
    const std::string before = readFile(hive());
    ::chmod(folder.path().c_str(), 0500);
    {
        // Root is not bound by mode bits, so the privileges are dropped for this block. Where that
        // has no effect the test is skipped, as the calls would succeed.
        testing_env::WithoutFilePrivileges unprivileged;
        if (!unprivileged.effective()) {
            GTEST_SKIP() << "root without the means to drop its file privileges";
        }
        EXPECT_EQ(create(u"New", &key), ERROR_ACCESS_DENIED);
        // The key was opened for writing; the refusal comes from storing the change.
        EXPECT_EQ(setText(key, nullptr, u"x"), ERROR_ACCESS_DENIED);
        environment.set("TELVANE_REGISTRY", folder / "sub/registry.reg");  // cannot make "sub"
        EXPECT_EQ(create(u"New", &key), ERROR_ACCESS_DENIED);
        environment.set("TELVANE_REGISTRY", hive());
    }
    ::chmod(folder.path().c_str(), 0700);
    RegCloseKey(key);
    // A failed change leaves the hive as it was, byte for byte, with no temporary file beside it.
    EXPECT_EQ(readFile(hive()), before);
    EXPECT_EQ(filesInFolder(), std::vector<std::string>{"registry.reg"});
}

// One thread reads and parses the file without pause while another replaces it 50 times. A reader
// should meet the old hive or the new one, never a mixture.
TEST_F(RegistryFile, ReadersNeverSeeAPartlyWrittenHive) {
    HKEY key = nullptr;
    ASSERT_EQ(create(u"Base", &key), ERROR_SUCCESS);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            RegistryHive h;
            std::string error;
            // Looking for Base is needed as well as parsing, because an empty file parses without
            // error and would otherwise pass for a whole hive.
            if (!win::parseRegistryHive(readFile(hive()), h, error) || h.keys.count(u"Base") == 0) {
                ++torn;
            }
        }
    });
    for (int i = 0; i < 50; ++i) {
        // The string grows by one character each round, from 0 to 49. The data therefore differs
        // every time; an unchanged value would not replace the file.
        ASSERT_EQ(setText(key, nullptr, std::u16string(i, u'x')), ERROR_SUCCESS);
    }
    done = true;
    reader.join();
    RegCloseKey(key);
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
