#include "app/models/icon.h"

#include <gtest/gtest.h>

#include "app/common/common.h"

namespace velora::models {
namespace {

std::string dataUrl(int i) {
  return "data:image/png;base64," + common::base64Encode("icon" + std::to_string(i));
}

TEST(IconCacheTest, LeastRecentlyUsedOf64) {
  IconCache c;
  EXPECT_EQ(c.decodeIcon("https://x/icon.png"), std::nullopt);
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.decodeIcon(dataUrl(0)), std::optional<std::string>("icon0"));
  for (int i = 1; i < 64; ++i) c.decodeIcon(dataUrl(i));
  // Using the first again keeps it; the 65th text then pushes out the second.
  c.decodeIcon(dataUrl(0));
  c.decodeIcon(dataUrl(64));
  EXPECT_EQ(c.size(), 64u);
  EXPECT_TRUE(c.contains(dataUrl(0)));
  EXPECT_FALSE(c.contains(dataUrl(1)));
  size_t before = c.decodes();
  c.decodeIcon(dataUrl(1));
  EXPECT_EQ(c.decodes(), before + 1);
  EXPECT_FALSE(c.contains(dataUrl(2)));

  // A damaged data URL is cached as none and not decoded again.
  IconCache d;
  EXPECT_EQ(d.decodeIcon("data:image/png;base64,@@@@"), std::nullopt);
  EXPECT_EQ(d.decodeIcon("data:image/png;base64,@@@@"), std::nullopt);
  EXPECT_EQ(d.decodes(), 1u);
}

}  // namespace
}  // namespace velora::models
