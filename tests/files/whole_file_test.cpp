#include "platform/files/whole_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "tests/win/test_environment.h"

namespace {

using testing_env::TempFolder;

// Every name in the folder but the ones given: what a failed or finished write left behind.
std::vector<std::string> leftovers(const TempFolder& folder, const std::set<std::string>& known) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        const std::string name = entry.path().filename().string();
        if (known.count(name) == 0) {
            out.push_back(name);
        }
    }
    return out;
}

mode_t modeOf(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(WholeFile, ReplaceWritesTheContentWithTheGivenModeAndLeavesNothingBehind) {
    TempFolder temp;
    const std::string path = temp / "state";
    ::umask(077);  // the mode given is the mode the file gets, whatever the umask
    ASSERT_FALSE(files::replaceFile(path, "first", 0644));
    ::umask(022);
    EXPECT_EQ(testing_env::readFile(path), "first");
    EXPECT_EQ(modeOf(path), 0644u);

    // A secret replacing a file that was readable by others is never left readable.
    const std::string binary("\0\xff\n secret", 10);
    ASSERT_FALSE(files::replaceFile(path, binary, 0600));
    EXPECT_EQ(testing_env::readFile(path), binary);
    EXPECT_EQ(modeOf(path), 0600u);

    ASSERT_FALSE(files::replaceFile(path, "", 0600));
    EXPECT_EQ(testing_env::readFile(path), "");
    EXPECT_TRUE(leftovers(temp, {"state"}).empty());
}

TEST(WholeFile, KeepingTheModeKeepsWhatTheUserGaveAndAppliesTheGivenOneToANewFile) {
    TempFolder temp;
    const std::string path = temp / "hive";
    ASSERT_FALSE(files::replaceFile(path, "new", 0600, files::ExistingMode::Keep));
    EXPECT_EQ(modeOf(path), 0600u);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_FALSE(files::replaceFile(path, "changed", 0600, files::ExistingMode::Keep));
    EXPECT_EQ(modeOf(path), 0640u);
    EXPECT_EQ(testing_env::readFile(path), "changed");
}

TEST(WholeFile, AFailedReplaceLeavesTheOldFileAndNoTemporaryFile) {
    TempFolder temp;
    const std::string path = temp / "state";
    ASSERT_FALSE(files::replaceFile(path, "old", 0600));

    // The rename fails: a folder stands where the file should go.
    const std::string folderInTheWay = temp / "taken";
    ASSERT_EQ(::mkdir(folderInTheWay.c_str(), 0700), 0);
    EXPECT_EQ(files::replaceFile(folderInTheWay, "new", 0600), std::errc::is_a_directory);

    // No such folder: nothing can be made.
    EXPECT_EQ(files::replaceFile(temp / "missing/state", "new", 0600),
              std::errc::no_such_file_or_directory);
    EXPECT_TRUE(leftovers(temp, {"state", "taken"}).empty());
    EXPECT_EQ(testing_env::readFile(path), "old");
}

TEST(WholeFile, AReadOnlyFolderGivesAnErrorAndNoTemporaryFile) {
    TempFolder temp;
    const std::string path = temp / "state";
    ASSERT_FALSE(files::replaceFile(path, "old", 0600));
    ASSERT_EQ(::chmod(temp.path().c_str(), 0500), 0);
    {
        testing_env::WithoutFilePrivileges unprivileged;
        if (!unprivileged.effective()) {
            GTEST_SKIP() << "root's file privileges cannot be dropped here";
        }
        EXPECT_EQ(files::replaceFile(path, "new", 0600), std::errc::permission_denied);
    }
    ::chmod(temp.path().c_str(), 0700);
    EXPECT_TRUE(leftovers(temp, {"state"}).empty());
    EXPECT_EQ(testing_env::readFile(path), "old");
}

// Exits 0 when the replace fails as the file size limit makes it fail.
[[noreturn]] void writeBeyondTheSizeLimit(const std::string& path) {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::error_code error = files::replaceFile(path, std::string(100000, 'x'), 0600);
    std::_Exit(error == std::errc::file_too_large ? 0 : 1);
}

// The write itself fails half way (here: past the process's file size limit, as a full disk
// would), in a child process so that the limit stays there.
TEST(WholeFile, AFailingWriteLeavesTheOldFileAndNoTemporaryFile) {
    TempFolder temp;
    const std::string path = temp / "state";
    ASSERT_FALSE(files::replaceFile(path, "old", 0600));
    EXPECT_EXIT(writeBeyondTheSizeLimit(path), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(leftovers(temp, {"state"}).empty());
    EXPECT_EQ(testing_env::readFile(path), "old");
}

// Two writers of one path never share a temporary file: each replace succeeds, and a reader only
// ever sees one writer's whole content.
TEST(WholeFile, TwoWritersAndAReaderSeeOnlyWholeContents) {
    TempFolder temp;
    const std::string path = temp / "state";
    const std::string contents[2] = {std::string(200000, 'a'), std::string(150000, 'b')};
    ASSERT_FALSE(files::replaceFile(path, contents[0], 0600));
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};
    std::vector<std::thread> writers;
    for (const std::string& content : contents) {
        writers.emplace_back([&path, &content, &failures] {
            for (int i = 0; i < 50; ++i) {
                if (files::replaceFile(path, content, 0600)) {
                    ++failures;
                }
            }
        });
    }
    int torn = 0;
    std::thread reader([&] {
        std::string seen;
        while (writing) {
            if (files::readFile(path, seen) || (seen != contents[0] && seen != contents[1])) {
                ++torn;
            }
        }
    });
    for (std::thread& writer : writers) {
        writer.join();
    }
    writing = false;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_TRUE(leftovers(temp, {"state"}).empty());
}

TEST(WholeFile, ReadFileGivesTheWholeContentOrTheReason) {
    TempFolder temp;
    const std::string big(300000, 'z');  // more than one read's buffer
    testing_env::writeFile(temp / "big", big + "\n");
    std::string content = "stale";
    EXPECT_FALSE(files::readFile(temp / "big", content));
    EXPECT_EQ(content, big + "\n");

    struct Case {
        std::string path;
        std::errc expected;
    } const cases[] = {
        {temp / "missing", std::errc::no_such_file_or_directory},
        {temp.path().string(), std::errc::is_a_directory},
        {temp / "big/below", std::errc::not_a_directory},
    };
    for (const Case& c : cases) {
        content = "stale";
        EXPECT_EQ(files::readFile(c.path, content), c.expected) << c.path;
        EXPECT_EQ(content, "");
    }
}

}  // namespace
