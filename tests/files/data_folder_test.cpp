#include "platform/files/data_folder.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>

#include "tests/win/test_environment.h"

namespace {

using testing_env::ScopedEnvironment;
using testing_env::TempFolder;

TEST(DataFolder, FollowsTheEnvironmentAsTheXdgBaseDirectoriesSay) {
    const struct passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    const std::string fromDatabase = std::string(user->pw_dir) + "/.local/share/telvane";
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string expected;
    } const cases[] = {
        {"/srv/data", "/home/op", "/srv/data/telvane"},
        {"relative/data", "/home/op", "/home/op/.local/share/telvane"},  // not absolute: ignored
        {"", "/home/op", "/home/op/.local/share/telvane"},
        {std::nullopt, "/home/op", "/home/op/.local/share/telvane"},
        {std::nullopt, "", fromDatabase},
        {std::nullopt, std::nullopt, fromDatabase},
    };
    for (const Case& c : cases) {
        ScopedEnvironment environment;
        environment.set("XDG_DATA_HOME", c.xdg);
        environment.set("HOME", c.home);
        EXPECT_EQ(files::dataFolder(), c.expected) << c.xdg.value_or("(unset)");
    }
}

TEST(DataFolder, MakeFoldersCreatesPrivateParentsAndRefusesAFile) {
    TempFolder temp;
    const std::string deep = temp / "a/b/c";
    ASSERT_FALSE(files::makeFolders(deep));
    struct stat info;
    for (const std::string& folder : {temp / "a", temp / "a/b", deep}) {
        ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    EXPECT_FALSE(files::makeFolders(deep)) << "an existing folder is fine";

    testing_env::writeFile(temp / "plain", "x");
    EXPECT_EQ(files::makeFolders(temp / "plain"), std::errc::not_a_directory);
    EXPECT_EQ(files::makeFolders(temp / "plain/below"), std::errc::not_a_directory);
}

TEST(DataFolder, ParentFolder) {
    EXPECT_EQ(files::parentFolder("/a/b/c.reg"), "/a/b");
    EXPECT_EQ(files::parentFolder("/c.reg"), "/");
    EXPECT_EQ(files::parentFolder("c.reg"), ".");
}

}  // namespace
