#pragma once
// A folder of its own for each test, removed after it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace orvalo::sqlite {

class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() / ("orvalo-sqlite-" + std::to_string(getpid()) + "-" +
                                                     std::to_string(counter++));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

}  // namespace orvalo::sqlite
