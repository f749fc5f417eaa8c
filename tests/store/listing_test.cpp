// The listing of stores too large to hold: the two passes print what one pass prints, and while
// the store changes between them, the count line still equals the lines that follow.
#include "store/listing.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace quenvara {
namespace {

ListingOptions budget(std::size_t bytes, std::function<void()> betweenPasses = {}) {
  ListingOptions options;
  options.heldNamesBudget = bytes;
  options.betweenPasses = std::move(betweenPasses);
  return options;
}

class Listing : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quenvara-listing-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    directory_ = std::string(pattern) + "/";
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  void make(const std::string& name) { std::ofstream(directory_ + name) << "x"; }

  std::string list(const ListingOptions& options) {
    const int out = ::memfd_create("output", MFD_CLOEXEC);
    {
      Console console(out);
      writeListing(directory_, console, options);
      console.flush();
    }
    std::string output(static_cast<std::size_t>(::lseek(out, 0, SEEK_END)), '\0');
    EXPECT_EQ(static_cast<ssize_t>(output.size()), ::pread(out, output.data(), output.size(), 0));
    ::close(out);
    return output;
  }

  // The listing as the file system's order gives it, read here by plain readdir.
  std::string expected() const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory_.c_str());
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::string text = std::to_string(names.size()) + " items in database:\n";
    for (const std::string& name : names) text += name + "\n";
    return text;
  }

  std::string directory_;
};

// Budgets that hold every name, none, and some: the output is the same bytes.
TEST_F(Listing, TwoPassesPrintWhatOnePassPrints) {
  EXPECT_EQ("0 items in database:\n", list(budget(0)));
  for (int i = 0; i < 300; ++i)
    make("item-" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 40), 'z'));
  make(".hidden");
  std::filesystem::create_directory(directory_ + "sub");
  std::filesystem::create_symlink("/nonexistent", directory_ + "dangling");
  const std::string want = expected();
  for (std::size_t bytes :
       {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{1} << 20})
    EXPECT_EQ(want, list(budget(bytes))) << "budget " << bytes;
}

TEST_F(Listing, ChangesBetweenThePassesKeepTheCountTrue) {
  for (int i = 0; i < 50; ++i) make("old-" + std::to_string(i));
  const std::string before = expected();
  const auto lineCount = [](const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };

  // Entries created after the count are not shown.
  std::string output = list(budget(0, [&] {
    for (int i = 0; i < 20; ++i) make("new-" + std::to_string(i));
  }));
  EXPECT_EQ(before, output);

  // Entries removed before they are reached leave an empty line each, in place of nothing; the
  // others are all shown.
  std::filesystem::remove_all(directory_);
  std::filesystem::create_directory(directory_);
  for (int i = 0; i < 50; ++i) make("old-" + std::to_string(i));
  output = list(budget(0, [&] {
    for (int i = 0; i < 50; i += 5)
      std::filesystem::remove(directory_ + "old-" + std::to_string(i));
  }));
  EXPECT_EQ(0u, output.find("50 items in database:\n"));
  EXPECT_EQ(51u, lineCount(output));
  EXPECT_NE(std::string::npos, output.find("old-1\n"));
  EXPECT_EQ(std::string::npos, output.find("old-5\n"));
  EXPECT_EQ(std::string(10, '\n'), output.substr(output.size() - 10));

  // The store gone after the count: a line for every entry counted, all empty.
  output = list(budget(0, [&] { std::filesystem::remove_all(directory_); }));
  EXPECT_EQ("40 items in database:\n" + std::string(40, '\n'), output);
}

TEST_F(Listing, AStoreThatCannotBeReadIsOneErrorLine) {
  std::filesystem::remove_all(directory_);
  EXPECT_EQ("Error: cannot list the store \"" + directory_ + "\": No such file or directory\n",
            list({}));
}

}  // namespace
}  // namespace quenvara
