#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/files.h"
#include "support/temp_home.h"

class InstanceLockTest : public TempHomeTest {};

TEST_F(InstanceLockTest, HoldsTheDirectoryUntilItsOwnerLetsGo) {
    const auto dir = tempHome_.root() / "data" / "KAVELO";
    auto first = InstanceLock::lockFile(dir);
    ASSERT_TRUE(first->claim().owned);
    EXPECT_TRUE(first->claim().owned) << "claiming again keeps it";
    EXPECT_EQ(slurp(dir / "controller.lock"), std::to_string(getpid()) + "\n");
    struct stat st {};
    ASSERT_EQ(stat((dir / "controller.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another claim, even from this process, sees the holder.
    auto second = InstanceLock::lockFile(dir);
    auto c = second->claim();
    EXPECT_FALSE(c.owned);
    EXPECT_EQ(c.holder, getpid());
    EXPECT_EQ(c.error, "");

    first.reset();
    EXPECT_TRUE(second->claim().owned);

    // A directory that cannot hold the file: an error, not a claim.
    std::ofstream(tempHome_.root() / "plain") << "";
    auto c2 = InstanceLock::lockFile(tempHome_.root() / "plain")->claim();
    EXPECT_FALSE(c2.owned);
    EXPECT_NE(c2.error, "");
}
