/*
 * Checks the reader against the live /proc and the parser against fixed text.
 */
#include "platform/procmem/procmem.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace velora::platform {
namespace {

TEST(ProcMem, OwnProcessHasResidentMemory) {
  auto pm = NewLinuxProcMem();
  auto r = pm->Get(static_cast<int32_t>(getpid()));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_GT(r->rss, 0u);
  EXPECT_GT(r->vms, 0u);
}

TEST(ProcMem, MissingProcessFails) {
  auto pm = NewLinuxProcMem();
  // PIDs above the kernel's pid_max never exist.
  auto r = pm->Get(0x3fffffff);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Code(), std::errc::no_such_file_or_directory);
}

TEST(ProcMem, ParsesStatusText) {
  auto r = ParseProcStatus("Name:\tx\nVmData:\t  100 kB\nVmStk:\t 4 kB\nVmRSS:\t  2048 kB\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rss, 2048u * 1024);
  // 100 kB of data plus 4 kB of stack. VmRSS comes last in the text, so this also shows that the
  // order of the lines does not matter.
  EXPECT_EQ(r->vms, 104u * 1024);
  // Text without a VmRSS line is an error, not a record of zeros.
  EXPECT_FALSE(ParseProcStatus("Name:\tkthreadd\nState:\tS\n").has_value());
}

}  // namespace
}  // namespace velora::platform
