#include "app/managers/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace velora::shell {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct TempDir {
  std::string path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "velora-log-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Lines land in a file of the owner only, in a folder made for it; at the limit the file moves
// to ".1" and the older ones up, and no more than `keep` old files stay.
TEST(RotatingLogFileTest, LinesGoToAPrivateFileThatRotatesAtItsLimit) {
  TempDir dir;
  const std::string path = dir.path + "/logs/velora.log";
  RotatingLogFile log(path, 200, 2);
  ASSERT_TRUE(log.write("first line"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(readAll(path).find("first line\n"), std::string::npos);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(log.write("line " + std::to_string(i) + " padding"));
  EXPECT_TRUE(std::filesystem::exists(path + ".1"));
  EXPECT_TRUE(std::filesystem::exists(path + ".2"));
  EXPECT_FALSE(std::filesystem::exists(path + ".3"));
  for (const std::string& p : {path, path + ".1", path + ".2"}) {
    EXPECT_LE(std::filesystem::file_size(p), 200u) << p;
  }
  EXPECT_NE(readAll(path).find("line 39 padding"), std::string::npos);
  EXPECT_EQ(readAll(path).find("first line"), std::string::npos);
}

// Lines written from many threads at once come out whole, one per line.
TEST(RotatingLogFileTest, LinesFromManyThreadsStayWhole) {
  TempDir dir;
  const std::string path = dir.path + "/velora.log";
  {
    RotatingLogFile log(path);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&log, t] {
        for (int i = 0; i < 200; ++i) log.write("thread " + std::to_string(t) + " line end");
      });
    }
    for (auto& w : writers) w.join();
  }
  std::ifstream f(path);
  int lines = 0;
  for (std::string line; std::getline(f, line); ++lines) {
    ASSERT_NE(line.find(" line end"), std::string::npos) << line;
    ASSERT_EQ(line.rfind(" line end"), line.size() - 9) << line;
  }
  EXPECT_EQ(lines, 1600);
}

}  // namespace
}  // namespace velora::shell
