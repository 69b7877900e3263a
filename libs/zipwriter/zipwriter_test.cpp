/*
 * Writes archives into a string, reads them back through libzip with its consistency checks on,
 * and compares contents, times and sizes. The last test uses a sink that starts to fail instead.
 * Each sink holds a reference to a local variable, which must outlive the writer.
 */
#include "libs/zipwriter/zipwriter.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <map>

namespace orvalo::zipwriter {
namespace {

// The archive's entries as libzip reads them: name to contents.
std::map<std::string, std::string> ReadBack(const std::string& archive, std::vector<time_t>* mtimes = nullptr) {
  zip_error_t err;
  zip_error_init(&err);
  // The source reads the archive's bytes in place, so the string must outlive it.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  std::map<std::string, std::string> out;
  if (z == nullptr) {
    ADD_FAILURE() << zip_error_strerror(&err);
    // A failed open leaves the source to the caller; a successful one hands it to the archive, and
    // zip_close releases it.
    zip_source_free(src);
    return out;
  }
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; i++) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, i, 0);
    if (st.size > 0) {
      EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
    }
    zip_fclose(f);
    out[st.name] = data;
    if (mtimes) mtimes->push_back(st.mtime);
  }
  zip_close(z);
  return out;
}

Status Append(std::string& out, std::string_view b) {
  out.append(b);
  return Ok();
}

TEST(ZipWriter, EntriesReadBackWithTheirTimes) {
  std::string archive;
  ZipWriter z([&](std::string_view b) { return Append(archive, b); });
  Time t = Time::Date(2025, 1, 31, 20, 0, 1, 0, Location::UTC());
  ASSERT_TRUE(z.Add("2025-01-31_20-00-00_RACE.json", t, "{\n  \"a\": 1\n}\n"));
  ASSERT_TRUE(z.Add("empty.json", Time(), ""));
  ASSERT_TRUE(z.Close());
  // Refused before the sink is called, so the sizes compared below still agree.
  EXPECT_FALSE(z.Add("late", t, "x"));
  std::vector<time_t> mtimes;
  auto got = ReadBack(archive, &mtimes);
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"2025-01-31_20-00-00_RACE.json", "{\n  \"a\": 1\n}\n"},
                                                     {"empty.json", ""}}));
  EXPECT_EQ(archive.size(), z.Written());
  ASSERT_EQ(mtimes.size(), 2u);
  // libzip reads the DOS fields in the local zone.
  struct tm tm {};
  time_t m = mtimes[0];
  localtime_r(&m, &tm);
  EXPECT_EQ(tm.tm_year + 1900, 2025);
  EXPECT_EQ(tm.tm_hour, 20);
  // The odd second is lost: 1 / 2 is stored as 0.
  EXPECT_EQ(tm.tm_sec, 0);
}

TEST(ZipWriter, EmptyArchiveIsValid) {
  std::string archive;
  ZipWriter z([&](std::string_view b) { return Append(archive, b); });
  ASSERT_TRUE(z.Close());
  // Just the end record: 4 + 4 * 2 + 2 * 4 + 2.
  EXPECT_EQ(archive.size(), 22u);
  EXPECT_TRUE(ReadBack(archive).empty());
}

TEST(ZipWriter, ManyEntriesUseZip64Counts) {
  std::string archive;
  ZipWriter z([&](std::string_view b) { return Append(archive, b); });
  // Past the 16-bit count, which would wrap to 10 here.
  constexpr int kEntries = 65536 + 10;
  for (int i = 0; i < kEntries; i++) ASSERT_TRUE(z.Add(std::to_string(i), Time(), i % 1000 == 0 ? "x" : ""));
  ASSERT_TRUE(z.Close());
  auto got = ReadBack(archive);
  EXPECT_EQ(got.size(), static_cast<size_t>(kEntries));
  EXPECT_EQ(got["65000"], "x");
}

TEST(ZipWriter, SinkFailureEndsTheArchive) {
  int calls = 0;
  ZipWriter z([&](std::string_view) -> Status {
    // An entry takes two calls, header and data, so the first add uses both and the second fails
    // on its header.
    if (++calls > 2) return Unexpected(Error::New("gone"));
    return Ok();
  });
  ASSERT_TRUE(z.Add("a", Time(), "x"));
  EXPECT_FALSE(z.Add("b", Time(), "y"));
}

}  // namespace
}  // namespace orvalo::zipwriter
